"""Installing the agent on the server: the download with its fallback, and development mode."""

from __future__ import annotations

import os
import platform
import re
from pathlib import Path

import pytest

from e2e_helpers import (AGENT, FIXED_OPTIONS, SANITIZED, arch_line, download_command, download_paths,
                         download_requests, known_hosts_added, remote_commands, rm_command, rm_stdout)
from sandbox import shell_word

LOCAL_BUILD = {"x86_64": "x86_64-unknown-linux-gnu", "aarch64": "aarch64-unknown-linux-gnu",
               "arm64": "aarch64-unknown-linux-gnu"}
FALLBACK_WARNING = "⚠️  Development mode enabled but no local binary found, falling back to remote download\n"


def local_build_path(profile: str) -> str:
    return f"target/{LOCAL_BUILD[platform.machine()]}/{profile}/wrenlift-server"


def test_download_falls_back_to_the_unversioned_address(wrenlift, workspace, agent, agent_download, sandbox,
                                                        dist):
    versioned, unversioned = download_paths()
    dist.route(versioned, b"no such version\n", status=404)
    agent.configure(stdout=["Removed"])

    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example")

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", ["Removed"])
    assert download_requests(dist) == [versioned, unversioned]
    assert remote_commands(sandbox)[1] == download_command(dist.url)
    [record] = agent.records()
    assert record["argv"] == [AGENT, "rm", "--project", "shop", "--domain", "shop.example"]


def test_download_failing_at_both_addresses_stops_the_command(wrenlift, workspace, agent, sandbox, dist):
    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example")

    assert run.status == 1, run
    assert run.stdout == "Removing deployment for project: shop\n" + known_hosts_added() + arch_line()
    # curl's own reason, from the later try.
    assert run.stderr == ('Error: "Failed to download server binary on remote server: '
                          'curl: (22) The requested URL returned error: 404"\n'), run
    assert download_requests(dist) == list(download_paths())
    assert remote_commands(sandbox) == ["uname -m", download_command(dist.url)]
    assert agent.records() == []


def write_marking_agent(path: Path, label: str, marker: Path, real_agent: Path) -> None:
    """A stand-in local build that notes which build it is, then behaves as the test agent."""
    path.parent.mkdir(parents=True, exist_ok=True)
    # Each session's sshd names its own agent control file: a run started by another test session
    # through the same installed agent marks under that session's name.
    path.write_text("#!/bin/sh\n"
                    f"printf '%s %s\\n' {label} \"$WRENLIFT_AGENT_CONTROL\" >> {shell_word(str(marker))}\n"
                    f"exec {shell_word(str(real_agent))} \"$@\"\n", encoding="utf-8")
    # Not executable here: making it executable on the server is the program's job.
    path.chmod(0o644)


def marks_of_this_session(marker: Path, agent) -> list[str]:
    if not marker.exists():
        return []
    marks = [line.split(" ", 1) for line in marker.read_text(encoding="utf-8").splitlines()]
    return [label for label, control in marks if control == str(agent.control_path)]


def dev_provisioning(used: str | None) -> str:
    if used is None:
        return arch_line() + FALLBACK_WARNING
    return (arch_line()
            + f"🔧 Development mode: Using local server binary: {local_build_path(used)}\n"
            + "✅ Local server binary uploaded and made executable\n")


@pytest.mark.parametrize("builds, dev_value, used", [
    (["release", "debug"], "0", "release"),
    (["debug"], "", "debug"),
    ([], "0", None),
], ids=["release preferred", "debug only", "no local build"])
def test_development_mode_uploads_a_local_build(wrenlift, workspace, agent, agent_download, sandbox, dist,
                                                test_agent_path, builds, dev_value, used):
    marker = workspace.root / "which-build"
    for profile in builds:
        write_marking_agent(workspace.project_dir / local_build_path(profile), profile, marker,
                            test_agent_path)

    agent.configure(stdout=["Removed"])

    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example", env={"WRENLIFT_DEV": dev_value})

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", ["Removed"], provisioning=dev_provisioning(used),
                                   host_keys=known_hosts_added())
    assert run.stderr == ""
    scp_calls = [call["argv"] for call in sandbox.calls("scp")]
    if used is None:
        assert scp_calls == []
        assert remote_commands(sandbox) == ["uname -m", download_command(dist.url),
                                            rm_command("shop", "shop.example")]
        assert download_requests(dist) == [download_paths()[0]]
    else:
        [[*options, source, destination]] = scp_calls
        assert (options, source) == (["-q", *FIXED_OPTIONS], local_build_path(used))
        temp = destination.removeprefix(f"{sandbox.target}:")
        assert re.fullmatch(re.escape(AGENT) + r"\.[A-Za-z0-9]{6}", temp), destination
        assert remote_commands(sandbox) == [
            "uname -m", f"mktemp {AGENT}.XXXXXX",
            f"chmod +x {shell_word(temp)} && mv -f {shell_word(temp)} {AGENT} || "
            f"{{ rm -f {shell_word(temp)}; exit 1; }}",
            rm_command("shop", "shop.example")]
        assert not sandbox.files.exists(temp)
        assert download_requests(dist) == []
    [record] = agent.records()
    assert record["argv"][1:] == ["rm", "--project", "shop", "--domain", "shop.example"]
    # The installed agent that ran is the chosen local build.
    assert marks_of_this_session(marker, agent) == ([used] if used else [])


def test_development_mode_push_from_the_project_directory(wrenlift, workspace, agent, agent_download, sandbox,
                                                          dist, test_agent_path):
    marker = workspace.root / "which-build"
    for profile in ("release", "debug"):
        write_marking_agent(workspace.project_dir / local_build_path(profile), profile, marker,
                            test_agent_path)
    (workspace.project_dir / "index.html").write_text("hi", encoding="utf-8")
    name = workspace.name

    agent.configure(stdout=["Deployed"])

    run = wrenlift("push", "--domain", "site.example", env={"WRENLIFT_DEV": "0"})

    assert run.status == 0, run
    assert run.stdout == (
        f"Deploying to {name} domain: site.example\n"
        + known_hosts_added()
        + dev_provisioning("release")
        + "🚀 Starting server-side deployment...\n"
        f"📡 Streaming output from {sandbox.target}:\n"
        "\n"
        "  Deployed\n"
        "\n"
        "✅ Server deployment completed successfully!\n")
    assert run.stderr == ""
    [*options, source, _] = [call["argv"] for call in sandbox.calls("scp")][-1]
    assert (options, source) == (["-q", *FIXED_OPTIONS], local_build_path("release"))
    assert download_requests(dist) == []
    [record] = agent.records()
    # The local build directory is no part of the deployment.
    assert record["archive"]["entries"] == ["index.html"]
    assert marks_of_this_session(marker, agent) == ["release"]


def test_development_mode_never_writes_into_a_file_of_another_user(wrenlift, workspace, agent, sandbox,
                                                                   test_agent_path):
    write_marking_agent(workspace.project_dir / local_build_path("release"), "release", workspace.root / "marks",
                        test_agent_path)
    # Another local user's file at the agent's path, which they keep a
    # second name of: written into, it would give them the agent that
    # root then runs.
    theirs = workspace.remove_on_server("/tmp/nobodys-agent-" + workspace.name)
    sandbox.files.remove(AGENT)
    sandbox.files.run(["runuser", "-u", "nobody", "--", "sh", "-c", f"echo theirs > {AGENT}; chmod 666 {AGENT}; "
                       f"ln {AGENT} {theirs}"])

    run = wrenlift("rm", "--project", "shop", "--domain", "shop.example", env={"WRENLIFT_DEV": "0"})

    assert run.status == 0, run
    assert sandbox.files.read_text(theirs) == "theirs\n"
    owner_and_mode = sandbox.files.run(["stat", "-c", "%u %a", AGENT]).stdout.decode().split()
    assert owner_and_mode[0] == "0" and int(owner_and_mode[1], 8) & 0o022 == 0, owner_and_mode
    assert sandbox.files.read_bytes(AGENT) == (workspace.project_dir / local_build_path("release")).read_bytes()


SSH_WITH_OTHER_ARCH_ANSWER = """#!/usr/bin/python3 -IS
import os, sys
args = sys.argv[1:]
if args[-1] == "uname -m":
    args[-1] = {answer!r}
os.execv({wrapper!r}, [{wrapper!r}, *args])
"""

# What the server's shell prints for `uname -m`, and what the command shows.
ARCH_ANSWERS = {
    # A login banner before the answer: the answer is the last line.
    "banner": ("printf 'Welcome to the server\\n\\n'; uname -m; printf '\\n  \\n'", 0,
               f"🔍 Detected server architecture: {platform.machine()}\n"),
    # Control characters are not passed to the terminal.
    "control characters": ("printf 'x86\\033]0;title\\007\\000_64\\n'", 1,
                           'Error: "Unsupported server architecture: x86?]0;title??_64"\n'),
    # An answer without end: only its start is read, and the server's
    # command is ended.
    "endless": ("yes", 1, 'Error: "Failed to detect server architecture: the answer to uname -m goes on past '
                          '16 KiB"\n'),
    # One long line: what is shown of it is cut short.
    "long line": ("head -c 5000 /dev/zero | tr '\\000' y", 1,
                  'Error: "Unsupported server architecture: ' + "y" * 1000 + '…"\n'),
}


@pytest.mark.parametrize("kind", sorted(ARCH_ANSWERS))
def test_the_architecture_is_the_answers_last_line_in_bounded_memory(wrenlift, workspace, agent, agent_download,
                                                                      sandbox, kind):
    answer, status, expected = ARCH_ANSWERS[kind]
    front = workspace.root / "ssh-in-front"
    front.mkdir()
    wrapper = str(sandbox.bin_dir / "ssh")
    (front / "ssh").write_text(SSH_WITH_OTHER_ARCH_ANSWER.format(answer=answer, wrapper=wrapper))
    (front / "ssh").chmod(0o755)
    path = os.pathsep.join([str(front), str(sandbox.bin_dir), os.environ["PATH"]])

    run = wrenlift.start("rm", "--project", "shop", "--domain", "shop.example", env={"PATH": path},
                         measure_memory=True).finish(timeout=30)

    assert run.status == status, run
    if status:
        assert run.stderr == expected, run
    else:
        assert expected in run.stdout, run
    if not SANITIZED:
        assert run.peak_rss_kib < 64 * 1024, run.peak_rss_kib
