"""A server that lacks a package the agent runs: as root on a Debian server
the agent installs exactly the missing packages, without a question, before
anything else; elsewhere it stops with the command that would install them.

apt-get is a recording stand-in here, and podman is hidden from the agent's
PATH: nothing is installed on this machine."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from server_stack import write_web_app

# What the agent finds on its PATH besides the stand-in: everything it looks
# for except podman.
VISIBLE = ("caddy", "slirp4netns", "catatonit", "iptables", "curl")
STAND_IN = """#!/usr/bin/python3
import json, os, sys
with open({record!r}, "a") as record:
    record.write(json.dumps({{"args": sys.argv[1:], "frontend": os.environ.get("DEBIAN_FRONTEND")}}) + "\\n")
print("Reading package lists... Done")
"""

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the agent installs packages only as root")


def path_without_podman(directory: Path, with_apt_get: bool, record: Path) -> str:
    directory.mkdir()
    for program in VISIBLE:
        found = shutil.which(program)
        if found:
            (directory / program).symlink_to(found)
    if with_apt_get:
        stand_in = directory / "apt-get"
        stand_in.write_text(STAND_IN.format(record=str(record)), encoding="utf-8")
        stand_in.chmod(0o755)
    return str(directory)


@pytest.mark.parametrize("with_apt_get", [True, False], ids=["debian", "no-apt-get"])
def test_missing_podman_is_installed_or_named_with_the_command(stack, agent, upload, project_name, tmp_path,
                                                               with_apt_get):
    record = tmp_path / "apt-get.calls"
    path = path_without_podman(tmp_path / "bin", with_apt_get, record)
    uploaded = upload(write_web_app(tmp_path / "app", "hello\n"))
    run = agent("push", "--project", uploaded, "--domain", f"{project_name}.localhost", env={"PATH": path})
    command = "apt-get install -y --no-install-recommends podman"
    calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    if with_apt_get:
        assert calls == [{"args": ["install", "-y", "--no-install-recommends", "podman"],
                          "frontend": "noninteractive"}], str(run)
        lines = run.stdout.splitlines()
        announced = [i for i, line in enumerate(lines) if "podman" in line and command in line]
        assert announced, str(run)
        # Named first, then apt-get's own output as it comes.
        assert lines[announced[0] + 1] == "  Reading package lists... Done", str(run)
        # The stand-in installed nothing: the check that follows still finds podman missing.
        assert run.status != 0 and "podman is not installed" in run.stderr, str(run)
    else:
        assert calls == []
        assert run.status != 0 and "podman is not installed" in run.stderr, str(run)
        named = [line for line in run.stdout.splitlines() if command in line]
        assert len(named) == 1 and "no apt-get" in named[0] and "podman" in named[0], str(run)
    # Nothing was built or recorded for the project.
    assert not (stack.state_root / "projects" / project_name / "releases").exists() or \
        not any((stack.state_root / "projects" / project_name / "releases").iterdir())


def test_aardvark_dns_that_netavark_came_without_is_installed(stack, agent_bin, upload, project_name, tmp_path):
    """netavark only recommends aardvark-dns: a server whose netavark was installed without
    recommends has no container DNS, and so no database by name. Here aardvark-dns is hidden
    behind the null device in a mount namespace of the agent's own."""
    helper = next((p for p in ("/usr/lib/podman/aardvark-dns", "/usr/libexec/podman/aardvark-dns")
                   if os.path.isfile(p)), None)
    if helper is None or not shutil.which("unshare"):
        pytest.skip("needs aardvark-dns installed and unshare")
    record = tmp_path / "apt-get.calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_in = bin_dir / "apt-get"
    stand_in.write_text(STAND_IN.format(record=str(record)), encoding="utf-8")
    stand_in.chmod(0o755)
    # A build that fails at once ends the push right after the packages, so
    # nothing keeps running in the namespace.
    app = tmp_path / "app"
    app.mkdir()
    (app / "Dockerfile").write_text("FROM localhost/wrenlift-no-such-image:latest\n", encoding="utf-8")
    uploaded = upload(app)
    hide_and_run = 'mount --bind /dev/null "$1" && shift && exec "$@"'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", hide_and_run, "sh",
                           helper, str(agent_bin), "push", "--project", uploaded],
                          env={**os.environ, **stack.env, "PATH": f"{bin_dir}:{os.environ['PATH']}"},
                          capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
    calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    assert calls == [{"args": ["install", "-y", "--no-install-recommends", "aardvark-dns"],
                      "frontend": "noninteractive"}], f"{done.stdout}\n{done.stderr}"
