"""The real agent on a server whose caddy runs as Debian runs it: from the
owner's Caddyfile, with caddy.service's own command lines, as the user
`caddy`. The agent's routes live through reloads, restarts and a simulated
reboot; the owner's sites and lines stay as they were; a site caddy refuses
never goes live; what is missing on the server is named before anything
changes."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import AGENT_TIMEOUT, AgentRun, containers
from helpers import pack_upload
from server_stack import OWNER_DOMAIN, OWNER_PAGE, OWNER_SITE_BODY, free_port, write_web_app

# Any name that no site of the owner's or of a project claims: the owner's
# default `:PORT` site answers it.
UNCLAIMED_HOST = "nobody-claims-this.localhost"
SERVE_TIMEOUT = 15.0


@pytest.fixture
def two_projects(project_name):
    names = [f"{project_name}-a", f"{project_name}-b"]
    yield names
    for name in names:
        shutil.rmtree(Path("/tmp") / name, ignore_errors=True)


def run_agent_masked(agent_bin: Path, stack, *args: str) -> AgentRun:
    """The agent under a creation mask that lets nobody else read what it makes."""
    done = subprocess.run([str(agent_bin), *args], env={**os.environ, **stack.env}, capture_output=True, text=True,
                          timeout=AGENT_TIMEOUT, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0o077))
    return AgentRun(list(args), done.returncode, done.stdout, done.stderr)


def wait_served(stack, pages: dict[str, tuple[int, str]]) -> None:
    """Every host answers its page, within SERVE_TIMEOUT (caddy may still be starting)."""
    deadline = time.monotonic() + SERVE_TIMEOUT
    seen: dict[str, object] = {}
    for _ in range(int(SERVE_TIMEOUT / 0.1) + 1):
        for host, page in pages.items():
            try:
                seen[host] = stack.fetch(host, timeout=2)
            except OSError as error:
                seen[host] = repr(error)
        if all(seen[host] == page for host, page in pages.items()) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert seen == pages, stack.caddy_output()[-3000:]


def owners_pages() -> dict[str, tuple[int, str]]:
    return {UNCLAIMED_HOST: (200, OWNER_PAGE), OWNER_DOMAIN: (200, OWNER_SITE_BODY)}


def assert_owners_lines_kept(stack) -> None:
    line = f"import {stack.state_root}/proxy/sites/*.caddy"
    lines = stack.caddyfile.read_text(encoding="utf-8").splitlines(keepends=True)
    assert [text for text in lines if text.strip() == line] == [line + "\n"]
    assert "".join(text for text in lines if text.strip() != line) == stack.owner_caddyfile_text
    backup = stack.caddyfile.with_name(stack.caddyfile.name + ".before-wrenlift")
    assert backup.read_text(encoding="utf-8") == stack.owner_caddyfile_text


def test_routes_and_the_owners_sites_live_through_reload_and_restart(stack, agent, agent_bin, two_projects,
                                                                      tmp_path):
    pages = {}
    for name in two_projects:
        page = f"{name} serves\n"
        uploaded = pack_upload(name, write_web_app(tmp_path / name, page))
        run = run_agent_masked(agent_bin, stack, "push", "--project", uploaded, "--domain", f"{name}.localhost")
        assert run.status == 0, str(run)
        pages[f"{name}.localhost"] = (200, page)
        assert_owners_lines_kept(stack)
    wait_served(stack, {**pages, **owners_pages()})

    # caddy's user reads them whatever the agent's creation mask was.
    proxy = stack.state_root / "proxy"
    for folder in (proxy, proxy / "sites"):
        assert folder.stat().st_mode & 0o777 == 0o755, folder
    for name in two_projects:
        assert (proxy / "sites" / f"{name}.caddy").stat().st_mode & 0o777 == 0o644

    reloaded = stack.reload_caddy()
    assert reloaded.returncode == 0, reloaded
    wait_served(stack, {**pages, **owners_pages()})
    stack.restart_caddy()
    wait_served(stack, {**pages, **owners_pages()})

    # A second release and a removal: the owner's lines still as they were.
    first = two_projects[0]
    uploaded = pack_upload(first, write_web_app(tmp_path / "again", "second release\n"))
    again = agent("push", "--project", uploaded, "--domain", f"{first}.localhost")
    assert again.status == 0, str(again)
    pages[f"{first}.localhost"] = (200, "second release\n")
    assert_owners_lines_kept(stack)
    for name in two_projects[1:]:
        removed = agent("rm", "--project", name, "--domain", f"{name}.localhost")
        assert removed.status == 0, str(removed)
        pages[f"{name}.localhost"] = (200, OWNER_PAGE)
        assert_owners_lines_kept(stack)
    stack.restart_caddy()
    wait_served(stack, {**pages, **owners_pages()})
    removed = agent("rm", "--project", first, "--domain", f"{first}.localhost")
    assert removed.status == 0, str(removed)
    assert_owners_lines_kept(stack)
    wait_served(stack, {f"{first}.localhost": (200, OWNER_PAGE), **owners_pages()})


def test_a_simulated_reboot_brings_back_the_live_release_only(stack, agent, upload, project_name, tmp_path):
    domain = f"{project_name}.localhost"
    for number in (1, 2):
        run = agent("push", "--project", upload(write_web_app(tmp_path / f"v{number}", f"v{number}\n")),
                    "--domain", domain)
        assert run.status == 0, str(run)
    policy = stack.podman("inspect", "--format", "{{.HostConfig.RestartPolicy.Name}}", f"{project_name}-2")
    assert policy.stdout.strip() == "always"

    # Everything goes down, then comes up as the units bring it up at boot.
    stack.podman("stop", "--all", "--time", "2")
    stack.stop_caddy()
    assert containers(stack, project_name, running_only=True) == []
    stack.start_caddy()
    stack.podman("start", "--all", "--filter", "restart-policy=always")

    assert containers(stack, project_name, running_only=True) == [f"{project_name}-2"]
    wait_served(stack, {domain: (200, "v2\n"), **owners_pages()})


def test_a_site_caddy_refuses_never_goes_live(stack, agent, upload, project_name, tmp_path):
    domain = f"{project_name}.localhost"
    first = agent("push", "--project", upload(write_web_app(tmp_path / "v1", "v1\n")), "--domain", domain)
    assert first.status == 0, str(first)
    sites = stack.state_root / "proxy" / "sites"
    site_before = (sites / f"{project_name}.caddy").read_bytes()

    # The owner's own file already serves that address.
    refused = agent("push", "--project", upload(write_web_app(tmp_path / "v2", "v2\n")), "--domain", OWNER_DOMAIN)
    assert refused.status == 1, str(refused)
    # Refused by the check, before anything reached caddy.
    assert "caddy refused the site: ambiguous site definition: http://owner.localhost" in refused.stderr, str(refused)

    assert sorted(path.name for path in sites.iterdir()) == [f"{project_name}.caddy"]
    assert (sites / f"{project_name}.caddy").read_bytes() == site_before
    staging = stack.state_root / "proxy" / "staging"
    assert not staging.exists() or list(staging.iterdir()) == []
    assert containers(stack, project_name) == [f"{project_name}-1"]
    assert_owners_lines_kept(stack)
    wait_served(stack, {domain: (200, "v1\n"), **owners_pages()})
    # What is on disk still starts.
    stack.restart_caddy()
    wait_served(stack, {domain: (200, "v1\n"), **owners_pages()})


@pytest.mark.parametrize("case", ["caddy not answering", "no folder for the Caddyfile", "neither tool installed",
                                  "rm with caddy not answering"])
def test_what_the_server_lacks_is_named_before_anything_changes(stack, agent, upload, project_name, tmp_path,
                                                                  case):
    uploaded = upload(write_web_app(tmp_path / "app", "x\n"))
    command = ["push", "--project", uploaded, "--domain", f"{project_name}.localhost"]
    if case == "neither tool installed":
        empty = tmp_path / "empty-bin"
        empty.mkdir()
        run = agent(*command, env={"PATH": str(empty)})
        assert run.status == 1, str(run)
        said = run.stdout.splitlines()
        assert "podman is not installed on this server: install the package podman (apt-get install podman)" in said
        assert "caddy is not installed on this server: install the package caddy (apt-get install caddy)" in said
        assert "lacks 2 things" in run.stderr, str(run)
    elif case == "no folder for the Caddyfile":
        run = agent(*command, env={"WRENLIFT_SERVER_CADDYFILE": str(tmp_path / "missing" / "Caddyfile")})
        assert run.status == 1, str(run)
        assert "install the package caddy (apt-get install caddy)" in run.stderr, str(run)
        assert not (tmp_path / "missing").exists()
    else:
        if case.startswith("rm"):
            command = ["rm", "--project", project_name, "--domain", f"{project_name}.localhost"]
        run = agent(*command, env={"WRENLIFT_SERVER_CADDY_ADMIN": f"127.0.0.1:{free_port()}"})
        assert run.status == 1, str(run)
        assert "does not answer on its admin address" in run.stderr, str(run)
        assert "systemctl enable --now caddy" in run.stderr, str(run)
    assert not (stack.state_root / "projects" / project_name).exists()
    assert Path(uploaded).exists()


STAND_IN_SYSTEMCTL = """#!/bin/sh
# systemctl of a server booted with systemd, where podman-restart.service is {state}.
case "$1" in
  is-system-running) echo running ;;
  is-enabled) echo {state}; [ {state} = enabled ] ;;
  *) exit 1 ;;
esac
"""


@pytest.mark.parametrize("state, warned", [("disabled", True), ("enabled", False)])
def test_a_push_says_when_containers_would_stay_down_after_a_reboot(stack, agent, upload, project_name, tmp_path,
                                                                    state, warned):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    systemctl = bin_dir / "systemctl"
    systemctl.write_text(STAND_IN_SYSTEMCTL.format(state=state), encoding="utf-8")
    systemctl.chmod(0o755)
    run = agent("push", "--project", upload(write_web_app(tmp_path / "app", "x\n")),
                env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert run.status == 0, str(run)
    warning = "enable it with: systemctl enable podman-restart.service"
    assert (warning in run.stdout) == warned, str(run)


GARBAGE_SITE = b"this is { not a site\n\x00\xff respond\n"


def assert_set_aside(sites: Path, name: str, run: AgentRun) -> None:
    """`name`'s site file left the import for a `.refused-` name, kept byte for byte, and the warning names both."""
    assert not (sites / f"{name}.caddy").exists()
    moved = sorted(sites.glob(f"{name}.caddy.refused-*"))
    assert len(moved) == 1, sorted(path.name for path in sites.iterdir())
    assert moved[0].read_bytes() == GARBAGE_SITE
    # caddy's complaint, of the file itself rather than of a copy it checked.
    assert f"Warning: caddy refuses {sites / name}.caddy ({sites / name}.caddy:2 - Syntax error" in run.stdout, str(run)
    assert f"it was moved to {moved[0]}" in run.stdout, str(run)


def test_a_damaged_site_of_another_project_is_set_aside_and_blocks_nobody(stack, agent, agent_bin, two_projects,
                                                                           tmp_path):
    served, other = two_projects
    sites = stack.state_root / "proxy" / "sites"
    page = f"{served} serves\n"
    run = agent("push", "--project", pack_upload(served, write_web_app(tmp_path / served, page)),
                "--domain", f"{served}.localhost")
    assert run.status == 0, str(run)
    owners_text = stack.caddyfile.read_text(encoding="utf-8")

    # A damaged file of a project that is not this push's.
    (sites / "damaged.caddy").write_bytes(GARBAGE_SITE)
    run = agent("push", "--project", pack_upload(other, write_web_app(tmp_path / other, "other\n")),
                "--domain", f"{other}.localhost")
    assert run.status == 0, str(run)
    assert_set_aside(sites, "damaged", run)
    pages = {f"{served}.localhost": (200, page), f"{other}.localhost": (200, "other\n"), **owners_pages()}
    wait_served(stack, pages)

    # An rm, whose route removal reloads caddy, is not blocked either.
    (sites / "broken.caddy").write_bytes(GARBAGE_SITE)
    removed = agent("rm", "--project", other, "--domain", f"{other}.localhost")
    assert removed.status == 0, str(removed)
    assert_set_aside(sites, "broken", removed)
    pages[f"{other}.localhost"] = (200, OWNER_PAGE)
    wait_served(stack, pages)

    # The owner's file as it was; what is on disk starts again.
    assert stack.caddyfile.read_text(encoding="utf-8") == owners_text
    assert_owners_lines_kept(stack)
    stack.restart_caddy()
    wait_served(stack, pages)
