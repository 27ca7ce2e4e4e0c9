"""Configuration files that are not regular files: a FIFO would block the
read for ever, a link to /dev/zero would fill the memory. Each is treated
like an unreadable file of its kind, at once and in little memory."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

from e2e_helpers import known_hosts_added

MAX_RSS_KIB = 64 * 1024
MISSING_CONFIGURATION = ('Error: "No configuration found or missing environment variables (WRENLIFT_IP, '
                         'WRENLIFT_USER). Run \'wrenlift configure\' first or set environment variables."\n')


def make_non_regular(path: Path, kind: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
@pytest.mark.parametrize("which", ["wrenlift.json", "config.json", "known_hosts"])
def test_non_regular_configuration_file(wrenlift, workspace, sandbox, which, kind):
    (workspace.project_dir / "index.html").write_text("hi")
    path = {
        "wrenlift.json": workspace.project_dir / "wrenlift.json",
        "config.json": workspace.home / ".wrenlift" / "config.json",
        "known_hosts": workspace.home / ".ssh" / "known_hosts",
    }[which]
    make_non_regular(path, kind)

    run = wrenlift("push", timeout=30, measure_memory=True)

    assert run.status == 1, run
    assert run.peak_rss_kib < MAX_RSS_KIB, run.peak_rss_kib
    announcement = f"Deploying container {workspace.name} (no domain)\n"
    programs = [call["program"] for call in sandbox.calls()]
    if which == "wrenlift.json":
        # Ignored: the project is named after its directory, and the command
        # goes on until the archive meets the same file, which it cannot pack.
        assert run.stdout == announcement + known_hosts_added()
        assert re.fullmatch(r"Error: [^\n]+\n", run.stderr), run
        assert programs == ["ssh-keyscan", "ssh"]
    elif which == "config.json":
        assert run.stdout == ""
        assert run.stderr == MISSING_CONFIGURATION
        assert programs == []
    else:
        assert run.stdout == announcement
        assert run.stderr == f'Error: "{path} is not a regular file"\n'
        assert programs == ["ssh-keyscan"]
