"""Small helpers shared by the end-to-end tests that push to and remove from the sandbox."""

from __future__ import annotations

import json
import os
import platform
import time
from pathlib import Path

from conftest import project_version, server_arch
from sandbox import shell_word

AGENT = "/tmp/wrenlift-server"
KEY_TYPES = "rsa,ecdsa,ed25519"
# What every ssh and scp run is given first, so that a server that stops
# answering ends it.
LIVENESS = ["-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"]
FIXED_OPTIONS = ["-o", "ConnectTimeout=30", *LIVENESS]
COLOUR_ENV = {"NO_COLOR": None, "CLICOLOR_FORCE": "1"}

# Set by the build with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZED = os.environ.get("WRENLIFT_SANITIZED") == "1"

BLUE, YELLOW, GREEN, CYAN, BRIGHT_CYAN, RED = "34", "33", "32", "36", "96", "31"


def paint(code: str, text: str, colour: bool) -> str:
    return f"\x1b[{code}m{text}\x1b[0m" if colour else text


def known_hosts_added(ip: str = "127.0.0.1") -> str:
    return f"✅ Added {ip} to known hosts\n"


def arch_line() -> str:
    return f"🔍 Detected server architecture: {platform.machine()}\n"


def download_paths() -> tuple[str, str]:
    """The versioned and the unversioned address of the agent on the distribution service."""
    unversioned = f"/api/download/server/linux-{server_arch()}"
    return f"{unversioned}/{project_version()}", unversioned


FETCH = "curl -fsSL --connect-timeout 30 --speed-limit 1 --speed-time 30"


def download_command(dist_url: str) -> str:
    versioned, unversioned = download_paths()
    return download_command_for(dist_url + versioned, dist_url + unversioned)


def download_command_for(versioned_url: str, unversioned_url: str) -> str:
    """The server-side command that fetches the agent into a temporary file and then moves it in place."""
    return (f't=$(mktemp {AGENT}.XXXXXX) && {{ {FETCH} {versioned_url} -o "$t" || '
            f'{FETCH} {unversioned_url} -o "$t"; }} && chmod +x "$t" && mv -f "$t" {AGENT} || '
            '{ rm -f "$t"; exit 1; }')


def download_requests(dist) -> list[str]:
    return [path for path in dist.requests if path.startswith("/api/download/")]


def rm_command(project: str, domain: str) -> str:
    """The remote command of a removal's agent run: exec, so that the login shell does not linger."""
    return f"exec {AGENT} rm --project {shell_word(project)} --domain {shell_word(domain)}"


def rm_stdout(sandbox, project: str, agent_lines: list[str], *, colour: bool = False,
              host_keys: str = known_hosts_added(), provisioning: str | None = None,
              success: bool = True) -> str:
    """What a removal prints on standard output, from the announcement to the closing line."""
    return (f"Removing deployment for project: {paint(BRIGHT_CYAN, project, colour)}\n"
            + host_keys
            + (arch_line() if provisioning is None else provisioning)
            + streamed_agent_run("🗑️", "removal", sandbox.target, agent_lines, success=success, colour=colour))


def streamed_agent_run(emoji: str, action: str, target: str, agent_lines: list[str], *, success: bool,
                       colour: bool) -> str:
    """The streamed part of a foreground push or a removal, from "Starting" to the closing line."""
    text = (f"{paint(BLUE, emoji, colour)} Starting server-side {action}...\n"
            + f"{paint(YELLOW, '📡', colour)} Streaming output from {target}:\n"
            + "\n"
            + "".join(f"  {line}\n" for line in agent_lines))
    if success:
        text += f"\n{paint(GREEN, '✅', colour)} Server {action} completed successfully!\n"
    return text


def write_project(root: Path, files: dict[str, str]) -> None:
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content, encoding="utf-8")


def write_project_config(project_dir: Path, settings: dict) -> None:
    (project_dir / "wrenlift.json").write_text(json.dumps(settings), encoding="utf-8")


def remote_commands(sandbox) -> list[str]:
    """The remote command of every recorded ssh call, oldest first."""
    return [call["argv"][-1] for call in sandbox.calls("ssh")]


def wait_for_server_text(sandbox, path: str, expected: str, timeout: float = 30.0) -> str:
    """The server file's text once it equals `expected`, or whatever it holds when the time is up."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        text = sandbox.files.read_text(path) if sandbox.files.is_file(path) else ""
        if text == expected:
            break
        time.sleep(0.1)
    return text


def scp_in_front(workspace, sandbox, script: str) -> str:
    """A PATH whose `scp` is `script`, placed before the sandbox's own wrappers."""
    front = workspace.root / "scp-in-front"
    front.mkdir()
    scp = front / "scp"
    scp.write_text(script)
    scp.chmod(0o755)
    return os.pathsep.join([str(front), str(sandbox.bin_dir), os.environ.get("PATH", os.defpath)])
