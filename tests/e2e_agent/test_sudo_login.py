"""A login user that is not root, as many hosting images have: with
passwordless sudo, `wrenlift push` and `rm` work end to end through the
loopback sshd, the agent re-running itself as root with the settings the
server gives it; without sudo rights the push stops with the agent's own
explanation and changes nothing.

The user and its sudoers drop-in are made for the test and removed
afterwards, whatever happens."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import uuid
from pathlib import Path

import pytest

from conftest import containers, images
from server_stack import OWNER_PAGE, write_web_app
from sandbox import Sandbox
from test_over_ssh import dist_tree_url  # noqa: F401 (a fixture)

SUDOERS_DIR = Path("/etc/sudoers.d")

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("useradd", "userdel", "sudo", "visudo")),
    reason="needs root, useradd and sudo to make a login user with sudo rights")


def run_checked(*argv: str) -> None:
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{argv} failed: {done.stderr}"


class LoginUser:
    """A system user with a home, a bash login and no password."""

    def __init__(self, name: str):
        self.name = name
        self.home = Path("/home") / name
        # sudo skips drop-ins whose names hold a dot: none here.
        self.drop_in = SUDOERS_DIR / f"wrenlift-test-{name}"

    def authorize(self, public_key: Path) -> None:
        ssh_dir = self.home / ".ssh"
        ssh_dir.mkdir(mode=0o700, exist_ok=True)
        keys = ssh_dir / "authorized_keys"
        keys.write_text(public_key.read_text(encoding="utf-8"), encoding="utf-8")
        keys.chmod(0o600)
        for path in (ssh_dir, keys):
            shutil.chown(path, user=self.name, group=self.name)

    def add_sudoers_drop_in(self, line: str, scratch: Path) -> None:
        """The drop-in an owner would write, checked by visudo before sudo reads it."""
        candidate = scratch / "sudoers-candidate"
        candidate.write_text(line + "\n", encoding="utf-8")
        candidate.chmod(0o440)
        run_checked("visudo", "-cf", str(candidate))
        shutil.copyfile(candidate, self.drop_in)
        self.drop_in.chmod(0o440)


@pytest.fixture
def login_user(request):
    """A login user whose shell is bash, or the one a test names (indirect parametrization)."""
    user = LoginUser(f"wl{uuid.uuid4().hex[:10]}")
    try:
        run_checked("useradd", "--create-home", "--shell", getattr(request, "param", "/bin/bash"), user.name)
        yield user
    finally:
        user.drop_in.unlink(missing_ok=True)
        subprocess.run(["userdel", "--force", "--remove", user.name], capture_output=True, timeout=60)
        shutil.rmtree(user.home, ignore_errors=True)


def test_push_and_rm_as_a_user_with_passwordless_sudo_and_refused_without(stack, dist_tree_url,  # noqa: F811
                                                                         login_user, project_name, tmp_path):
    wrenlift = os.environ["WRENLIFT_BIN"]
    domain = f"{project_name}.localhost"
    project = write_web_app(tmp_path / "project", "deployed through sudo\n")
    (project / "wrenlift.json").write_text(json.dumps({"domain": domain, "project": project_name}))
    home = tmp_path / "home"
    home.mkdir()
    caddyfile_before = stack.caddyfile.read_bytes()
    site = stack.state_root / "proxy" / "sites" / f"{project_name}.caddy"

    # The agent's settings (state root, podman store, caddy's ports and
    # admin API) come from the server's environment, as sshd sets it.
    with Sandbox(tmp_path / "sandbox", server_env=stack.env, shared_dirs=[stack.workdir],
                 user=login_user.name) as sandbox:
        login_user.authorize(Path(f"{sandbox.client_key}.pub"))
        env = sandbox.env(home, tmpdir=tmp_path, dist_url=dist_tree_url)

        def wrenlift_run(*args: str) -> subprocess.CompletedProcess:
            return subprocess.run([wrenlift, *args], cwd=project, env=env, capture_output=True, text=True,
                                  timeout=300, stdin=subprocess.DEVNULL)

        whoami = sandbox.ssh_run(None, "id -un")
        assert whoami.returncode == 0 and whoami.stdout.strip() == login_user.name, whoami

        refused = wrenlift_run("push")
        assert refused.returncode != 0, refused
        output = refused.stdout + refused.stderr
        assert "wrenlift-server must run as root" in output, output
        # The line the agent proposes is the one that works: the test adds exactly it.
        proposed = re.search(r'give (\S+) passwordless sudo \(the line "([^"]+)" in a file under /etc/sudoers\.d\)',
                             output)
        assert proposed and proposed.group(1) == login_user.name, output
        assert not (stack.state_root / "projects" / project_name).exists()
        assert containers(stack, project_name) == [] and images(stack, project_name) == []
        assert not site.exists()
        assert stack.caddyfile.read_bytes() == caddyfile_before
        assert stack.fetch(domain) == (200, OWNER_PAGE)

        login_user.add_sudoers_drop_in(proposed.group(2), tmp_path)
        pushed = wrenlift_run("push")
        assert pushed.returncode == 0, pushed
        assert f"Release 1 of {project_name} is live" in pushed.stdout, pushed.stdout
        assert stack.fetch(domain) == (200, "deployed through sudo\n")
        # Made as root in the stack's own store and state root: the re-run
        # under sudo had the settings.
        # podman asked on the server: a running container's network
        # namespace is mounted in the server's mount namespace only.
        running = sandbox.files.run(["podman", "--root", str(stack.podman_root), "--runroot",
                                     str(stack.podman_runroot), "ps", "--format", "{{.Names}}", "--filter",
                                     f"label=wrenlift.project={project_name}"])
        assert running.stdout.decode().split() == [f"{project_name}-1"]
        releases = stack.state_root / "projects" / project_name / "releases"
        assert releases.stat().st_uid == 0 and (releases / "1" / "Dockerfile").is_file()

        removed = wrenlift_run("rm", "--project", project_name, "--domain", domain)
        assert removed.returncode == 0, removed
        assert containers(stack, project_name) == [] and images(stack, project_name) == []
        assert not site.exists()
        assert not sandbox.files.exists(f"/tmp/{project_name}")
        assert stack.fetch(domain) == (200, OWNER_PAGE)
