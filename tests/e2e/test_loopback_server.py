"""scripts/loopback_server.py, followed the way the README tells a newcomer to:
paste the printed lines into a shell, answer `wrenlift configure` as told,
then push the example project with the configuration just saved."""

from __future__ import annotations

import json
import os
import shlex
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

SCRIPT = SOURCE_DIR / "scripts" / "loopback_server.py"
LAST_LINE = "Press Ctrl-C here to stop the server."


@pytest.fixture
def loopback_server(wrenlift_bin, test_agent_path):
    """The script's printed instructions, line by line, while it runs."""
    process = subprocess.Popen([sys.executable, str(SCRIPT), str(wrenlift_bin), str(test_agent_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    lines = []
    try:
        for line in process.stdout:
            lines.append(line.rstrip("\n"))
            if line.rstrip("\n") == LAST_LINE:
                break
        assert lines and lines[-1] == LAST_LINE, process.stderr.read()
        yield lines
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 0


def shell_lines(lines: list[str]) -> list[str]:
    """The lines to paste: everything before the first empty line."""
    return lines[:lines.index("")]


def test_newcomer_configures_and_pushes_against_the_loopback_server(loopback_server):
    setup = shell_lines(loopback_server)
    home = next(shlex.split(line)[1].split("=", 1)[1] for line in setup if line.startswith("export HOME="))
    # Each answer is the last word of its line, after the question.
    answers = [line.split()[-1] for line in loopback_server
               if line.startswith(("    Please enter", "    Do you want"))]
    push_line = next(line.strip() for line in loopback_server if line.strip().endswith("&& wrenlift push"))
    key_line = next(line for line in loopback_server if line.startswith("The key is found by itself: "))
    key = key_line.split(": ", 1)[1].split(" (", 1)[0]

    script = "\n".join([*setup,
                        f"printf '%s\\n' {' '.join(shlex.quote(a) for a in answers)} | wrenlift configure",
                        push_line])
    done = subprocess.run(["bash", "-e", "-c", script], capture_output=True, text=True, timeout=180,
                          env={**os.environ, "NO_COLOR": "1"})

    assert done.returncode == 0, done.stdout + done.stderr
    assert "✓ SSH connection test successful!" in done.stdout, done.stdout
    assert "demo agent: done" in done.stdout, done.stdout
    user = answers[1]
    assert (Path(home) / ".wrenlift" / "config.json").read_text(encoding="utf-8") == (
        f'{{\n  "ip": "127.0.0.1",\n  "user": {json.dumps(user)},\n  "ssh_key_path": {json.dumps(key)}\n}}')
