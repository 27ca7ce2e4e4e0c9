"""A push stopped by Ctrl-C (SIGINT to the whole process group), SIGTERM or
SIGHUP: the local archive, which holds secrets, is removed, the running
client is ended and waited for, and the program ends by the same signal."""

from __future__ import annotations

import os
import signal
import time
from pathlib import Path

import pytest

from e2e_helpers import scp_in_front, write_project

SIGNALS = [
    pytest.param(signal.SIGINT, True, id="SIGINT-to-the-group"),
    pytest.param(signal.SIGTERM, False, id="SIGTERM"),
    pytest.param(signal.SIGHUP, False, id="SIGHUP"),
]

# An scp held to a few kilobits a second, so that the upload is still going
# on when the test interrupts it; it leaves its process id in MARK first.
SLOW_SCP = """#!/usr/bin/python3 -IS
import os, sys
with open({mark!r}, "w") as mark:
    mark.write(str(os.getpid()))
os.execv({scp!r}, [{scp!r}, "-l", "16"] + sys.argv[1:])
"""


def wait_until(predicate, what: str, timeout: float = 60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if value := predicate():
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def living_group_members(group: int) -> list[str]:
    """Processes of the process group that have not ended (zombies are ended)."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        state, _parent, process_group = text[text.rindex(")") + 2:].split()[:3]
        if int(process_group) == group and state != "Z":
            found.append(f"{stat.parent.name} {name} ({state})")
    return found


def deliver(pid: int, signum: int, to_group: bool) -> None:
    if to_group:
        os.killpg(pid, signum)
    else:
        os.kill(pid, signum)


def assert_ended_by(run, started, signum: int, workspace) -> None:
    assert run.status == -signum, run
    assert living_group_members(started.pid) == []
    assert list(workspace.tmpdir.iterdir()) == [], "the archive's directory was left behind"
    # The signal itself is the report: no error line.
    assert "Error" not in run.stderr, run


@pytest.mark.parametrize("signum, to_group", SIGNALS)
def test_interrupted_upload(wrenlift, workspace, agent, sandbox, signum, to_group):
    write_project(workspace.project_dir, {"index.html": "hi", ".env.production": "SECRET=1"})
    (workspace.project_dir / "payload.bin").write_bytes(os.urandom(512 * 1024))
    mark = workspace.root / "scp.pid"
    path = scp_in_front(workspace, sandbox, SLOW_SCP.format(mark=str(mark), scp=str(sandbox.bin_dir / "scp")))

    started = wrenlift.start("push", env={"PATH": path})
    scp_pid = int(wait_until(lambda: mark.exists() and mark.read_text(), "scp to start"))
    local_archive = wait_until(lambda: next(workspace.tmpdir.glob(f"wrenlift-*/{workspace.name}.tar.gz"), None),
                               "the local archive")
    time.sleep(0.5)
    assert Path(f"/proc/{scp_pid}").exists(), "scp ended before it was interrupted"
    deliver(started.pid, signum, to_group)
    run = started.finish(timeout=30)

    assert_ended_by(run, started, signum, workspace)
    assert not local_archive.exists()
    assert not Path(f"/proc/{scp_pid}").exists(), "scp was left running"
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh", "scp"]
    assert agent.records() == []


@pytest.mark.parametrize("signum, to_group", SIGNALS)
def test_interrupted_archiving_stops_at_once(wrenlift, workspace, agent, sandbox, signum, to_group):
    files = {f"src/module{i}/file{j}.js": f"// {i} {j}\n" for i in range(20) for j in range(20)}
    write_project(workspace.project_dir, {**files, ".env.production": "SECRET=1"})
    # Sparse, so it costs nothing to make, yet packing it would take minutes.
    with open(workspace.project_dir / "src" / "huge.bin", "wb") as huge:
        huge.truncate(64 << 30)

    started = wrenlift.start("push")
    wait_until(lambda: next(workspace.tmpdir.glob(f"wrenlift-*/{workspace.name}.tar.gz"), None),
               "archiving to begin")
    time.sleep(0.2)
    sent = time.monotonic()
    deliver(started.pid, signum, to_group)
    run = started.finish(timeout=30)
    stopped_after = time.monotonic() - sent

    assert_ended_by(run, started, signum, workspace)
    assert stopped_after < 10, f"archiving went on for {stopped_after:.1f} s after the signal"
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh"]
    assert agent.records() == []
