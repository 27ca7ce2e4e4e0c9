"""`wrenlift rm` end to end against the sandbox's real sshd."""

from __future__ import annotations

from pathlib import Path

import pytest

from e2e_helpers import (AGENT, COLOUR_ENV, FIXED_OPTIONS, KEY_TYPES, RED, download_command, download_paths,
                         download_requests, paint, remote_commands, rm_command, rm_stdout,
                         write_project_config)

MISSING = 'Error: "Project name is empty. Please provide a project name."\n'


@pytest.mark.parametrize("args, project_file, project, domain", [
    (["--project", "shop", "--domain", "shop.example"], None, "shop", "shop.example"),
    (["--domain", "blog.example"], {"project": "blog", "domain": "ignored.example"}, "blog", "blog.example"),
    (["--project", "cli-name"], {"project": "file-name", "domain": "file.example"},
     "cli-name", "file.example"),
    (["--project", "", "--domain", ""], None, "", ""),
    (["--project", "my shop's \"$HOME\"; ls", "--domain", "ünï.example\nsecond"], None,
     "my shop's \"$HOME\"; ls", "ünï.example\nsecond"),
], ids=["command line", "project from file", "file fills domain", "empty texts", "shell characters"])
def test_rm_runs_the_removal_and_streams_its_output(wrenlift, workspace, agent, agent_download, sandbox, dist,
                                                    args, project_file, project, domain):
    if project_file is not None:
        write_project_config(workspace.project_dir, project_file)
    agent.configure(stdout=["Stopping container", "Removed proxy entry"], stderr=["never shown"])

    run = wrenlift("rm", *args)

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, project, ["Stopping container", "Removed proxy entry"])
    assert run.stderr == ""
    [record] = agent.records()
    assert record["argv"][1:] == ["rm", "--project", project, "--domain", domain]
    assert record["fields"] == {"project": project, "domain": domain}
    assert [call["argv"] for call in sandbox.calls("ssh-keyscan")] == [["-t", KEY_TYPES, sandbox.host]]
    assert [call["argv"] for call in sandbox.calls("ssh")] == [
        [*FIXED_OPTIONS, sandbox.target, "uname -m"],
        [*FIXED_OPTIONS, sandbox.target, download_command(dist.url)],
        [*FIXED_OPTIONS, sandbox.target, rm_command(project, domain)],
    ]
    assert sandbox.calls("scp") == []
    assert download_requests(dist) == [download_paths()[0]]


@pytest.mark.parametrize("colour", [False, True], ids=["plain", "coloured"])
def test_failed_removal_shows_agent_errors_after_its_output(wrenlift, workspace, agent, agent_download,
                                                             sandbox, colour):
    agent.configure(stdout=["Looking for container"], stderr=["container is busy", "try again later"],
                    exit_status=3)

    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example", env=COLOUR_ENV if colour else None)

    assert run.status == 1, run
    assert run.stdout == rm_stdout(sandbox, "shop", ["Looking for container"], colour=colour, success=False)
    assert run.stderr == (f"  {paint(RED, 'container is busy', colour)}\n"
                          f"  {paint(RED, 'try again later', colour)}\n"
                          'Error: "Server removal failed"\n')
    [record] = agent.records()
    assert record["argv"][1:] == ["rm", "--project", "shop", "--domain", "shop.example"]


def test_successful_removal_colours_its_progress_lines(wrenlift, workspace, agent, agent_download, sandbox):
    agent.configure(stdout=["Removed"])
    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example", env=COLOUR_ENV)
    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", ["Removed"], colour=True)
    assert run.stderr == ""


@pytest.mark.parametrize("args, project_file", [
    ([], None),
    (["--project", "shop"], None),
    (["--domain", "shop.example"], None),
    (["--domain", "shop.example"], {"domain": "file.example", "container": "shop"}),
    (["--project", "shop"], {"project": "other", "container": "shop"}),
    ([], '{"project": "shop", "domain": "shop.example"'),
], ids=["nothing", "project only", "domain only", "file without project", "file without domain",
        "unreadable file"])
def test_rm_needs_both_project_and_domain(wrenlift, workspace, agent, sandbox, args, project_file):
    if isinstance(project_file, dict):
        write_project_config(workspace.project_dir, project_file)
    elif project_file is not None:
        (workspace.project_dir / "wrenlift.json").write_text(project_file, encoding="utf-8")

    run = wrenlift("rm", *args)

    assert (run.status, run.stdout, run.stderr) == (1, "", MISSING)
    assert sandbox.calls() == []
    assert agent.records() == []


def test_rm_installs_the_agent_on_a_server_that_never_had_it(wrenlift, workspace, agent, agent_download,
                                                              sandbox, dist):
    Path(AGENT).unlink(missing_ok=True)
    agent.configure(stdout=["Nothing deployed under that name"])

    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example")

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", ["Nothing deployed under that name"])
    # The agent this session's distribution service handed out is the one that ran.
    assert download_requests(dist) == [download_paths()[0]]
    assert remote_commands(sandbox)[-1] == rm_command("shop", "shop.example")
    [record] = agent.records()
    assert record["argv"] == [AGENT, "rm", "--project", "shop", "--domain", "shop.example"]
