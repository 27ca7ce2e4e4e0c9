"""Shared steps of the agent's end-to-end tests that need more than one
project, or an agent stopped half way."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tarfile
import threading
import time
from pathlib import Path

from server_stack import ServerStack


def pack_upload(name: str, project_dir: Path) -> str:
    """Packs `project_dir` as the local program uploads it, for project `name`: the --project path."""
    uploaded = Path("/tmp") / name
    uploaded.mkdir(exist_ok=True)
    with tarfile.open(uploaded / f"{name}.tar.gz", "w:gz") as tar:
        for path in sorted(project_dir.rglob("*")):
            tar.add(path, arcname=str(path.relative_to(project_dir)), recursive=False)
    return str(uploaded)


def remove_upload(name: str) -> None:
    shutil.rmtree(Path("/tmp") / name, ignore_errors=True)


def push_killed_after(agent_bin: Path, stack: ServerStack, line: str, *args: str, env: dict | None = None,
                      delay: float = 0.0, timeout: float = 180.0) -> str:
    """Starts the agent with `args` and kills it (SIGKILL, as a lost machine or an OOM kill would) once it
    has printed a line containing `line`, `delay` seconds later. Returns what it printed."""
    process = subprocess.Popen([str(agent_bin), *args], env={**os.environ, **stack.env, **(env or {})},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    printed: list[str] = []
    seen = threading.Event()

    def read() -> None:
        for text in process.stdout:
            printed.append(text)
            if line in text:
                seen.set()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        if not seen.wait(timeout):
            raise AssertionError(f"the agent never printed {line!r}:\n{''.join(printed)}")
        time.sleep(delay)
        assert process.poll() is None, f"the agent ended before it was killed:\n{''.join(printed)}"
        process.send_signal(signal.SIGKILL)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        reader.join(timeout=30)
    return "".join(printed)


def site_file(stack: ServerStack, project: str) -> Path:
    return stack.state_root / "proxy" / "sites" / f"{project}.caddy"


def live_record(stack: ServerStack, project: str) -> Path:
    return stack.state_root / "projects" / project / "live"


def release_dirs(stack: ServerStack, project: str) -> list[str]:
    releases = stack.state_root / "projects" / project / "releases"
    return sorted((p.name for p in releases.iterdir()), key=int) if releases.exists() else []


def host_port(stack: ServerStack, container: str, container_port: int = 8080) -> int:
    return int(stack.podman("port", container, f"{container_port}/tcp").stdout.strip().rsplit(":", 1)[1])
