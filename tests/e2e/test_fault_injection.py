"""Faults injected into real runs, and what must hold afterwards.

Every fault is a real one where the machine allows it: a small tmpfs that
fills up or is remounted read-only, a process killed by strace at a chosen
system call, clients missing from PATH, the agent or the sshd session killed
under a running command, the loopback distribution service stalling or
cutting a body short, files the program may not read (as root, with the
capabilities that override permissions taken away), links that lead nowhere
or in circles, and project files that are malformed, huge or hostile.
"""

from __future__ import annotations

import contextlib
import json
import re
import socket
import os
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import AGENT_INSTALL_PATH
from e2e_helpers import FIXED_OPTIONS, SANITIZED, write_project, write_project_config
from sandbox import REAL_CLIENTS, pid_file, sleep_ms, stdout_line

ENOENT = "Error: No such file or directory (os error 2, not found)\n"
NO_CONFIG = ('Error: "No configuration found or missing environment variables (WRENLIFT_IP, WRENLIFT_USER). '
             "Run 'wrenlift configure' first or set environment variables.\"\n")
NO_ENV_CONFIG = {"WRENLIFT_IP": None, "WRENLIFT_USER": None, "WRENLIFT_SSH_KEY_PATH": None}
SAVED_CONFIG = '{\n  "ip": "192.0.2.7",\n  "user": "old-user",\n  "ssh_key_path": "/keys/old"\n}'


@contextlib.contextmanager
def tmpfs(path: Path, size_kib: int):
    """A tmpfs of `size_kib` KiB mounted on the directory `path` while the block runs."""
    path.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kib}k,mode=0755", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"mounting a tmpfs needs CAP_SYS_ADMIN: {done.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def fill(directory: Path) -> None:
    """Takes every byte left on the file system of `directory`."""
    with open(directory / "filler", "wb", buffering=0) as filler:
        with contextlib.suppress(OSError):
            while True:
                filler.write(b"\0" * 4096)


def remount_read_only(path: Path) -> None:
    subprocess.run(["mount", "-o", "remount,ro", str(path)], check=True, capture_output=True)


def names(directory: Path) -> set[str]:
    return {entry.name for entry in directory.iterdir()}


def logged_arguments(sandbox) -> str:
    """Everything the client wrappers were given, as one text."""
    return json.dumps(sandbox.calls(), ensure_ascii=False)


def assert_no_local_archive(workspace) -> None:
    assert list(workspace.tmpdir.iterdir()) == [], "the local archive or its directory was left behind"


# ---- the disk fills while the archive is written -----------------------------------------------------------


def test_full_disk_while_the_archive_is_written_leaves_nothing(wrenlift, workspace, sandbox):
    # Random bytes do not compress: the archive outgrows the 256 KiB at once.
    with open(workspace.project_dir / "assets.bin", "wb") as assets:
        for _ in range(32):
            assets.write(os.urandom(1 << 16))
    with tmpfs(workspace.tmpdir, 256):
        run = wrenlift("push")
        assert run.status == 1, run
        assert run.stderr.startswith("Error: No space left on device (os error 28"), run
        assert run.stderr.count("\n") == 1
        assert_no_local_archive(workspace)
    assert sandbox.calls("scp") == []


# ---- the configuration save fails or is killed ------------------------------------------------------------


def config_dir(workspace) -> Path:
    return workspace.home / ".wrenlift"


@pytest.mark.parametrize("fault, error", [
    ("full disk", "Error: No space left on device (os error 28"),
    ("read-only directory", "Error: Read-only file system (os error 30"),
])
def test_failed_configuration_save_keeps_the_old_file(wrenlift, workspace, fault, error):
    with tmpfs(config_dir(workspace), 64) as directory:
        (directory / "config.json").write_text(SAVED_CONFIG, encoding="utf-8")
        if fault == "full disk":
            fill(directory)
        else:
            remount_read_only(directory)
        before = names(directory)

        # With input at its end every question takes an empty answer, and the
        # setup then saves without a connection test.
        run = wrenlift("configure", input="", env=NO_ENV_CONFIG)

        assert run.status == 1, run
        assert run.stderr.startswith(error), run
        assert (directory / "config.json").read_text(encoding="utf-8") == SAVED_CONFIG
        assert names(directory) == before, "a temporary file was left behind"


@pytest.mark.parametrize("syscalls", ["fsync", "rename,renameat,renameat2"], ids=["before the flush", "at the rename"])
def test_program_killed_during_the_configuration_save_keeps_the_old_file(wrenlift_bin, sandbox, workspace, dist,
                                                                        syscalls):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    directory = config_dir(workspace)
    directory.mkdir(parents=True)
    (directory / "config.json").write_text(SAVED_CONFIG, encoding="utf-8")
    env = sandbox.env(workspace.home, tmpdir=workspace.tmpdir, dist_url=dist.url, extra=NO_ENV_CONFIG)
    # strace delivers SIGKILL as the program enters the first such call.
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscalls}",
               "-e", f"inject={syscalls}:signal=SIGKILL:when=1", str(wrenlift_bin), "configure"]
    done = subprocess.run(command, env=env, cwd=workspace.project_dir, input=b"", capture_output=True,
                          timeout=60)
    if b"ptrace" in done.stderr and b"Operation not permitted" in done.stderr:
        pytest.skip("this machine does not allow tracing processes")

    assert done.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), done
    assert (directory / "config.json").read_text(encoding="utf-8") == SAVED_CONFIG
    # Killed in the middle of the save: the new content was written, but only
    # to the temporary file, which a kill leaves behind.
    unfinished = [path.read_text(encoding="utf-8") for path in directory.glob(".config.json.tmp-*")]
    assert unfinished == ['{\n  "ip": "",\n  "user": "",\n  "ssh_key_path": null\n}'], names(directory)
    # The next save goes through, whatever the killed one left.
    again = subprocess.run([str(wrenlift_bin), "configure"], env=env, cwd=workspace.project_dir, input=b"",
                           capture_output=True, timeout=60)
    assert again.returncode == 0, again
    assert json.loads((directory / "config.json").read_text(encoding="utf-8")) == {
        "ip": "", "user": "", "ssh_key_path": None}


# ---- a client program is missing -----------------------------------------------------------------------------


def path_without(workspace, sandbox, missing: str) -> str:
    """A PATH that holds the sandbox's clients but `missing`, and nothing else."""
    directory = workspace.root / f"bin-without-{missing}"
    directory.mkdir()
    for program in REAL_CLIENTS:
        if program != missing:
            (directory / program).symlink_to(sandbox.bin_dir / program)
    return str(directory)


@pytest.mark.parametrize("missing, calls_before", [
    ("ssh-keyscan", []),
    ("ssh", ["ssh-keyscan"]),
    ("scp", ["ssh-keyscan", "ssh"]),
])
def test_missing_client_is_the_system_error_and_leaves_nothing(wrenlift, workspace, sandbox, missing,
                                                               calls_before):
    write_project(workspace.project_dir, {"index.html": "hi"})

    run = wrenlift("push", env={"PATH": path_without(workspace, sandbox, missing)})

    assert run.status == 1, run
    assert run.stderr == ENOENT
    assert [call["program"] for call in sandbox.calls()] == calls_before
    assert_no_local_archive(workspace)


# Server-side tools the download needs, found in a directory without curl.
SERVER_TOOLS = ("sh", "uname", "mkdir", "mktemp", "chmod", "mv", "rm")

SSH_WITHOUT_CURL = """#!/usr/bin/python3 -IS
import os, sys
# The server's shell looks for its programs in a directory without curl.
args = sys.argv[1:]
args[-1] = "PATH={path}; export PATH; " + args[-1]
os.execv({wrapper!r}, [{wrapper!r}, *args])
"""


def test_missing_curl_on_the_server_fails_the_download_and_leaves_the_agent(wrenlift, workspace, sandbox,
                                                                            agent_download):
    tools = workspace.root / "server-tools"
    tools.mkdir()
    for tool in SERVER_TOOLS:
        (tools / tool).symlink_to(shutil.which(tool))
    front = workspace.root / "ssh-in-front"
    front.mkdir()
    (front / "ssh").write_text(SSH_WITHOUT_CURL.format(path=tools, wrapper=str(sandbox.bin_dir / "ssh")))
    (front / "ssh").chmod(0o755)
    previous = install_previous_agent(sandbox)

    run = wrenlift("rm", "--project", "p", "--domain", "d.example",
                   env={"PATH": os.pathsep.join([str(front), str(sandbox.bin_dir), os.environ["PATH"]])})

    assert run.status == 1, run
    # The server's shell says why, and that reason is kept.
    assert re.fullmatch(r'Error: "Failed to download server binary on remote server: [^"\n]*curl: '
                        r'(command )?not found"\n', run.stderr), run
    assert_agent_left_as(sandbox, previous)


# ---- the server drops the connection --------------------------------------------------------------------------


def wait_for_pid(path: Path, timeout: float = 60.0) -> int:
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, "the agent never started"
        time.sleep(0.05)
    return int(path.read_text())


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
        # The name in parentheses may hold spaces; the parent follows the state.
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def sshd_session_of(pid: int) -> int:
    """The nearest sshd process above `pid`: the session serving the connection."""
    while pid > 1:
        pid = parent_of(pid)
        # "sshd", or "sshd-session" where the server runs sessions apart.
        if Path(f"/proc/{pid}/comm").read_text().strip().startswith("sshd"):
            return pid
    raise AssertionError("no sshd above the agent")


@pytest.mark.parametrize("victim", ["agent", "sshd session"])
def test_dropped_connection_ends_the_run_with_its_error(wrenlift, workspace, sandbox, agent, agent_download,
                                                        victim):
    pid_path = workspace.root / "agent.pid"
    agent.configure(steps=[stdout_line("working"), pid_file(pid_path), sleep_ms(120_000)])

    started = wrenlift.start("rm", "--project", "p", "--domain", "d.example")
    agent_pid = wait_for_pid(pid_path)
    try:
        os.kill(agent_pid if victim == "agent" else sshd_session_of(agent_pid), signal.SIGKILL)
        run = started.finish(timeout=30)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(agent_pid, signal.SIGKILL)

    assert run.status == 1, run
    assert "  working\n" in run.stdout
    assert run.stderr.endswith('Error: "Server removal failed"\n'), run


# ---- the distribution service stalls or cuts the agent short ---------------------------------------------------


def install_previous_agent(sandbox) -> bytes:
    """An agent installed by an earlier run, which a failed download must leave alone."""
    previous = b"#!/bin/sh\necho an agent installed before\n"
    sandbox.files.remove(AGENT_INSTALL_PATH)
    sandbox.files.write_bytes(AGENT_INSTALL_PATH, previous, mode=0o755)
    return previous


def assert_agent_left_as(sandbox, previous: bytes) -> None:
    assert sandbox.files.read_bytes(AGENT_INSTALL_PATH) == previous
    assert sandbox.files.is_executable(AGENT_INSTALL_PATH)
    leftovers = [name for name in sandbox.files.names(AGENT_INSTALL_PATH.parent)
                 if name.startswith(AGENT_INSTALL_PATH.name + ".")]
    assert leftovers == [], "a partial download was left behind"


@pytest.mark.parametrize("first_stalls", [False, True], ids=["half bodies", "a stall, then half a body"])
def test_broken_agent_download_installs_nothing(wrenlift, workspace, sandbox, dist, agent_download,
                                                test_agent_path, first_stalls):
    body = test_agent_path.read_bytes()
    versioned, unversioned = agent_download
    dist.route(versioned, body, stall=first_stalls, cut_after=None if first_stalls else len(body) // 2)
    dist.route(unversioned, body, cut_after=len(body) // 2)
    previous = install_previous_agent(sandbox)

    started = time.monotonic()
    run = wrenlift("rm", "--project", "p", "--domain", "d.example", timeout=150)

    assert run.status == 1, run
    assert re.fullmatch(r'Error: "Failed to download server binary on remote server: curl: \(\d+\) [^"\n]+"\n',
                        run.stderr), run
    assert_agent_left_as(sandbox, previous)
    assert [path for path in dist.requests if path.startswith("/api/download/")] == [versioned, unversioned]
    if first_stalls:
        assert time.monotonic() - started < 100, "the stalled transfer was not given up in time"


# ---- files that cannot be archived -----------------------------------------------------------------------------


def without_permission_overrides() -> list[str]:
    """A command prefix that takes away root's right to read anything, or none for other users."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is needed to take the permission overrides away from root")
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", "--"]


def unreadable_file(project: Path) -> None:
    (project / "secret.txt").write_text("x")
    (project / "secret.txt").chmod(0)


def unlistable_directory(project: Path) -> None:
    (project / "locked").mkdir()
    (project / "locked" / "a.txt").write_text("x")
    (project / "locked").chmod(0)


def dangling_link(project: Path) -> None:
    (project / "src").mkdir(exist_ok=True)
    (project / "src" / "gone.js").symlink_to("../missing.js")


def link_loop(project: Path) -> None:
    (project / "a").symlink_to("b")
    (project / "b").symlink_to("a")


@pytest.mark.parametrize("setup, error", [
    (unreadable_file, "Error: Permission denied (os error 13"),
    (unlistable_directory, "Error: Permission denied (os error 13"),
    (dangling_link, "Error: No such file or directory (os error 2"),
    (link_loop, "Error: Too many levels of symbolic links (os error 40"),
], ids=["unreadable file", "unlistable directory", "dangling link", "link cycle"])
def test_file_that_cannot_be_archived_ends_the_push_and_leaves_nothing(wrenlift_bin, sandbox, workspace, dist,
                                                                       setup, error):
    write_project(workspace.project_dir, {"index.html": "hi", "src/app.js": "app"})
    setup(workspace.project_dir)
    env = sandbox.env(workspace.home, tmpdir=workspace.tmpdir, dist_url=dist.url)
    try:
        done = subprocess.run([*without_permission_overrides(), str(wrenlift_bin), "push"], env=env,
                              cwd=workspace.project_dir, capture_output=True, timeout=60)
    finally:
        for path in workspace.project_dir.rglob("*"):
            if not path.is_symlink():
                path.chmod(0o755)
    stderr = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 1, (done.stdout, stderr)
    assert stderr.startswith(error) and stderr.count("\n") == 1, stderr
    assert sandbox.calls("scp") == []
    assert_no_local_archive(workspace)


def test_directory_link_cycle_is_walked_once(wrenlift, workspace, agent, agent_download):
    write_project(workspace.project_dir, {"src/app.js": "app"})
    (workspace.project_dir / "src" / "again").symlink_to("..")

    run = wrenlift("push")

    assert run.status == 0, run
    entries = agent.records()[0]["archive"]["entries"]
    assert sorted(entries) == ["src/app.js"]


# ---- project and configuration files that are malformed or huge ----------------------------------------------

# Project files are streamed to the disk in pieces: the test process stays
# small, since a program it starts is charged with its memory at the exec.
NESTING = 1_000_000
# Well above what the program needs for a project of a few files (about
# 10 MiB), far below what reading 100 MB, or recursing a million levels, takes.
MEMORY_BOUND_KIB = 48 * 1024
# AddressSanitizer's shadow memory and quarantine take about as much again
# as the program (73 MiB seen for a deeply nested object), so the sanitized
# run gets three times the bound; the plain build keeps the tight one.
if SANITIZED:
    MEMORY_BOUND_KIB *= 3


def write_pieces(path: Path, *pieces: tuple[bytes, int]) -> None:
    """Writes each (bytes, count) piece `count` times, in order."""
    with open(path, "wb") as file:
        for data, count in pieces:
            repeat = max(1, (1 << 16) // len(data))
            for _ in range(count // repeat):
                file.write(data * repeat)
            file.write(data * (count % repeat))


def deep_array(path: Path, head: bytes) -> None:
    write_pieces(path, (head, 1), (b"[", NESTING), (b"]", NESTING), (b"}", 1))


def deep_object(path: Path, head: bytes) -> None:
    write_pieces(path, (head, 1), (b'{"y": ', NESTING), (b"0", 1), (b"}", NESTING), (b"}", 1))


def huge_string(path: Path, head: bytes) -> None:
    """About 100 MB: a string value of 100 MiB after `head`."""
    write_pieces(path, (head + b'"', 1), (b"a", 100 << 20), (b'"}', 1))


def plain(content: bytes):
    return lambda path, head: path.write_bytes(content)


@dataclass
class Measured:
    status: int
    stdout: str
    stderr: str
    peak_kib: int


def run_measured(wrenlift_bin, sandbox, workspace, dist, *args: str, env=None) -> Measured:
    """Runs wrenlift under GNU time for its peak memory. The run's own rusage
    would not do: a program started from this test's forked interpreter is
    charged with the interpreter's memory at the exec."""
    report = workspace.root / "peak-memory"
    environment = sandbox.env(workspace.home, tmpdir=workspace.tmpdir, dist_url=dist.url, extra=env)
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), str(wrenlift_bin), *args],
                          env=environment, cwd=workspace.project_dir, input=b"", capture_output=True, timeout=60)
    peak = int(report.read_text().split()[-1])
    print(f"peak memory {peak} KiB")
    return Measured(done.returncode, done.stdout.decode("utf-8", "replace"),
                    done.stderr.decode("utf-8", "replace"), peak)


# A project name that is no single path component stops the push before any
# remote step, so whether the file was taken shows at once.
@pytest.mark.parametrize("write, head, taken", [
    (plain(b'{"project": "../caf\xe9"}'), b"", False),
    (deep_array, b'{"project": "../p", "container": ', False),
    (deep_object, b'{"project": "../p", "container": ', False),
    (deep_array, b'{"project": "../p", "unknown": ', True),
    (deep_object, b'{"project": "../p", "unknown": ', True),
    (huge_string, b'{"project": ', False),
], ids=["not UTF-8", "deeply nested value", "deeply nested object", "deeply nested unknown key",
        "deeply nested object under an unknown key", "100 MB"])
def test_malformed_or_huge_project_file_is_ignored_within_bounded_memory(wrenlift_bin, workspace, sandbox, dist,
                                                                         write, head, taken):
    write(workspace.project_dir / "wrenlift.json", head)

    run = run_measured(wrenlift_bin, sandbox, workspace, dist, "push", env={"WRENLIFT_IP": "127.0.0.2"})

    assert run.peak_kib < MEMORY_BOUND_KIB, run
    assert run.status == 1, run
    if taken:
        # Unknown keys are ignored whatever their values, however deep.
        assert run.stderr.startswith('Error: "Invalid project name \'../'), run
        assert sandbox.calls() == []
    else:
        # Ignored as a whole: the push goes on under the directory's name
        # (and fails at the unreachable address of the environment).
        assert run.stdout.startswith(f"Deploying container {workspace.name} (no domain)\n"), run


@pytest.mark.parametrize("write, head", [
    (plain(b'{"ip": "192.0.2.1", "user": "caf\xe9"}'), b""),
    (deep_array, b'{"ip": "192.0.2.1", "user": '),
    (huge_string, b'{"ip": '),
], ids=["not UTF-8", "deeply nested", "100 MB"])
def test_malformed_or_huge_configuration_file_is_refused_within_bounded_memory(wrenlift_bin, workspace, sandbox,
                                                                               dist, write, head):
    path = config_dir(workspace) / "config.json"
    path.parent.mkdir(parents=True)
    write(path, head)

    run = run_measured(wrenlift_bin, sandbox, workspace, dist, "push", env=NO_ENV_CONFIG)

    assert (run.status, run.stderr) == (1, NO_CONFIG), run
    assert run.peak_kib < MEMORY_BOUND_KIB, run
    assert sandbox.calls() == []


# ---- hostile values in the project file ---------------------------------------------------------------------


def hostile_values(canary: Path) -> list[dict]:
    touch = f"touch {canary}"
    return [
        {"ip": f"-oProxyCommand={touch}"},
        {"user": f"-oProxyCommand={touch}"},
        {"ip": f"127.0.0.1 -oProxyCommand={touch}"},
        {"user": f"$({touch})"},
        {"ip": f"127.0.0.1\n-oProxyCommand={touch}"},
        {"user": f"root\u0000-oProxyCommand={touch}"},
        {"ip": "127.0.0.1\u0000.evil.example"},
    ]


@pytest.mark.parametrize("case", range(7))
def test_hostile_server_values_are_refused_and_reach_no_client(wrenlift, workspace, sandbox, case):
    canary = workspace.root / "canary"
    values = hostile_values(canary)[case]
    write_project_config(workspace.project_dir, values)

    # An address that refuses at once: what matters is what the clients were
    # given, and a ProxyCommand would run before any connection.
    run = wrenlift("rm", "--project", "p", "--domain", "d.example", env={"WRENLIFT_IP": "127.0.0.2"})

    assert (run.status, run.stderr.splitlines()[-1]) == (1, 'Error: "Failed to detect server architecture"'), run
    # The whole project file is ignored: the clients got the environment's server.
    calls = sandbox.calls()
    assert calls[0] == {"program": "ssh-keyscan", "argv": ["-t", "rsa,ecdsa,ed25519", "127.0.0.2"]}
    assert calls[1] == {"program": "ssh", "argv": [*FIXED_OPTIONS, f"{sandbox.user}@127.0.0.2", "uname -m"]}
    logged = logged_arguments(sandbox)
    for value in values.values():
        assert json.dumps(value)[1:-1] not in logged
    assert "ProxyCommand" not in logged and "evil" not in logged
    assert not canary.exists()


@pytest.mark.parametrize("values, refusal", [
    ({"ssh_key_path": "/keys/id\u0000-oProxyCommand=x"},
     'Error: "A value holding a NUL byte cannot be passed to ssh"\n'),
    ({"project": "p\u0000; touch x", "domain": "d.example"},
     'Error: "A value containing a NUL byte cannot be passed to the server"\n'),
], ids=["key path", "project name"])
def test_values_with_nul_bytes_are_refused_before_they_reach_a_client(wrenlift, workspace, sandbox, agent,
                                                                      agent_download, values, refusal):
    write_project_config(workspace.project_dir, values)
    args = ["--domain", "d.example"] + ([] if "project" in values else ["--project", "p"])

    run = wrenlift("rm", *args)

    assert (run.status, run.stderr) == (1, refusal), run
    logged = logged_arguments(sandbox)
    assert "ProxyCommand" not in logged and "touch" not in logged
    # The key path is cut nowhere: no ssh run happened with any key at all.
    assert [call for call in sandbox.calls("ssh") if "-i" in call["argv"]] == []
    assert agent.records() == []


# ---- links planted where the program writes local temporary files ---------------------------------------------


def test_link_planted_at_the_archive_name_is_not_written_through(wrenlift, workspace, agent, agent_download):
    write_project(workspace.project_dir, {"index.html": "hi"})
    victim = workspace.root / "victim"
    victim.write_text("precious")
    (workspace.tmpdir / f"{workspace.name}.tar.gz").symlink_to(victim)

    run = wrenlift("push")

    assert run.status == 0, run
    assert victim.read_text() == "precious"
    assert agent.records()[0]["archive"]["entries"] == ["index.html"]


def test_links_planted_beside_the_configuration_are_not_written_through(wrenlift, workspace):
    directory = config_dir(workspace)
    directory.mkdir(parents=True)
    (directory / "config.json").write_text(SAVED_CONFIG, encoding="utf-8")
    victim = workspace.root / "victim"
    victim.write_text("precious")
    planted = ["config.json.tmp", ".config.json.tmp", "config.json.new", "config.json~", ".config.json.swp",
               "config.json.bak"]
    for name in planted:
        (directory / name).symlink_to(victim)

    run = wrenlift("configure", input="", env=NO_ENV_CONFIG)

    assert run.status == 0, run
    assert victim.read_text() == "precious"
    assert json.loads((directory / "config.json").read_text(encoding="utf-8"))["ip"] == ""
    assert names(directory) == {"config.json", *planted}


# ---- a server that accepts the connection and never speaks ---------------------------------------------------

SSH_TO_PORT = """#!/usr/bin/python3 -IS
import os, sys
os.execv({ssh!r}, [{ssh!r}, "-F", "/dev/null", "-p", {port!r}, "-o", "BatchMode=yes", "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", *sys.argv[1:]])
"""


@contextlib.contextmanager
def silent_listener():
    """A port on 127.0.0.1 that accepts connections and never sends a byte."""
    server = socket.create_server(("127.0.0.1", 0))
    accepted: list[socket.socket] = []
    stop = threading.Event()

    def accept() -> None:
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(server.accept()[0])
            except socket.timeout:
                continue
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        for connection in accepted:
            connection.close()
        server.close()


def test_a_server_that_never_speaks_ends_the_push_with_sshs_error(wrenlift, workspace, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    front = workspace.root / "ssh-in-front"
    front.mkdir()
    with silent_listener() as port:
        # The host keys come from the sandbox; ssh itself meets the silent port.
        (front / "ssh").write_text(SSH_TO_PORT.format(ssh=REAL_CLIENTS["ssh"], port=str(port)))
        (front / "ssh").chmod(0o755)
        started = time.monotonic()
        path = os.pathsep.join([str(front), str(sandbox.bin_dir), os.environ["PATH"]])
        run = wrenlift("push", env={"PATH": path}, timeout=90)
        took = time.monotonic() - started

    assert run.status == 1, run
    assert "Connection timed out during banner exchange" in run.stderr, run
    assert run.stderr.endswith(f'Error: "Cannot make the working directory /tmp/{workspace.name} on the server"\n')
    # The connection's own limit of 30 s, not a test's.
    assert 29 < took < 60, took
