"""Deploys examples/hello for real on a throwaway server on loopback.

The server is this machine, reached over real SSH on 127.0.0.1 at a free
port. wrenlift installs the real agent there the way it does on any server:
the server's curl fetches it from a distribution service, here the build's
static distribution tree served on loopback. The agent builds the project
with podman, starts it, and routes hello.localhost to it through caddy;
the page is then fetched through caddy and printed. podman's store, caddy,
the agent's state and every port are private to this run, containers use
slirp4netns so no traffic leaves loopback, and everything is stopped and
removed at the end, with the server paths a push uses (/tmp/hello and
/tmp/wrenlift-server).
"""

from __future__ import annotations

import functools
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from sandbox import Sandbox  # noqa: E402
from server_stack import ServerStack  # noqa: E402

DOMAIN = "hello.localhost"


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


def banner(text: str) -> None:
    print(f"\n==> {text}", flush=True)


def main(wrenlift: str, dist_tree: str) -> int:
    agent_path = Path("/tmp/wrenlift-server")
    saved_agent = agent_path.read_bytes() if agent_path.is_file() else None
    dist = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=dist_tree))
    threading.Thread(target=dist.serve_forever, daemon=True).start()
    dist_url = f"http://127.0.0.1:{dist.server_address[1]}"
    status = 1
    try:
        with tempfile.TemporaryDirectory(prefix="wrenlift-demo-") as scratch:
            scratch_dir = Path(scratch)
            # caddy runs as its own user, as on a server: it reads the stack's
            # Caddyfile and the agent's sites in here.
            scratch_dir.chmod(0o755)
            banner("starting podman's private store, caddy and a busybox base image")
            with ServerStack(scratch_dir / "stack") as stack, \
                    Sandbox(scratch_dir / "sandbox", server_env=stack.env) as sandbox:
                home = scratch_dir / "home"
                tmp = scratch_dir / "tmp"
                home.mkdir()
                tmp.mkdir()
                project = scratch_dir / "hello"
                shutil.copytree(ROOT / "examples" / "hello", project)
                banner(f"sshd on 127.0.0.1:{sandbox.port}; distribution tree at {dist_url}; "
                       f"caddy on 127.0.0.1:{stack.http_port}")
                banner(f"wrenlift push   (in {project})")
                env = sandbox.env(home, tmpdir=tmp, dist_url=dist_url, record=False,
                                  extra={"NO_COLOR": None} if sys.stdout.isatty() else None)
                status = subprocess.run([wrenlift, "push"], cwd=project, env=env).returncode
                banner(f"push ended with status {status}")
                if status == 0:
                    banner(f"curl --resolve {DOMAIN}:{stack.http_port}:127.0.0.1 "
                           f"http://{DOMAIN}:{stack.http_port}/")
                    page = subprocess.run(["curl", "-sS", "--noproxy", "*", "--resolve",
                                           f"{DOMAIN}:{stack.http_port}:127.0.0.1",
                                           f"http://{DOMAIN}:{stack.http_port}/"],
                                          capture_output=True, text=True, timeout=30)
                    print(page.stdout + page.stderr, end="", flush=True)
                    status = page.returncode
                banner("stopping and removing everything the demo started")
                subprocess.run([wrenlift, "rm", "--project", "hello", "--domain", DOMAIN], cwd=project, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        dist.shutdown()
        dist.server_close()
        shutil.rmtree("/tmp/hello", ignore_errors=True)
        if saved_agent is None:
            agent_path.unlink(missing_ok=True)
        else:
            agent_path.write_bytes(saved_agent)
            agent_path.chmod(0o755)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
