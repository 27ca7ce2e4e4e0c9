"""A push to an AArch64 server installs the arm64 agent of the built distribution tree.

The server is this x86-64 machine, whose `uname -m` the server's shell is made to answer as an
AArch64 server would. The tree is the build's own (WRENLIFT_DIST_TREE), served as any static web
server serves it; the agent that arrives is then run under qemu-user. Runs only when the build
published an arm64 agent (scripts/build-arm64 does).
"""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import project_version
from e2e_helpers import AGENT, write_project

DIST_TREE = Path(os.environ.get("WRENLIFT_DIST_TREE", "/nonexistent"))
ARM64_AGENT = DIST_TREE / "api" / "download" / "server" / "linux-arm64" / project_version()
# Where the kernel would hand an AArch64 program to qemu by itself (binfmt_misc).
BINFMT_AARCH64 = Path("/proc/sys/fs/binfmt_misc/qemu-aarch64")

pytestmark = [
    pytest.mark.skipif(not ARM64_AGENT.is_file(),
                       reason="no arm64 agent in the distribution tree (scripts/build-arm64 publishes one)"),
    # The push below relies on this machine failing to start the arm64 agent: where it can, the
    # agent would deploy on this machine for real.
    pytest.mark.skipif(BINFMT_AARCH64.exists(), reason="this machine runs AArch64 programs by itself"),
]

UNAME = """#!/bin/sh
# This server's processor, as the test wants it; everything else as the real uname says.
if [ "$1" = -m ] && [ $# -eq 1 ]; then
  echo {machine}
  exit 0
fi
exec {real} "$@"
"""

SSH_WITH_SERVER_PATH = """#!/usr/bin/python3 -IS
import os, sys
# The server's shell finds the made-up uname first.
args = sys.argv[1:]
args[-1] = "PATH={path}:$PATH; export PATH; " + args[-1]
os.execv({wrapper!r}, [{wrapper!r}, *args])
"""


class TreeHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


@pytest.fixture
def served_tree():
    """The distribution tree on loopback: its origin, and the paths asked for, in order."""
    requests: list[str] = []

    class Recording(TreeHandler):
        def do_GET(self):
            requests.append(self.path)
            super().do_GET()

    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Recording, directory=str(DIST_TREE)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", requests
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def server_answering_uname(workspace, sandbox, machine: str) -> str:
    """A PATH whose ssh makes the server's `uname -m` answer `machine`."""
    server_tools = workspace.root / "server-tools"
    server_tools.mkdir()
    (server_tools / "uname").write_text(UNAME.format(machine=machine, real=shutil.which("uname")))
    (server_tools / "uname").chmod(0o755)
    front = workspace.root / "ssh-in-front"
    front.mkdir()
    (front / "ssh").write_text(SSH_WITH_SERVER_PATH.format(path=server_tools,
                                                           wrapper=str(sandbox.bin_dir / "ssh")))
    (front / "ssh").chmod(0o755)
    return os.pathsep.join([str(front), str(sandbox.bin_dir), os.environ.get("PATH", os.defpath)])


@pytest.mark.parametrize("machine", ["aarch64", "arm64"])
def test_push_to_an_aarch64_server_installs_the_arm64_agent_that_runs_there(wrenlift, workspace, sandbox,
                                                                            served_tree, machine):
    qemu = shutil.which("qemu-aarch64-static")
    assert qemu, "qemu-aarch64-static is needed to run the arm64 agent (package qemu-user-static)"
    origin, requests = served_tree
    write_project(workspace.project_dir, {"index.html": "hi"})
    version = project_version()

    run = wrenlift("push", "--domain", "site.example",
                   env={"WRENLIFT_DIST_URL": origin, "PATH": server_answering_uname(workspace, sandbox, machine)})

    assert f"🔍 Detected server architecture: {machine}\n" in run.stdout, run
    assert [path for path in requests if path.startswith("/api/download/")] == [
        f"/api/download/server/linux-arm64/{version}"]
    # The server's /tmp is its own: what arrived is read, and run, on the server.
    assert sandbox.files.read_bytes(AGENT) == ARM64_AGENT.read_bytes()
    assert sandbox.files.is_executable(AGENT)
    # This machine cannot start it, so the deployment itself fails on the server.
    assert run.status == 1, run
    assert run.stderr.endswith('Error: "Server deployment failed"\n'), run

    ran = sandbox.files.run([qemu, AGENT, "--version"], check=False)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, f"wrenlift-server {version}\n".encode(), b"")


def test_the_unversioned_address_serves_the_arm64_agent(served_tree):
    origin, _ = served_tree
    # As the server's curl fetches it when the versioned address is missing: through the redirect
    # that a static server answers a directory's address with.
    fetched = subprocess.run(["curl", "-fsSL", "--max-time", "30", f"{origin}/api/download/server/linux-arm64"],
                             capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    assert fetched.returncode == 0, fetched.stderr
    assert fetched.stdout == ARM64_AGENT.read_bytes()
