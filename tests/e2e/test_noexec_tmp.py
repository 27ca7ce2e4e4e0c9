"""A server whose /tmp is mounted noexec: the agent is installed there but
cannot be started, and the command says so instead of a bare "Permission
denied"."""

from __future__ import annotations

import subprocess

import pytest

from e2e_helpers import write_project
from sandbox import Sandbox


@pytest.fixture
def noexec_sandbox(tmp_path):
    with Sandbox(tmp_path / "sandbox") as sb:
        if not sb.private_tmp:
            pytest.skip("needs root: the server's /tmp is remounted in a namespace of its own")
        sb.files.run(["mount", "-o", "remount,bind,noexec", "/tmp"])
        yield sb


def test_a_noexec_tmp_is_named_as_the_cause(noexec_sandbox, agent_download, dist, wrenlift_bin, tmp_path):
    sandbox = noexec_sandbox
    project = tmp_path / "shop"
    write_project(project, {"index.html": "hi"})
    home = tmp_path / "home"
    home.mkdir()
    env = sandbox.env(home, tmpdir=tmp_path, dist_url=dist.url)

    run = subprocess.run([str(wrenlift_bin), "rm", "--project", "shop", "--domain", "shop.example"], cwd=project,
                         env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)

    assert run.returncode == 1, run
    # The agent was put in place, executable; the kernel refuses to run it.
    mode = sandbox.files.run(["stat", "-c", "%a", "/tmp/wrenlift-server"]).stdout.decode().strip()
    assert int(mode, 8) & 0o100, mode
    lines = run.stderr.splitlines()
    # The shell's own complaint (one line or two, as it words it), then ours.
    assert "Permission denied" in lines[0], run.stderr
    assert lines[-2:] == [
        "The server refuses to run /tmp/wrenlift-server (Permission denied): its /tmp is mounted noexec. "
        "Mount /tmp with exec there (mount -o remount,exec /tmp, and drop noexec from the /tmp line of "
        "/etc/fstab to keep it so), then run this command again",
        'Error: "Server removal failed"'], run.stderr
