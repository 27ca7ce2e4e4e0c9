"""Pushes examples/hello to a throwaway sshd on loopback and shows what happens.

The server is this machine, reached over real SSH on 127.0.0.1 at a free
port; the agent wrenlift installs there is a demonstration agent that
reports what it received instead of starting containers. Nothing outside
a temporary directory is touched, except the server paths a push uses:
/tmp/hello and /tmp/wrenlift-server, removed again at the end.
"""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import project_version  # noqa: E402
from dist_server import DistServer  # noqa: E402
from sandbox import Sandbox  # noqa: E402

VERSION = project_version()


def banner(text: str) -> None:
    print(f"\n==> {text}", flush=True)


def main(wrenlift: str, agent: str) -> int:
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    agent_path = Path("/tmp/wrenlift-server")
    saved_agent = agent_path.read_bytes() if agent_path.is_file() else None
    with tempfile.TemporaryDirectory(prefix="wrenlift-demo-") as scratch, \
            Sandbox(Path(scratch) / "sandbox") as sandbox, DistServer() as dist:
        scratch_dir = Path(scratch)
        home = scratch_dir / "home"
        tmp = scratch_dir / "tmp"
        home.mkdir()
        tmp.mkdir()
        project = scratch_dir / "hello"
        shutil.copytree(ROOT / "examples" / "hello", project)

        agent_bytes = Path(agent).read_bytes()
        dist.route(f"/api/download/server/linux-{arch}/{VERSION}", agent_bytes)
        sandbox.agent.configure(stdout=[
            "demo agent: archive received, unpacking",
            "demo agent: this is where the container would be built and started",
            "demo agent: done",
        ])

        banner(f"sshd listening on 127.0.0.1:{sandbox.port}; distribution service at {dist.url}")
        banner(f"wrenlift push   (in {project})")
        env = sandbox.env(home, tmpdir=tmp, dist_url=dist.url, record=False,
                          extra={"NO_COLOR": None} if sys.stdout.isatty() else None)
        status = subprocess.run([wrenlift, "push"], cwd=project, env=env).returncode

        banner("what the agent on the server received")
        for record in sandbox.agent.records():
            print("  argv:   ", " ".join(record["argv"]))
            for entry in record.get("archive", {}).get("entries", []):
                print("  archive:", entry)
        banner("push ended with status {}; stopping the server".format(status))
        shutil.rmtree("/tmp/hello", ignore_errors=True)
    if saved_agent is None:
        agent_path.unlink(missing_ok=True)
    else:
        agent_path.write_bytes(saved_agent)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
