"""The server's working directory of a push, /tmp/{project}, is in a folder
every local user of the server can write to. The push makes it the login
user's own (0700) and copies the archive into it only then: what another
user left at that name (a folder of their own, a link, a file) stops the push
before anything is packed or copied, with a message that names it and its
owner, and no copy is written through a link."""

from __future__ import annotations

import pytest

from e2e_helpers import known_hosts_added, write_project

ATTACKER = "nobody"


def as_attacker(sandbox, *argv: str) -> None:
    sandbox.files.run(["runuser", "-u", ATTACKER, "--", *argv])


# What the attacker leaves at the working directory's name, given the
# folder's and the archive's names and root's own folder: a copy written
# through the link would land in there.
PLANTED = {
    "folder with a link": (lambda folder, archive, roots: [["mkdir", folder],
                                                           ["ln", "-s", f"{roots}/{archive}", f"{folder}/{archive}"]],
                           "is a directory owned by nobody, not by root"),
    "link to a folder": (lambda folder, archive, roots: [["ln", "-s", roots, folder]],
                         "is a symbolic link owned by nobody"),
    "file": (lambda folder, archive, roots: [["touch", folder]], "is not a directory (it is owned by nobody)"),
}


@pytest.mark.parametrize("kind", sorted(PLANTED))
def test_a_working_directory_left_by_another_user_stops_the_push(wrenlift, workspace, agent, agent_download,
                                                                 sandbox, kind):
    write_project(workspace.project_dir, {"index.html": "hi", ".env.production": "SECRET=1"})
    name = workspace.name
    folder = f"/tmp/{name}"
    roots = workspace.remove_on_server(f"/tmp/{name}-roots")
    sandbox.files.mkdir(roots)
    sandbox.files.run(["chmod", "700", str(roots)])
    plant, problem = PLANTED[kind]
    for argv in plant(folder, f"{name}.tar.gz", str(roots)):
        as_attacker(sandbox, *argv)

    run = wrenlift("push")

    assert run.status == 1, run
    assert run.stdout == f"Deploying container {name} (no domain)\n" + known_hosts_added()
    assert run.stderr == (f'Error: "The working directory {folder} on the server {problem}: '
                          f'remove it (as {ATTACKER} or root) and push again"\n'), run
    # Nothing was packed or copied.
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh"]
    assert sandbox.files.names(roots) == []
    assert agent.records() == []
    assert list(workspace.tmpdir.iterdir()) == []


def test_the_working_directory_is_made_private_and_the_archive_too(wrenlift, workspace, agent, agent_download,
                                                                   sandbox):
    write_project(workspace.project_dir, {"index.html": "hi", ".env.production": "SECRET=1"})
    name = workspace.name
    folder = f"/tmp/{name}"
    # Left by an older push that made the folder with the login user's
    # creation mask, open while it lasted: a link at the archive's name
    # could have been put there meanwhile.
    sandbox.files.mkdir(folder)
    sandbox.files.run(["chmod", "777", folder])
    victim = workspace.remove_on_server(f"/tmp/{name}-root-file")
    sandbox.files.write_text(victim, "root's own file\n", mode=0o644)
    sandbox.files.run(["ln", "-s", str(victim), f"{folder}/{name}.tar.gz"])

    run = wrenlift("push")

    assert run.status == 0, run
    [record] = agent.records()
    archive = record["archive"]
    assert archive["folder"] == {"uid": 0, "mode": 0o700, "links": 2, "symlink": False}, archive
    assert archive["file"] == {"uid": 0, "mode": 0o600, "links": 1, "symlink": False}, archive
    assert "index.html" in archive["entries"]
    assert sandbox.files.read_text(victim) == "root's own file\n"


def test_a_new_working_directory_is_private_from_the_start(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    run = wrenlift("push")
    assert run.status == 0, run
    [record] = agent.records()
    assert record["archive"]["folder"]["mode"] == 0o700
    assert record["archive"]["file"]["mode"] == 0o600
