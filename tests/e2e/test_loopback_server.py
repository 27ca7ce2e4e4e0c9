"""scripts/loopback_server.py, followed the way the README tells a newcomer to:
paste the printed lines into a shell, answer `wrenlift configure` as told,
push the example project with the configuration just saved, and fetch the
deployed page with the printed curl line. Stopping the server removes all
it started."""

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
LAST_LINE = "Press Ctrl-C here to stop the server and remove everything it started."


def dist_tree() -> str:
    tree = os.environ.get("WRENLIFT_DIST_TREE")
    if not tree or not (Path(tree) / "api" / "latest").is_file():
        pytest.fail("WRENLIFT_DIST_TREE must name the built distribution tree (ctest sets it)", pytrace=False)
    return tree


def processes_using(path: str) -> list[str]:
    """The processes whose command line names `path`: the server's sshd, caddy and containers."""
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            words = cmdline.read_bytes().split(b"\0")
        except OSError:
            continue
        if any(path.encode() in word for word in words):
            found.append(b" ".join(words).decode(errors="replace"))
    return found


@pytest.fixture
def loopback_server(wrenlift_bin):
    """The script's printed instructions, line by line, while it runs; then what it left behind."""
    process = subprocess.Popen([sys.executable, str(SCRIPT), str(wrenlift_bin), dist_tree()],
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
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 0, process.stderr.read()
    # Its whole directory is gone, and nothing it started still runs.
    home = next(line for line in lines if line.startswith("export HOME="))
    scratch = str(Path(shlex.split(home)[1].split("=", 1)[1]).parent)
    assert not Path(scratch).exists()
    assert processes_using(scratch) == []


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
    curl_line = next(line.strip() for line in loopback_server if line.strip().startswith("curl "))
    key_line = next(line for line in loopback_server if line.startswith("The key is found by itself: "))
    key = key_line.split(": ", 1)[1].split(" (", 1)[0]

    script = "\n".join([*setup,
                        f"printf '%s\\n' {' '.join(shlex.quote(a) for a in answers)} | wrenlift configure",
                        push_line, curl_line])
    done = subprocess.run(["bash", "-e", "-c", script], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "NO_COLOR": "1"})

    assert done.returncode == 0, done.stdout + done.stderr
    assert "✓ SSH connection test successful!" in done.stdout, done.stdout
    # The real agent deployed the example, and caddy serves its page.
    assert "Release 1 of hello is live" in done.stdout, done.stdout
    page = (SOURCE_DIR / "examples" / "hello" / "public" / "index.html").read_text(encoding="utf-8")
    assert done.stdout.endswith(page), done.stdout
    user = answers[1]
    assert (Path(home) / ".wrenlift" / "config.json").read_text(encoding="utf-8") == (
        f'{{\n  "ip": "127.0.0.1",\n  "user": {json.dumps(user)},\n  "ssh_key_path": {json.dumps(key)}\n}}')
