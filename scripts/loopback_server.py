"""Keeps the demo's SSH server on loopback running until Ctrl-C.

The server is this machine, reached over real SSH on 127.0.0.1 at a free
port, with the demonstration agent behind it and a local distribution
service that answers the version check and serves the agent. A home
directory of its own holds the one key the server accepts and a known_hosts
that trusts it, so that trying `wrenlift configure` never touches the
caller's ~/.wrenlift or ~/.ssh. What to set in a shell, and what to answer,
is printed once the server is up; the first lines, up to the empty line,
are shell commands that can be pasted as they are.
"""

from __future__ import annotations

import platform
import shlex
import shutil
import signal
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import project_version  # noqa: E402
from dist_server import DistServer  # noqa: E402
from sandbox import Sandbox  # noqa: E402

VERSION = project_version()
AGENT_PATH = Path("/tmp/wrenlift-server")
PROJECT_NAME = "hello"


def serve_demo_agent(dist: DistServer, sandbox: Sandbox, agent: str) -> None:
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    dist.route("/api/latest", VERSION + "\n", headers={"Content-Type": "text/plain"})
    body = Path(agent).read_bytes()
    dist.route(f"/api/download/server/linux-{arch}/{VERSION}", body)
    dist.route(f"/api/download/server/linux-{arch}", body)
    sandbox.agent.configure(stdout=[
        "demo agent: archive received, unpacking",
        "demo agent: this is where the container would be built and started",
        "demo agent: done",
    ])


def make_home(sandbox: Sandbox, home: Path) -> Path:
    """A home whose ~/.ssh holds the accepted key and trusts the server."""
    ssh_dir = home / ".ssh"
    ssh_dir.mkdir(parents=True, mode=0o700)
    key = ssh_dir / "id_ed25519"
    shutil.copyfile(sandbox.client_key, key)
    key.chmod(0o600)
    shutil.copyfile(f"{sandbox.client_key}.pub", f"{key}.pub")
    sandbox.trust_host(home)
    return key


def instructions(sandbox: Sandbox, dist: DistServer, wrenlift: str, home: Path, key: Path,
                 project: Path) -> str:
    path = f"{sandbox.bin_dir}:{Path(wrenlift).resolve().parent}"
    exports = [
        f"export PATH={shlex.quote(path)}:\"$PATH\"",
        f"export HOME={shlex.quote(str(home))}",
        f"export WRENLIFT_DIST_URL={shlex.quote(dist.url)}",
        "export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost",
        "unset WRENLIFT_IP WRENLIFT_USER WRENLIFT_SSH_KEY_PATH WRENLIFT_DEV SSH_AUTH_SOCK",
    ]
    answers = [
        "Please enter your server's IP address:   127.0.0.1",
        f"Please enter your server's username:     {sandbox.user}",
    ]
    if sandbox.user == "root":
        answers.append("Do you want to use a different user instead? (y/n)   n")
    return "\n".join([
        *exports,
        "",
        f"sshd is listening on 127.0.0.1:{sandbox.port}; the distribution service on {dist.url}.",
        "In another terminal, paste the lines above (ssh, scp and ssh-keyscan then reach this server),",
        "then run `wrenlift configure` and answer:",
        *(f"    {line}" for line in answers),
        f"The key is found by itself: {key} (the only key in that home's .ssh).",
        "Then push the example project with that configuration:",
        f"    cd {shlex.quote(str(project))} && wrenlift push",
        "Press Ctrl-C here to stop the server.",
    ])


def main(wrenlift: str, agent: str) -> int:
    saved_agent = AGENT_PATH.read_bytes() if AGENT_PATH.is_file() else None
    # Stopped by Ctrl-C or by a plain kill alike, so that the cleanup runs.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        with tempfile.TemporaryDirectory(prefix="wrenlift-loopback-") as scratch, \
                Sandbox(Path(scratch) / "sandbox") as sandbox, DistServer() as dist:
            scratch_dir = Path(scratch)
            serve_demo_agent(dist, sandbox, agent)
            home = scratch_dir / "home"
            key = make_home(sandbox, home)
            project = scratch_dir / PROJECT_NAME
            shutil.copytree(ROOT / "examples" / "hello", project)
            print(instructions(sandbox, dist, wrenlift, home, key, project), flush=True)
            while True:
                signal.pause()
    except KeyboardInterrupt:
        print("\nstopping the server", flush=True)
    finally:
        shutil.rmtree(Path("/tmp") / PROJECT_NAME, ignore_errors=True)
        if saved_agent is None:
            AGENT_PATH.unlink(missing_ok=True)
        else:
            AGENT_PATH.write_bytes(saved_agent)
            AGENT_PATH.chmod(0o755)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
