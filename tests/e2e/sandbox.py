"""A throw-away SSH server on loopback for end-to-end runs of wrenlift.

`Sandbox` starts a real sshd on 127.0.0.1 at a free port, logging in the
current user with a generated key, and writes wrappers for `ssh`, `scp` and
`ssh-keyscan` that point the real clients at it. wrenlift finds the wrappers
first on PATH (see `Sandbox.env`); each wrapper records the arguments it was
given before it execs the real program, so a test can check exactly what
wrenlift asked for. The sandbox's key stands for the client's default keys:
`ssh` and `scp` offer it only when the caller names no key with "-i", so a
key given with "-i" is the only one tried, as with the real defaults.

The server is this machine, but with a /tmp of its own: run as root, sshd
starts in a private mount namespace whose /tmp is a fresh directory of the
sandbox, so the server paths a push uses (/tmp/wrenlift-server,
/tmp/{project}) never meet another sandbox's or this machine's. Everything
sshd starts (the agent, podman's children) lives in that namespace. The
sandbox's own directory, the source tree, the build tree named by
WRENLIFT_BUILD_TREE and the `shared_dirs` given to it stay visible to the
server at their own paths. Tests reach the server's files from inside
the namespace through `Sandbox.files`. The server's shell learns where the
test agent's instructions live from the WRENLIFT_AGENT_CONTROL variable
that sshd sets for every session; the agent is configured through
`Sandbox.agent`.

    with Sandbox() as sb:
        home = ...  # a fresh directory: known_hosts starts empty
        subprocess.run(["wrenlift", "push"], env=sb.env(home))
        print(sb.calls())
"""

from __future__ import annotations

import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterable, Mapping, Sequence

HOST = "127.0.0.1"
HOST_KEY_TYPES = ("ed25519", "ecdsa", "rsa")

SSHD = "/usr/sbin/sshd"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
PYTHON = "/usr/bin/python3"
PRIVATE_TMP_LAUNCHER = Path(__file__).resolve().with_name("private_tmp.py")
SOURCE_TREE = Path(__file__).resolve().parents[2]
# Names the build tree (ctest sets it), which may lie outside the source tree.
BUILD_TREE_VARIABLE = "WRENLIFT_BUILD_TREE"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
REAL_CLIENTS = {
    "ssh": "/usr/bin/ssh",
    "scp": "/usr/bin/scp",
    "ssh-keyscan": "/usr/bin/ssh-keyscan",
}

# Set by env() for the wrappers; unset, they record nothing.
LOG_VARIABLE = "WRENLIFT_SANDBOX_LOG"
AGENT_CONTROL_VARIABLE = "WRENLIFT_AGENT_CONTROL"

# Variables of the surrounding shell that would make a run depend on the
# machine it happens on: another server, a key agent, a proxy for the
# loopback distribution service.
_LEAKY_VARIABLES = (
    "SSH_AUTH_SOCK", "SSH_AGENT_PID", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
    "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "TMPDIR",
)

START_TIMEOUT = 15.0
CLIENT_TIMEOUT = 60.0


class SandboxError(RuntimeError):
    pass


# Steps of the test agent's output, in the order it performs them.
def stdout_line(text: str) -> dict:
    return {"stdout": text}


def stderr_line(text: str) -> dict:
    return {"stderr": text}


def stdout_bytes(data: bytes) -> dict:
    """Raw bytes on standard output, written as given (no line break added)."""
    return {"stdout_hex": data.hex()}


def stderr_filler(size: int) -> dict:
    """`size` bytes of filler lines on standard error."""
    return {"stderr_filler": size}


def stdout_long_line(size: int) -> dict:
    """`size` bytes of "y" on standard output, without a line break."""
    return {"stdout_long_line": size}


def pid_file(path: str | os.PathLike) -> dict:
    """The agent's process id written to `path` (complete once the file exists)."""
    return {"pid_file": str(path)}


def sleep_ms(milliseconds: int) -> dict:
    return {"sleep_ms": milliseconds}


class AgentControl:
    """The instructions the test agent follows and the record it keeps.

    Every run of the agent appends one JSON object to the record: `argv`
    (exactly as received), `command` ("push" or "rm"), `fields` (the parsed
    subcommand's options, absent ones as null), `options` (the top-level
    options) and, for `push`, `archive`: {"path", "entries"} or {"path",
    "error"} for the archive it found under the --project directory, with
    "folder" and "file": the --project directory's and the archive's {"uid",
    "mode", "links", "symlink"} as lstat() saw them, or null.
    """

    def __init__(self, control_path: Path, record_path: Path):
        self.control_path = control_path
        self.record_path = record_path

    def configure(self, *, stdout: Iterable[str] = (), stderr: Iterable[str] = (), exit_status: int = 0,
                  stderr_filler_bytes: int = 0, raw_stdout: bytes | None = None,
                  steps: Sequence[Mapping] | None = None) -> None:
        """Tell the next agent runs what to print and how to end.

        Without `steps`, the output is, in order: the filler on standard
        error, the stdout lines, the stderr lines, then the raw stdout bytes.
        `steps` (made with stdout_line, stderr_line, stdout_bytes,
        stderr_filler, stdout_long_line, pid_file, sleep_ms) gives any other
        order instead.
        """
        if steps is None:
            steps = []
            if stderr_filler_bytes:
                steps.append(stderr_filler(stderr_filler_bytes))
            steps += [stdout_line(line) for line in stdout]
            steps += [stderr_line(line) for line in stderr]
            if raw_stdout is not None:
                steps.append(stdout_bytes(raw_stdout))
        control = {"record": str(self.record_path), "output": list(steps), "exit_status": exit_status}
        temporary = self.control_path.with_name(self.control_path.name + ".new")
        temporary.write_text(json.dumps(control, indent=2), encoding="utf-8")
        temporary.replace(self.control_path)

    def reset(self) -> None:
        """Silent success, and an empty record."""
        self.configure()
        self.record_path.unlink(missing_ok=True)

    def wait_for_records(self, count: int, timeout: float = 30.0) -> list[dict]:
        """The records once there are at least `count`: a detached run writes its own later."""
        deadline = time.monotonic() + timeout
        while len(records := self.records()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return records

    def records(self) -> list[dict]:
        if not self.record_path.exists():
            return []
        # A line still being written by a detached run has no line break yet.
        complete = self.record_path.read_text(encoding="utf-8").split("\n")[:-1]
        return [json.loads(line) for line in complete if line.strip()]


def shell_word(value: str) -> str:
    """`value` as one single-quoted word for a POSIX shell."""
    return "'" + value.replace("'", "'\\''") + "'"


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _config_word(path: str | Path) -> str:
    text = str(path)
    # sshd_config words may be double-quoted but have no escapes, and
    # AuthorizedKeysFile expands %-tokens.
    if '"' in text or "%" in text or "\n" in text:
        raise SandboxError(f"unusable path for the sshd configuration: {text!r}")
    return f'"{text}"'


def _use_pam(user: str) -> bool:
    # Without PAM, sshd refuses accounts whose password is locked, even for
    # key logins, and when it cannot read the shadow file (not running as
    # root) it refuses every account. PAM's account check does neither.
    if os.geteuid() != 0:
        return True
    try:
        with open("/etc/shadow", encoding="utf-8") as shadow:
            for line in shadow:
                fields = line.split(":")
                if fields[0] == user and len(fields) > 1:
                    return fields[1].startswith("!")
    except OSError:
        pass
    return False


_KNOWN_HOSTS_SLOT = "@KNOWN_HOSTS@"

_WRAPPER = """#!/usr/bin/python3 -IS
import json, os, signal, sys

PROGRAM = {program!r}
REAL = {real!r}
# KNOWN_HOSTS stands for the option naming $HOME/.ssh/known_hosts, which
# the real program would otherwise take from the password database.
FIXED = {fixed!r}
KNOWN_HOSTS = {known_hosts_slot!r}
# Offered like the client's default keys: only when no key is named.
DEFAULT_KEY = {default_key!r}

log = os.environ.get({log_variable!r})
if log:
    line = json.dumps({{"program": PROGRAM, "argv": sys.argv[1:]}}) + "\\n"
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)

home = os.environ.get("HOME") or os.path.expanduser("~")
known_hosts = 'UserKnownHostsFile="' + os.path.join(home, ".ssh", "known_hosts") + '"'
options = [known_hosts if option == KNOWN_HOSTS else option for option in FIXED]
if "-i" not in sys.argv[1:]:
    options += DEFAULT_KEY

# The interpreter ignores these; the real program must start with the
# dispositions its caller gave us.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
os.execv(REAL, [PROGRAM] + options + sys.argv[1:])
"""


class ServerFiles:
    """The test server's files, reached inside its mount namespace.

    Paths are the server's: /tmp/x is the server's /tmp, not this
    process's. Each call runs one small program in the namespace (through
    nsenter), as a shell on the server would.
    """

    def __init__(self, sandbox: "Sandbox"):
        self._sandbox = sandbox

    def run(self, argv: Sequence[str], *, input: bytes = b"", check: bool = True) -> subprocess.CompletedProcess:
        """`argv` run on the server, output captured as bytes."""
        done = subprocess.run([*self._sandbox.server_command_prefix(), *argv], input=input, capture_output=True,
                              timeout=CLIENT_TIMEOUT)
        if check and done.returncode != 0:
            raise SandboxError(f"{' '.join(argv)} on the server failed ({done.returncode}): "
                               f"{done.stderr.decode(errors='replace').strip()}")
        return done

    def _test(self, flag: str, path: str | os.PathLike) -> bool:
        return self.run(["test", flag, str(path)], check=False).returncode == 0

    def exists(self, path: str | os.PathLike) -> bool:
        return self._test("-e", path) or self._test("-L", path)

    def is_file(self, path: str | os.PathLike) -> bool:
        return self._test("-f", path)

    def is_executable(self, path: str | os.PathLike) -> bool:
        return self._test("-x", path)

    def read_bytes(self, path: str | os.PathLike) -> bytes:
        if not self.is_file(path):
            raise FileNotFoundError(f"no file {path} on the server")
        return self.run(["cat", "--", str(path)]).stdout

    def read_text(self, path: str | os.PathLike) -> str:
        return self.read_bytes(path).decode("utf-8", "replace")

    def write_bytes(self, path: str | os.PathLike, data: bytes, mode: int | None = None) -> None:
        self.run(["dd", "status=none", f"of={path}"], input=data)
        if mode is not None:
            self.run(["chmod", f"{mode:o}", "--", str(path)])

    def write_text(self, path: str | os.PathLike, text: str, mode: int | None = None) -> None:
        self.write_bytes(path, text.encode("utf-8"), mode)

    def mkdir(self, path: str | os.PathLike) -> None:
        self.run(["mkdir", "--", str(path)])

    def names(self, directory: str | os.PathLike) -> list[str]:
        """The names in `directory`, sorted."""
        listed = self.run(["ls", "-A1", "--", str(directory)]).stdout.decode("utf-8", "replace")
        return sorted(listed.splitlines())

    def remove(self, path: str | os.PathLike) -> None:
        """`path` gone, whatever it was; nothing happens when it is absent."""
        self.run(["rm", "-rf", "--", str(path)])


class Sandbox:
    """sshd on loopback, client wrappers and the test agent's control file.

    `user` logs in instead of the user running the tests: its home's
    .ssh/authorized_keys must hold the key (`client_key`.pub) by the time it
    logs in.

    Attributes once started: `host`, `port`, `user`, `bin_dir` (the
    wrappers), `client_key`, `log_path` (calls recorded by the wrappers),
    `agent` (an AgentControl), `sshd_log_path`, `files` (the server's
    files, a ServerFiles).
    """

    def __init__(self, workdir: str | os.PathLike | None = None, server_env: Mapping[str, str] | None = None,
                 shared_dirs: Iterable[str | os.PathLike] = (), user: str | None = None):
        # Variables that sshd sets for every session, besides the agent's
        # control file: the real agent's settings, for instance. SHLVL=1
        # makes the login shell take itself for a nested one, so bash skips
        # the user's ~/.bashrc, which it otherwise reads for every command
        # sshd runs: on the test machines root's sets up language version
        # managers, half a second or more per remote command. What the
        # shell does with the commands it is given is unchanged.
        self.server_env = {"SHLVL": "1", **(server_env or {})}
        self._owns_workdir = workdir is None
        self.workdir = Path(tempfile.mkdtemp(prefix="wrenlift-sandbox-") if workdir is None else workdir)
        self.workdir = self.workdir.resolve()
        self.host = HOST
        self.port: int | None = None
        # Another login user than this process's own reads its keys from its
        # home's .ssh/authorized_keys, as on any server: sshd reads that file
        # as the user, who may not pass into the sandbox's directory.
        self.user = user or pwd.getpwuid(os.getuid()).pw_name
        self._other_user = user is not None
        self.bin_dir = self.workdir / "bin"
        self.client_key = self.workdir / "client_ed25519"
        self.log_path = self.workdir / "client-calls.jsonl"
        self.sshd_log_path = self.workdir / "sshd.log"
        self.agent = AgentControl(self.workdir / "agent-control.json", self.workdir / "agent-record.jsonl")
        self._sshd: subprocess.Popen | None = None
        self._admin_home = self.workdir / "admin-home"
        # A mount namespace of its own needs root; without it the server
        # shares this machine's /tmp, as any login on it would.
        self.private_tmp = os.geteuid() == 0
        self.server_tmp = self.workdir / "server-tmp"
        # The server runs programs of the source and build trees (a test's
        # agent, scripts), and sanitized ones write their reports there.
        self.shared_dirs = [self.workdir, SOURCE_TREE, *(Path(d).resolve() for d in shared_dirs)]
        if os.environ.get(BUILD_TREE_VARIABLE):
            self.shared_dirs.append(Path(os.environ[BUILD_TREE_VARIABLE]).resolve())
        self.files = ServerFiles(self)

    # Lifetime

    def __enter__(self) -> "Sandbox":
        self.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def start(self) -> None:
        if self._sshd is not None:
            raise SandboxError("the sandbox is already running")
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            self._make_keys()
            self.agent.reset()
            self._prepare_privilege_separation_dir()
            self._start_sshd()
            self._write_wrappers()
            self._admin_home.mkdir(exist_ok=True)
            self.trust_host(self._admin_home)
        except BaseException:
            self.stop()
            raise

    def server_command_prefix(self) -> list[str]:
        """What runs a program inside the server's mount namespace."""
        if not self.private_tmp:
            return []
        if self._sshd is None:
            raise SandboxError("the sandbox is not running")
        return [NSENTER, f"--target={self._sshd.pid}", "--mount", "--"]

    def stop(self) -> None:
        sshd, self._sshd = self._sshd, None
        if sshd is not None and sshd.poll() is None:
            sshd.terminate()
            try:
                sshd.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sshd.kill()
                sshd.wait()
        if self._owns_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    # Environment and the clients

    def env(self, home: str | os.PathLike, *, tmpdir: str | os.PathLike | None = None,
            dist_url: str | None = None, record: bool = True,
            extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
        """The environment to run wrenlift (or a wrapper) with.

        PATH starts with the wrappers; HOME is `home`; NO_COLOR=1;
        WRENLIFT_IP and WRENLIFT_USER name the sandbox; the wrappers record
        their calls unless `record` is false. Other WRENLIFT_ variables of
        the calling environment are dropped. `extra` adds variables, or
        removes them when the value is None.
        """
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("WRENLIFT_") and name not in _LEAKY_VARIABLES}
        env["PATH"] = os.pathsep.join([str(self.bin_dir), os.environ.get("PATH", os.defpath)])
        env["HOME"] = str(home)
        env["NO_COLOR"] = "1"
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
        env["WRENLIFT_IP"] = self.host
        env["WRENLIFT_USER"] = self.user
        if record:
            env[LOG_VARIABLE] = str(self.log_path)
        if tmpdir is not None:
            env["TMPDIR"] = str(tmpdir)
        if dist_url is not None:
            env["WRENLIFT_DIST_URL"] = dist_url
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    @property
    def target(self) -> str:
        return f"{self.user}@{self.host}"

    def run_client(self, home: str | os.PathLike | None, program: str, args: Sequence[str], *,
                   record: bool = False, input: bytes | str | None = None,
                   timeout: float = CLIENT_TIMEOUT, text: bool = True) -> subprocess.CompletedProcess:
        """Run one wrapper (`ssh`, `scp`, `ssh-keyscan`) with `args`, output captured.

        With `home` None, the sandbox's own home is used, whose known_hosts
        already trusts the server. Calls are recorded only when `record` is
        set, so the log holds what wrenlift did.
        """
        if program not in REAL_CLIENTS:
            raise SandboxError(f"no wrapper for {program!r}")
        if home is None:
            home = self._admin_home
        if isinstance(input, str):
            input = input.encode("utf-8")
        done = subprocess.run([str(self.bin_dir / program), *args], env=self.env(home, record=record),
                              input=input if input is not None else b"", capture_output=True,
                              timeout=timeout)
        if text:
            done.stdout = done.stdout.decode("utf-8", "replace")
            done.stderr = done.stderr.decode("utf-8", "replace")
        return done

    def ssh_run(self, home: str | os.PathLike | None, command: str, **kwargs) -> subprocess.CompletedProcess:
        """Run `command` through the server's shell (see run_client)."""
        return self.run_client(home, "ssh", [self.target, command], **kwargs)

    def host_keys(self) -> str:
        """The server's host keys as ssh-keyscan prints them."""
        done = subprocess.run([REAL_CLIENTS["ssh-keyscan"], "-p", str(self.port), "-t", "rsa,ecdsa,ed25519",
                               self.host], capture_output=True, timeout=CLIENT_TIMEOUT)
        keys = done.stdout.decode("utf-8", "replace").strip()
        if done.returncode != 0 or not keys:
            complaint = done.stderr.decode(errors="replace")
            raise SandboxError(f"ssh-keyscan failed ({done.returncode}): {complaint}")
        return keys

    def trust_host(self, home: str | os.PathLike) -> None:
        """Add the server's host keys to home/.ssh/known_hosts, as a user who had connected before."""
        ssh_dir = Path(home) / ".ssh"
        ssh_dir.mkdir(parents=True, exist_ok=True)
        with open(ssh_dir / "known_hosts", "a", encoding="utf-8") as known_hosts:
            known_hosts.write(self.host_keys() + "\n")

    # Recorded calls

    def calls(self, program: str | None = None) -> list[dict]:
        """The wrapper calls recorded so far: {"program": ..., "argv": [...]}, oldest first."""
        if not self.log_path.exists():
            return []
        lines = self.log_path.read_text(encoding="utf-8").splitlines()
        calls = [json.loads(line) for line in lines if line.strip()]
        return [c for c in calls if program is None or c["program"] == program]

    def clear_calls(self) -> None:
        self.log_path.unlink(missing_ok=True)

    # Setting up

    def _make_keys(self) -> None:
        for kind in HOST_KEY_TYPES:
            extra = ["-b", "2048"] if kind == "rsa" else []
            self._keygen(self.workdir / f"host_{kind}_key", kind, extra)
        self._keygen(self.client_key, "ed25519", [])
        public_key = Path(f"{self.client_key}.pub").read_text(encoding="utf-8")
        (self.workdir / "authorized_keys").write_text(public_key, encoding="utf-8")

    def _keygen(self, path: Path, kind: str, extra: list[str]) -> None:
        if path.exists():
            return
        command = [SSH_KEYGEN, "-q", "-t", kind, *extra, "-N", "", "-C", f"wrenlift-sandbox-{kind}",
                   "-f", str(path)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        if done.returncode != 0:
            raise SandboxError(f"ssh-keygen -t {kind} failed: {done.stderr.strip()}")

    def _prepare_privilege_separation_dir(self) -> None:
        if os.geteuid() != 0:
            return
        path = Path("/run/sshd")
        if not path.is_dir():
            path.mkdir(mode=0o755, parents=True, exist_ok=True)
            path.chmod(0o755)

    def _write_config(self, port: int) -> Path:
        lines = [
            f"ListenAddress {self.host}:{port}",
            *(f"HostKey {_config_word(self.workdir / f'host_{kind}_key')}" for kind in HOST_KEY_TYPES),
            f"PidFile {_config_word(self.workdir / 'sshd.pid')}",
            f"AuthorizedKeysFile {_config_word(self.workdir / 'authorized_keys')}" +
            (" .ssh/authorized_keys" if self._other_user else ""),
            "PubkeyAuthentication yes",
            "StrictModes no",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password",
            f"UsePAM {'yes' if _use_pam(self.user) else 'no'}",
            f"Subsystem sftp {SFTP_SERVER}",
            "SetEnv " + " ".join(_config_word(f"{name}={value}") for name, value in
                                 [(AGENT_CONTROL_VARIABLE, self.agent.control_path), *self.server_env.items()]),
            "PrintMotd no",
            "UseDNS no",
            # Tests open connections in quick succession.
            "MaxStartups 100",
            "LogLevel VERBOSE",
        ]
        config = self.workdir / "sshd_config"
        config.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return config

    def _start_sshd(self) -> None:
        # The port is free when chosen but could be taken before sshd binds
        # it; a few tries make that race harmless.
        failure = ""
        for _ in range(3):
            port = _free_port()
            config = self._write_config(port)
            log = open(self.sshd_log_path, "ab")
            try:
                self._sshd = subprocess.Popen([*self._namespace_launcher(), SSHD, "-D", "-e", "-f", str(config)],
                                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            finally:
                log.close()
            failure = self._wait_for_port(port)
            if not failure:
                self.port = port
                return
            if self._sshd.poll() is None:
                self._sshd.kill()
            self._sshd.wait()
            self._sshd = None
        raise SandboxError(f"sshd did not start: {failure}\n--- sshd output ---\n{self._sshd_output()}")

    def _namespace_launcher(self) -> list[str]:
        """The words before sshd's that start it with a /tmp of its own.

        unshare execs the launcher, which execs sshd: sshd keeps the pid
        that nsenter enters by.
        """
        if not self.private_tmp:
            return []
        self.server_tmp.mkdir(exist_ok=True)
        self.server_tmp.chmod(0o1777)
        return [UNSHARE, "--mount", "--propagation", "private", PYTHON, "-I", str(PRIVATE_TMP_LAUNCHER),
                str(self.server_tmp), *(str(d) for d in self.shared_dirs), "--"]

    def _wait_for_port(self, port: int) -> str:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            status = self._sshd.poll()
            if status is not None:
                return f"it exited with status {status}"
            try:
                with socket.create_connection((self.host, port), timeout=1):
                    return ""
            except OSError:
                time.sleep(0.05)
        return f"nothing accepted connections on {self.host}:{port} within {START_TIMEOUT:.0f} s"

    def _sshd_output(self) -> str:
        try:
            return self.sshd_log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return "(no output)"

    def _write_wrappers(self) -> None:
        self.bin_dir.mkdir(exist_ok=True)
        # Values in double quotes, as the clients read -o values like
        # configuration lines, where a space would separate two files.
        rest = ["-o", _KNOWN_HOSTS_SLOT, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        default_key = ["-o", f'IdentityFile="{self.client_key}"']
        fixed = {
            "ssh": (["-F", "/dev/null", "-p", str(self.port), *rest], default_key),
            "scp": (["-F", "/dev/null", "-P", str(self.port), *rest], default_key),
            "ssh-keyscan": (["-p", str(self.port)], []),
        }
        for program, (options, key) in fixed.items():
            path = self.bin_dir / program
            script = _WRAPPER.format(program=program, real=REAL_CLIENTS[program], fixed=options,
                                     default_key=key, known_hosts_slot=_KNOWN_HOSTS_SLOT,
                                     log_variable=LOG_VARIABLE)
            path.write_text(script, encoding="utf-8")
            path.chmod(0o755)
