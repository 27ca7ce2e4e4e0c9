#!/usr/bin/env python3
"""Times whole `wrenlift push` runs of a project tree to a throw-away sshd on loopback.

The server is this machine, reached through the end-to-end tests' sandbox (tests/e2e): a real
sshd, the real ssh and scp, the test agent served by a loopback distribution service. The push
writes /tmp/{project} and /tmp/wrenlift-server, so run it with a private /tmp (the bench script
does). Prints one wall time in seconds per run.

    push_timing.py WRENLIFT_BIN TEST_AGENT PROJECT_DIR [--runs N]
"""

from __future__ import annotations

import argparse
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from dist_server import DistServer  # noqa: E402
from sandbox import Sandbox  # noqa: E402


def version() -> str:
    match = re.search(r"project\(\s*wrenlift\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    assert match, "no version in CMakeLists.txt"
    return match.group(1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wrenlift", type=Path)
    parser.add_argument("agent", type=Path)
    parser.add_argument("project_dir", type=Path)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    work = Path(tempfile.mkdtemp(prefix="wrenlift-push-bench-"))
    project = "bench-push"
    try:
        with Sandbox() as sandbox, DistServer() as dist:
            dist.route("/api/latest", version() + "\n", headers={"Content-Type": "text/plain"})
            agent = args.agent.read_bytes()
            for path in (f"/api/download/server/linux-{arch}/{version()}", f"/api/download/server/linux-{arch}"):
                dist.route(path, agent)
            for directory in ("home", "tmp"):
                (work / directory).mkdir()
            env = sandbox.env(work / "home", tmpdir=work / "tmp", dist_url=dist.url, record=False)
            command = [str(args.wrenlift), "push", "--path", str(args.project_dir), "--project", project,
                       "--domain", "bench.example"]
            for _ in range(args.runs):
                shutil.rmtree(f"/tmp/{project}", ignore_errors=True)
                started = time.monotonic()
                run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True)
                elapsed = time.monotonic() - started
                if run.returncode != 0:
                    sys.stderr.write(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
                    return 1
                print(f"{elapsed:.3f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(f"/tmp/{project}", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
