"""Caddy's HTTP and HTTPS ports held by another program: the agent stops
before it changes anything, naming the port and that program; caddy's own
hold on its ports (the test stack's caddy on its HTTP port, in every other
test) never stops a push."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import containers, images
from server_stack import OWNER_PAGE, write_web_app
from test_bootstrap import path_without_podman

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the agent runs as root")

LISTENER = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""


@contextmanager
def another_program_listening():
    """A python3 listening on a free loopback port: (port, its name and pid as the agent should say them)."""
    process = subprocess.Popen([sys.executable, "-c", LISTENER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        port = int(process.stdout.readline())
        name = Path(f"/proc/{process.pid}/comm").read_text(encoding="utf-8").strip()
        yield port, f"{name} (pid {process.pid})"
    finally:
        process.kill()
        process.wait(timeout=10)


def site_file(stack, project: str) -> Path:
    return stack.state_root / "proxy" / "sites" / f"{project}.caddy"


@pytest.mark.parametrize("protocol, setting", [("HTTP", "WRENLIFT_SERVER_HTTP_PORT"),
                                               ("HTTPS", "WRENLIFT_SERVER_HTTPS_PORT")])
def test_push_stops_naming_the_program_on_caddys_port(stack, agent, upload, project_name, tmp_path, protocol,
                                                      setting):
    # podman hidden and apt-get a recording stand-in: a push that got past
    # the check would install packages first.
    record = tmp_path / "apt-get.calls"
    path = path_without_podman(tmp_path / "bin", True, record)
    uploaded = upload(write_web_app(tmp_path / "app", "never served\n"))
    caddyfile_before = stack.caddyfile.read_bytes()
    with another_program_listening() as (port, holder):
        run = agent("push", "--project", uploaded, "--domain", f"{project_name}.localhost",
                    env={setting: str(port), "PATH": path})
        # The listener still holds the port: nothing was taken from it.
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    assert run.status != 0, str(run)
    errors = [line for line in run.stderr.splitlines() if line.startswith("Error: ")]
    assert len(errors) == 1, str(run)
    assert f"Port {port}, where caddy serves {protocol}, is in use by {holder}" in errors[0], str(run)
    assert not record.exists(), "packages were installed before the check:\n" + str(run)
    assert containers(stack, project_name) == [] and images(stack, project_name) == []
    assert not (stack.state_root / "projects" / project_name).exists()
    assert not site_file(stack, project_name).exists()
    assert stack.caddyfile.read_bytes() == caddyfile_before
    assert stack.fetch(f"{project_name}.localhost") == (200, OWNER_PAGE)


def test_rm_keeps_the_route_while_another_program_holds_caddys_port(stack, agent, upload, project_name, tmp_path):
    domain = f"{project_name}.localhost"
    # The stack's caddy, running as its own user, serves on the HTTP port the
    # agent checks: caddy's hold on its port lets the push through.
    assert stack.fetch(domain) == (200, OWNER_PAGE)
    pushed = agent("push", "--project", upload(write_web_app(tmp_path / "app", "still served\n")), "--domain",
                   domain)
    assert pushed.status == 0, str(pushed)
    with another_program_listening() as (port, holder):
        removed = agent("rm", "--project", project_name, "--domain", domain,
                        env={"WRENLIFT_SERVER_HTTPS_PORT": str(port)})
    assert removed.status != 0, str(removed)
    assert f"Port {port}, where caddy serves HTTPS, is in use by {holder}" in removed.stderr, \
        str(removed)
    assert site_file(stack, project_name).is_file()
    assert containers(stack, project_name, running_only=True) == [f"{project_name}-1"]
    assert stack.fetch(domain) == (200, "still served\n")
    # Once the port is free again, the same rm goes through.
    again = agent("rm", "--project", project_name, "--domain", domain)
    assert again.status == 0, str(again)
    assert stack.fetch(domain) == (200, OWNER_PAGE)
