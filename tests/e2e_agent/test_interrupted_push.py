"""An agent killed half way through a push (SIGKILL: a lost connection's
hang-up escalated, an OOM kill, a reboot of the agent's session) leaves the
server as it was at that moment. The next push starts by making the records
agree with what really runs: the route decides which release is live, and
whatever is neither live nor kept is removed."""

from __future__ import annotations

import pytest

from conftest import containers, image_tags
from helpers import live_record, push_killed_after, release_dirs
from server_stack import write_web_app


def push(agent, uploaded: str, project: str):
    run = agent("push", "--project", uploaded, "--domain", f"{project}.localhost")
    assert run.status == 0, str(run)
    return run


def test_a_push_killed_while_its_container_is_checked_leaves_nothing_after_the_next_push(
        stack, agent, agent_bin, upload, project_name, tmp_path):
    push(agent, upload(write_web_app(tmp_path / "v1", "v1\n")), project_name)
    hanging = upload(write_web_app(tmp_path / "hangs", "never served\n", command=["sleep", "600"]))
    push_killed_after(agent_bin, stack, "Waiting for the container to answer", "push", "--project", hanging,
                      "--domain", f"{project_name}.localhost", env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "300"},
                      delay=1.0)
    # What the killed agent left: its container, kept running by its restart policy.
    assert sorted(containers(stack, project_name, running_only=True)) == [f"{project_name}-1", f"{project_name}-2"]
    assert stack.fetch(f"{project_name}.localhost") == (200, "v1\n")

    after = push(agent, upload(write_web_app(tmp_path / "v3", "v3\n")), project_name)

    assert stack.fetch(f"{project_name}.localhost") == (200, "v3\n")
    # The interrupted release's number is free again, and everything of it went.
    assert containers(stack, project_name) == [f"{project_name}-2"]
    assert image_tags(stack, project_name) == ["1", "2"]
    assert release_dirs(stack, project_name) == ["1", "2"]
    assert (stack.state_root / "projects" / project_name / "releases" / "2" / "public" / "index.html").read_text() \
        == "v3\n"
    assert live_record(stack, project_name).read_text() == f"release=2\ncontainer={project_name}-2\n"
    assert "which never went live" in after.stdout, str(after)


@pytest.mark.parametrize("record", ["not yet written", "written"])
def test_a_push_killed_just_after_the_switch_leaves_only_the_routed_release_after_the_next_push(
        stack, agent, agent_bin, upload, project_name, tmp_path, record):
    push(agent, upload(write_web_app(tmp_path / "v1", "v1\n")), project_name)
    # A long drain holds the agent between the switch and stopping release 1.
    push_killed_after(agent_bin, stack, "to release 2", "push", "--project",
                      upload(write_web_app(tmp_path / "v2", "v2\n")), "--domain", f"{project_name}.localhost",
                      env={"WRENLIFT_SERVER_DRAIN_MS": "120000"}, delay=1.0)
    if record == "not yet written":
        # Where a kill a moment earlier leaves it: the route switched, the record not.
        live_record(stack, project_name).write_text(f"release=1\ncontainer={project_name}-1\n")
    assert sorted(containers(stack, project_name, running_only=True)) == [f"{project_name}-1", f"{project_name}-2"]
    assert stack.fetch(f"{project_name}.localhost") == (200, "v2\n")

    after = push(agent, upload(write_web_app(tmp_path / "v3", "v3\n")), project_name)

    assert stack.fetch(f"{project_name}.localhost") == (200, "v3\n")
    assert containers(stack, project_name) == [f"{project_name}-3"]
    assert image_tags(stack, project_name) == ["1", "2", "3"]
    assert release_dirs(stack, project_name) == ["1", "2", "3"]
    assert live_record(stack, project_name).read_text() == f"release=3\ncontainer={project_name}-3\n"
    if record == "not yet written":
        assert "to release 2: recording it as live" in after.stdout, str(after)
