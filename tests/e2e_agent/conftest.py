"""Fixtures for the end-to-end tests of the real agent, wrenlift-server.

- `stack`: one ServerStack (podman store, caddy, state root, base image)
  for the whole run, cleaned after each test so no test sees another's
  containers, images, routes or state.
- `agent`: runs the built agent on this machine with the stack's settings,
  as root, the way ssh would run it on a server.
- `upload`: packs a project directory into /tmp/{name}/{name}.tar.gz, as
  the local program uploads it, and removes that directory afterwards.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tarfile
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from server_stack import ServerStack  # noqa: E402

AGENT_TIMEOUT = 180.0


@dataclass
class AgentRun:
    args: list[str]
    status: int
    stdout: str
    stderr: str

    def __str__(self) -> str:
        return f"{self.args} ended with {self.status}\n--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}"


def built(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value or not os.access(value, os.X_OK):
        pytest.fail(f"{variable} must name the built program (ctest sets it)", pytrace=False)
    return Path(value)


@pytest.fixture(scope="session")
def agent_bin() -> Path:
    return built("WRENLIFT_SERVER_BIN")


@pytest.fixture(scope="session")
def session_stack():
    with ServerStack() as stack:
        yield stack


@pytest.fixture
def stack(session_stack):
    yield session_stack
    session_stack.podman("rm", "--all", "--force", "--time", "0", check=False)
    for image in session_stack.podman("images", "--format", "{{.Repository}}:{{.Tag}}").stdout.split():
        if image.startswith("localhost/wrenlift-") and "busybox" not in image:
            session_stack.podman("rmi", "--force", image, check=False)
    shutil.rmtree(session_stack.state_root / "projects", ignore_errors=True)
    sites = session_stack.state_root / "proxy" / "sites"
    if sites.exists():
        shutil.rmtree(sites)
        sites.mkdir()


def run_agent(agent_bin: Path, stack: ServerStack, *args: str, env: dict | None = None,
              timeout: float = AGENT_TIMEOUT) -> AgentRun:
    environment = {**os.environ, **stack.env, **(env or {})}
    done = subprocess.run([str(agent_bin), *args], env=environment, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return AgentRun(list(args), done.returncode, done.stdout, done.stderr)


@pytest.fixture
def agent(agent_bin, stack):
    def run(*args: str, env: dict | None = None, timeout: float = AGENT_TIMEOUT) -> AgentRun:
        return run_agent(agent_bin, stack, *args, env=env, timeout=timeout)
    return run


@pytest.fixture
def project_name() -> str:
    return f"wl-agent-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def upload(project_name, tmp_path):
    """upload(project_dir) -> the --project path: /tmp/{name}."""
    uploaded = Path("/tmp") / project_name

    def pack(project_dir: Path) -> str:
        uploaded.mkdir(exist_ok=True)
        with tarfile.open(uploaded / f"{project_name}.tar.gz", "w:gz") as tar:
            for path in sorted(project_dir.rglob("*")):
                tar.add(path, arcname=str(path.relative_to(project_dir)), recursive=False)
        return str(uploaded)

    yield pack
    shutil.rmtree(uploaded, ignore_errors=True)


def containers(stack: ServerStack, project: str, running_only: bool = False) -> list[str]:
    args = ["ps", "--format", "{{.Names}}", "--filter", f"label=wrenlift.project={project}"]
    if not running_only:
        args.insert(1, "--all")
    return stack.podman(*args).stdout.split()


def images(stack: ServerStack, project: str) -> list[str]:
    # --all: the build's intermediate images count too.
    return stack.podman("images", "--all", "--quiet", "--filter", f"label=wrenlift.project={project}").stdout.split()


def image_tags(stack: ServerStack, project: str) -> list[str]:
    """The tags of the project's images, "<none>" for an untagged one a build left behind."""
    return sorted(stack.podman("images", "--format", "{{.Tag}}", "--filter",
                               f"label=wrenlift.project={project}").stdout.split())
