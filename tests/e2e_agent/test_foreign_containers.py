"""Container names are shared by everything on the server: a push never
takes, and a failed push never removes, a container that another project or
the server's owner made."""

from __future__ import annotations

import pytest

from conftest import containers, images
from helpers import pack_upload, release_dirs, remove_upload
from server_stack import BASE_IMAGE, write_web_app


@pytest.fixture


def other_project(project_name):
    name = f"{project_name}-other"
    yield name
    remove_upload(name)


@pytest.mark.parametrize("holder", ["another project's live release", "a container of the owner's"])
def test_a_container_name_someone_else_holds_is_refused_before_building_and_theirs_keeps_running(
        stack, agent, upload, project_name, other_project, tmp_path, holder):
    base = f"shared-{project_name[-8:]}"
    if holder == "another project's live release":
        theirs = agent("push", "--project", pack_upload(other_project, write_web_app(tmp_path / "a", "theirs\n")),
                       "--domain", f"{other_project}.localhost", "--container", base)
        assert theirs.status == 0, str(theirs)
        owner_says = f"belongs to the project {other_project}"
    else:
        # Created, not started: the name is held all the same.
        stack.podman("create", "--name", f"{base}-1", BASE_IMAGE, "sleep", "600")
        owner_says = "is not one of wrenlift's deployments"

    run = agent("push", "--project", upload(write_web_app(tmp_path / "b", "mine\n")), "--domain",
                f"{project_name}.localhost", "--container", base)

    assert run.status == 1, str(run)
    still_there = stack.podman("ps", "--all", "--format", "{{.Names}}").stdout.split()
    assert f"{base}-1" in still_there, still_there
    if holder == "another project's live release":
        assert stack.fetch(f"{other_project}.localhost") == (200, "theirs\n")
    assert containers(stack, project_name) == []
    assert images(stack, project_name) == []
    assert release_dirs(stack, project_name) == []
    assert f"The container name {base} is taken" in run.stderr and owner_says in run.stderr, str(run)
    assert "STEP" not in run.stdout, f"nothing is built for a name that cannot be used\n{run}"
