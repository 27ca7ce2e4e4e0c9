"""Each push and rm keeps the agent on the server as a command: the running
agent copied to {root}/lib/wrenlift/wrenlift-server when what is there
differs, and {root}/bin/wrenlift-server a link to it, so that the agent can
be run after a reboot has emptied /tmp. The install root is the stack's own
folder, never this machine's /usr/local."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from conftest import run_agent
from server_stack import write_web_app


def install_root(stack) -> Path:
    return Path(stack.env["WRENLIFT_SERVER_INSTALL_ROOT"])


def program(stack) -> Path:
    return install_root(stack) / "lib" / "wrenlift" / "wrenlift-server"


def command(stack) -> Path:
    return install_root(stack) / "bin" / "wrenlift-server"


@pytest.fixture
def clean_install_root(stack):
    root = install_root(stack)
    subprocess.run(["rm", "-rf", str(root)], check=True)
    yield root
    subprocess.run(["rm", "-rf", str(root)], check=True)


def assert_installed(stack, agent_bin: Path) -> None:
    installed = program(stack)
    assert not installed.is_symlink()
    assert installed.read_bytes() == agent_bin.read_bytes()
    info = installed.stat()
    assert (info.st_mode & 0o7777, info.st_uid, info.st_gid) == (0o755, 0, 0)
    assert os.readlink(command(stack)) == str(installed)
    version = subprocess.run([str(command(stack)), "--version"], capture_output=True, text=True, timeout=30,
                             env={"PATH": "/usr/bin:/bin"})
    assert version.returncode == 0 and "0." in version.stdout, version


def rm(agent, project_name: str):
    run = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert run.status == 0, str(run)
    return run


def test_a_push_installs_the_agent_and_a_second_push_leaves_it(stack, agent, agent_bin, upload, project_name,
                                                               tmp_path, clean_install_root):
    uploaded = upload(write_web_app(tmp_path / "app", "first\n"))
    first = agent("push", "--project", uploaded, "--domain", f"{project_name}.localhost")
    assert first.status == 0, str(first)
    assert "Installed wrenlift-server " in first.stdout, str(first)
    assert f"as {program(stack)} (on PATH as {command(stack)})" in first.stdout, str(first)
    assert_installed(stack, agent_bin)
    before = (program(stack).stat().st_ino, os.lstat(command(stack)).st_ino)

    uploaded = upload(write_web_app(tmp_path / "app2", "second\n"))
    second = agent("push", "--project", uploaded, "--domain", f"{project_name}.localhost")
    assert second.status == 0, str(second)
    assert "Installed wrenlift-server" not in second.stdout and "Linked" not in second.stdout, str(second)
    assert (program(stack).stat().st_ino, os.lstat(command(stack)).st_ino) == before


def test_rm_installs_the_agent_too_and_the_installed_agent_leaves_itself_as_it_is(stack, agent, agent_bin,
                                                                                   project_name, clean_install_root):
    run = rm(agent, project_name)
    assert "Installed wrenlift-server " in run.stdout, str(run)
    assert_installed(stack, agent_bin)
    before = program(stack).stat().st_ino

    by_name = run_agent(command(stack), stack, "rm", "--project", project_name, "--domain",
                        f"{project_name}.localhost")
    assert by_name.status == 0, str(by_name)
    assert "Installed" not in by_name.stdout and "Linked" not in by_name.stdout, str(by_name)
    assert program(stack).stat().st_ino == before


def test_an_installed_agent_with_other_bytes_is_replaced(stack, agent, agent_bin, project_name, clean_install_root):
    program(stack).parent.mkdir(parents=True)
    # Another build of the agent: the same size, one byte different.
    agent_bytes = agent_bin.read_bytes()
    program(stack).write_bytes(agent_bytes[:-1] + bytes([agent_bytes[-1] ^ 0xFF]))
    program(stack).chmod(0o755)
    run = rm(agent, project_name)
    assert "Installed wrenlift-server " in run.stdout, str(run)
    assert_installed(stack, agent_bin)


def test_a_link_at_the_program_path_is_replaced_not_written_through(stack, agent, agent_bin, project_name, tmp_path,
                                                                    clean_install_root):
    other = tmp_path / "someone-elses-program"
    other.write_bytes(b"#!/bin/sh\necho theirs\n")
    program(stack).parent.mkdir(parents=True)
    program(stack).symlink_to(other)
    run = rm(agent, project_name)
    assert "Installed wrenlift-server " in run.stdout, str(run)
    assert_installed(stack, agent_bin)
    assert other.read_bytes() == b"#!/bin/sh\necho theirs\n"


def test_an_owners_file_at_the_command_path_is_left_alone(stack, agent, agent_bin, project_name, clean_install_root):
    command(stack).parent.mkdir(parents=True)
    command(stack).write_bytes(b"#!/bin/sh\necho owner\n")
    run = rm(agent, project_name)
    assert f"not on PATH: {command(stack)} is not a link of wrenlift's, left alone" in run.stdout, str(run)
    assert command(stack).read_bytes() == b"#!/bin/sh\necho owner\n"
    assert program(stack).read_bytes() == agent_bin.read_bytes()
    again = rm(agent, project_name)
    assert f"Left {command(stack)} alone" in again.stdout, str(again)
    assert "Installed" not in again.stdout, str(again)


def test_a_link_elsewhere_at_the_command_path_is_pointed_at_the_program(stack, agent, agent_bin, project_name,
                                                                        tmp_path, clean_install_root):
    other = tmp_path / "older-agent"
    other.write_bytes(b"old\n")
    command(stack).parent.mkdir(parents=True)
    command(stack).symlink_to(other)
    rm(agent, project_name)
    assert_installed(stack, agent_bin)
    assert other.read_bytes() == b"old\n"


def test_a_failed_install_is_a_warning_and_the_command_still_works(stack, agent, project_name, clean_install_root):
    clean_install_root.mkdir(parents=True)
    (clean_install_root / "lib").write_text("not a folder\n")
    run = rm(agent, project_name)
    warnings = [line for line in run.stdout.splitlines() if line.startswith("Warning: could not install the agent")]
    assert len(warnings) == 1, str(run)
    assert not command(stack).exists()
