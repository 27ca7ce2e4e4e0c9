"""The Windows build, wrenlift.exe, run under Wine.

Wine's programs see this machine's files under Z:, so every path handed to
them is written as Z:\\... (`win_path`). Wine takes the profile directory
(%USERPROFILE%) from its prefix, whatever the environment says: the tests use
that profile, C:\\users\\<name> inside the prefix, and clear what they put there.
Stand-ins for ssh.exe, scp.exe and ssh-keyscan.exe, and for the timeout command
that Wine lacks, are copies of one recorder program, put first on Wine's
search path through WINEPATH.
"""

from __future__ import annotations

import getpass
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from dist_server import DistServer  # noqa: E402

RUN_TIMEOUT = 120


def _required(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.exit(f"{variable} is not set: run this suite through ctest in the Windows build", returncode=2)
    return Path(value)


def win_path(path: os.PathLike | str) -> str:
    """How a Windows program under Wine names a file of this machine."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


@dataclass
class Run:
    code: int
    out: bytes
    err: bytes

    @property
    def stdout(self) -> str:
        return self.out.decode("utf-8")

    @property
    def stderr(self) -> str:
        return self.err.decode("utf-8")

    def __str__(self) -> str:
        return f"exit {self.code}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


class Wine:
    def __init__(self, tmp: Path):
        self.wine = str(_required("WRENLIFT_WINE"))
        self.prefix = Path(os.environ["WINEPREFIX"])
        self.exe = _required("WRENLIFT_EXE")
        self.recorder = _required("WRENLIFT_ARG_RECORDER")
        self.archive_tool = _required("WRENLIFT_ARCHIVE_TOOL")
        self.profile = self.prefix / "drive_c" / "users" / getpass.getuser()
        self.stand_ins = tmp / "stand-ins"
        self.stand_ins.mkdir()
        for name in ("ssh", "scp", "ssh-keyscan", "timeout"):
            shutil.copy(self.recorder, self.stand_ins / f"{name}.exe")
        self.record = tmp / "record.jsonl"
        self.env = {**os.environ, "WINEPATH": win_path(self.stand_ins), "WRENLIFT_RECORD": win_path(self.record)}
        for name in ("WRENLIFT_IP", "WRENLIFT_USER", "WRENLIFT_SSH_KEY_PATH", "WRENLIFT_DEV", "NO_COLOR",
                     "CLICOLOR_FORCE", "WRENLIFT_RESTARTED_BY_UPDATE"):
            self.env.pop(name, None)

    def run(self, program: Path, *args: str, input: bytes | str = b"", env: dict | None = None,
            cwd: Path | None = None) -> Run:
        if isinstance(input, str):
            input = input.encode("utf-8")
        done = subprocess.run([self.wine, str(program), *args], input=input, capture_output=True,
                              env={**self.env, **(env or {})}, cwd=cwd, timeout=RUN_TIMEOUT)
        return Run(done.returncode, done.stdout, done.stderr)

    def recorded(self) -> list[dict]:
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def wine(tmp_path) -> Wine:
    w = Wine(tmp_path)
    for name in (".wrenlift", ".ssh"):
        shutil.rmtree(w.profile / name, ignore_errors=True)
    yield w
    for name in (".wrenlift", ".ssh"):
        shutil.rmtree(w.profile / name, ignore_errors=True)


@pytest.fixture
def dist():
    with DistServer() as server:
        yield server
