"""Deploys examples/hello for real on a throwaway server on loopback.

The server is the demo's loopback stack (loopback_stack.py): real SSH on
127.0.0.1, the real agent fetched by the server's curl from the build's
distribution tree, podman and caddy private to this run. The agent builds
the project, starts it and routes hello.localhost to it through caddy; the
page is then fetched through caddy and printed, and everything is stopped
and removed.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from loopback_stack import ROOT, LoopbackStack

EXAMPLE = ROOT / "examples" / "hello"
DOMAIN = json.loads((EXAMPLE / "wrenlift.json").read_text(encoding="utf-8"))["domain"]


def banner(text: str) -> None:
    print(f"\n==> {text}", flush=True)


def main(wrenlift: str, dist_tree: str) -> int:
    with tempfile.TemporaryDirectory(prefix="wrenlift-demo-") as scratch:
        scratch_dir = Path(scratch)
        banner("starting sshd, podman's private store, caddy and a busybox base image")
        with LoopbackStack(scratch_dir, dist_tree) as server:
            home = scratch_dir / "home"
            tmp = scratch_dir / "tmp"
            home.mkdir()
            tmp.mkdir()
            project = scratch_dir / "hello"
            shutil.copytree(EXAMPLE, project)
            banner(f"sshd on 127.0.0.1:{server.sandbox.port}; distribution tree at {server.dist_url}; "
                   f"caddy on 127.0.0.1:{server.stack.http_port}")
            banner(f"wrenlift push   (in {project})")
            env = server.client_env(home, tmpdir=tmp, extra={"NO_COLOR": None} if sys.stdout.isatty() else None)
            status = subprocess.run([wrenlift, "push"], cwd=project, env=env).returncode
            banner(f"push ended with status {status}")
            if status == 0:
                banner(server.curl_line(DOMAIN))
                page = server.fetch_page(DOMAIN)
                print(page.stdout + page.stderr, end="", flush=True)
                status = page.returncode
            banner("stopping and removing everything the demo started")
            subprocess.run([wrenlift, "rm", "--project", "hello", "--domain", DOMAIN], cwd=project, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
