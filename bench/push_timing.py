#!/usr/bin/env python3
"""Times whole `wrenlift push` runs of a project tree to a throw-away sshd on loopback.

The server is this machine, reached through the end-to-end tests' sandbox (tests/e2e): a real
sshd, the real ssh and scp, the test agent served by a loopback distribution service. The push
writes /tmp/{project} and /tmp/wrenlift-server, so run it with a private /tmp (the bench script
does). With --beside, each round also times that shell command (the bench script passes its
`tar -czf` of the same tree) just before the push, so that both meet the same load; it prints the
two times per round and the median ratio. Without it, one wall time in seconds per run.

    push_timing.py WRENLIFT_BIN TEST_AGENT PROJECT_DIR [--runs N] [--beside COMMAND]
"""

from __future__ import annotations

import argparse
import platform
import re
import shutil
import statistics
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
    parser.add_argument("--beside", help="a shell command timed before each push, for the ratio")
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
            ratios = []
            for _ in range(args.runs):
                beside = None
                if args.beside:
                    started = time.monotonic()
                    subprocess.run(args.beside, shell=True, check=True)
                    beside = time.monotonic() - started
                shutil.rmtree(f"/tmp/{project}", ignore_errors=True)
                started = time.monotonic()
                run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True)
                elapsed = time.monotonic() - started
                if run.returncode != 0:
                    sys.stderr.write(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
                    return 1
                if beside is None:
                    print(f"{elapsed:.3f}", flush=True)
                else:
                    ratios.append(beside / elapsed)
                    print(f"push {elapsed:.2f} s, beside it {beside:.2f} s: {beside / elapsed:.2f}x", flush=True)
            if ratios:
                print(f"median over {len(ratios)} rounds: the command beside takes "
                      f"{statistics.median(ratios):.2f}x a whole push", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(f"/tmp/{project}", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
