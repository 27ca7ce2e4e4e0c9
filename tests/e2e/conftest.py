"""Fixtures for the end-to-end tests.

- `sandbox`: one sshd for the whole run (see sandbox.py), with a /tmp of
  its own; `sandbox.files` reads and writes the server's paths.
- `workspace`: per test, a fresh HOME (empty known_hosts), a TMPDIR, and an
  empty project directory with a unique name, all in the run's directory,
  which the server sees too (a file a test hands the agent); the calls log
  and the agent's record start empty; the server paths named after the
  project are removed afterwards.
- `dist`: the distribution service, per test answering only /api/latest
  with our own version; `agent_download` also serves the test agent.
- `agent`: what the test agent prints and how it ends; its records.
- `wrenlift`: runs the built program in the workspace with the sandbox
  environment and returns a `Run` (with the peak memory); `wrenlift.start`
  returns the run in progress, to signal it.
"""

from __future__ import annotations

import os
import platform
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Mapping

import pytest

from dist_server import DistServer
from sandbox import AgentControl, Sandbox

SOURCE_DIR = Path(__file__).resolve().parents[2]
# A server path: read it through sandbox.files.
AGENT_INSTALL_PATH = Path("/tmp/wrenlift-server")
RUN_TIMEOUT = 120.0


def _built_program(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set: it must name the built program (ctest sets it)", pytrace=False)
    path = Path(value)
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(f"{variable}={value} is not an executable file; build it first", pytrace=False)
    return path


def project_version() -> str:
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*wrenlift\s+VERSION\s+([0-9.]+)", text)
    assert match, "no version in CMakeLists.txt"
    return match.group(1)


def server_arch() -> str:
    """The download name of this machine's processor, which is the server's."""
    machine = platform.machine()
    return {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)


@dataclass
class Run:
    args: list[str]
    status: int  # negative: ended by that signal
    stdout_bytes: bytes
    stderr_bytes: bytes
    # The program's peak resident memory (or a child's, if larger), only for
    # a run started with measure_memory=True.
    peak_rss_kib: int | None = None

    @property
    def stdout(self) -> str:
        return self.stdout_bytes.decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        return self.stderr_bytes.decode("utf-8", "replace")

    def __str__(self) -> str:
        return (f"{self.args} ended with {self.status}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


@dataclass
class Workspace:
    root: Path
    home: Path
    tmpdir: Path
    project_dir: Path
    # Server paths, removed on the server after the test.
    server_paths: list[Path] = field(default_factory=list)

    @property
    def name(self) -> str:
        """The project name that the project directory's name yields."""
        return self.project_dir.name

    def remove_on_server(self, path: str | os.PathLike) -> Path:
        self.server_paths.append(Path(path))
        return Path(path)


@pytest.fixture(scope="session")
def run_dir():
    """The run's own directory: the sandbox's and every workspace's."""
    path = Path(tempfile.mkdtemp(prefix="wrenlift-e2e-run-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def sandbox(run_dir):
    # Whatever a run installs in the server's /tmp goes with the sandbox.
    with Sandbox(run_dir / "sandbox", shared_dirs=[run_dir]) as sb:
        yield sb


@pytest.fixture(scope="session")
def test_agent_path() -> Path:
    return _built_program("WRENLIFT_TEST_AGENT")


@pytest.fixture(scope="session")
def wrenlift_bin() -> Path:
    return _built_program("WRENLIFT_BIN")


@pytest.fixture(scope="session")
def dist_service():
    with DistServer() as service:
        yield service


@pytest.fixture
def dist(dist_service) -> DistServer:
    dist_service.reset()
    dist_service.route("/api/latest", project_version() + "\n", headers={"Content-Type": "text/plain"})
    return dist_service


@pytest.fixture
def agent_download(dist, test_agent_path) -> list[str]:
    """Serves the test agent at the versioned and the unversioned download path; returns both paths."""
    body = test_agent_path.read_bytes()
    paths = [f"/api/download/server/linux-{server_arch()}/{project_version()}",
             f"/api/download/server/linux-{server_arch()}"]
    for path in paths:
        dist.route(path, body)
    return paths


@pytest.fixture
def agent(sandbox) -> AgentControl:
    sandbox.agent.reset()
    return sandbox.agent


@pytest.fixture
def workspace(sandbox, agent, run_dir):
    root = Path(tempfile.mkdtemp(prefix="wrenlift-e2e-", dir=run_dir))
    ws = Workspace(root=root, home=root / "home", tmpdir=root / "tmp",
                   project_dir=root / f"wl-e2e-{uuid.uuid4().hex[:10]}")
    for directory in (ws.home, ws.tmpdir, ws.project_dir):
        directory.mkdir()
    ws.remove_on_server(Path("/tmp") / ws.name)
    ws.remove_on_server(Path("/tmp") / f"wrenlift-{ws.name}.log")
    sandbox.clear_calls()
    yield ws
    for path in ws.server_paths:
        sandbox.files.remove(path)
    shutil.rmtree(root, ignore_errors=True)


class Started:
    """A wrenlift run in progress: `pid`, then `finish()` for its `Run`.

    The program runs in a session of its own, so that a timeout also stops
    the clients it started, which would otherwise hold the pipes open, and
    so that a test can signal its whole process group. Standard output goes
    to `on_stdout` when given (for output too large to keep), else it is
    kept for the Run.
    """

    def __init__(self, argv: list[str], cwd: str | os.PathLike, env: Mapping[str, str], input: bytes,
                 on_stdout: Callable[[bytes], None] | None = None, memory_report: Path | None = None):
        self.args = argv[1:]
        self._memory_report = memory_report
        if memory_report is not None:
            # The peak that wait4 reports for a child of this process also
            # counts the pages it shared with pytest until it started the
            # program; GNU time forks the program from a small process of
            # its own. The pid is then time's: a signal sent to it does not reach
            # the program.
            argv = ["/usr/bin/time", "-f", "%M", "-o", str(memory_report), *argv]
        self._stdout = bytearray()
        self._stderr = bytearray()
        self._ended: tuple[int, object] | None = None
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.pid = self.process.pid
        self._readers = [
            threading.Thread(target=self._pump, args=(self.process.stdout, on_stdout or self._stdout.extend)),
            threading.Thread(target=self._pump, args=(self.process.stderr, self._stderr.extend)),
            threading.Thread(target=self._feed, args=(input,)),
        ]
        # wait4 rather than Popen's wait: it also reports the peak memory.
        self._waiter = threading.Thread(target=self._wait)
        for thread in [*self._readers, self._waiter]:
            thread.daemon = True
            thread.start()

    @staticmethod
    def _pump(stream, sink) -> None:
        with stream:
            while chunk := stream.read1(1 << 16):
                sink(chunk)

    def _feed(self, data: bytes) -> None:
        try:
            self.process.stdin.write(data)
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def _wait(self) -> None:
        _, status, usage = os.wait4(self.pid, 0)
        self._ended = (status, usage)

    def _measured_peak(self) -> int | None:
        if self._memory_report is None:
            return None
        # The last line is the figure; one before it tells a non-zero status.
        # Nothing is written when time itself was killed (a run that timed out).
        words = self._memory_report.read_text().split() if self._memory_report.exists() else []
        return int(words[-1]) if words else None

    def _kill_session(self) -> None:
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def finish(self, timeout: float = RUN_TIMEOUT) -> Run:
        deadline = time.monotonic() + timeout
        self._waiter.join(timeout)
        timed_out = self._waiter.is_alive()
        if timed_out:
            self._kill_session()
            self._waiter.join()
        for reader in self._readers:
            reader.join(max(deadline - time.monotonic(), 1.0))
            if reader.is_alive():
                # Something the program left behind holds its pipes open.
                timed_out = True
                self._kill_session()
                reader.join()
        status, usage = self._ended
        self.process.returncode = os.waitstatus_to_exitcode(status)
        run = Run(list(self.args), self.process.returncode, bytes(self._stdout), bytes(self._stderr),
                  peak_rss_kib=self._measured_peak())
        if timed_out:
            pytest.fail(f"wrenlift did not finish within {timeout:.0f} s: {run}", pytrace=False)
        return run


class WrenliftRunner:
    """Runs the built program in the workspace with the sandbox environment."""

    def __init__(self, wrenlift_bin: Path, sandbox: Sandbox, workspace: Workspace, dist: DistServer):
        self._bin = wrenlift_bin
        self._sandbox = sandbox
        self._workspace = workspace
        self._dist = dist

    def start(self, *args: str, cwd: str | os.PathLike | None = None, input: bytes | str = b"",
              env: Mapping[str, str | None] | None = None,
              on_stdout: Callable[[bytes], None] | None = None, measure_memory: bool = False) -> Started:
        environment = self._sandbox.env(self._workspace.home, tmpdir=self._workspace.tmpdir, dist_url=self._dist.url,
                                        extra=env)
        if isinstance(input, str):
            input = input.encode("utf-8")
        report = None
        if measure_memory:
            report = Path(tempfile.mkdtemp(prefix="peak-", dir=self._workspace.root)) / "peak"
        return Started([str(self._bin), *args], cwd or self._workspace.project_dir, environment, input,
                       on_stdout, report)

    def __call__(self, *args: str, timeout: float = RUN_TIMEOUT, **kwargs) -> Run:
        """run(*args, cwd=project dir, input="", timeout, env overrides) -> Run."""
        return self.start(*args, **kwargs).finish(timeout)


@pytest.fixture
def wrenlift(wrenlift_bin, sandbox, workspace, dist) -> WrenliftRunner:
    """wrenlift(*args, cwd=project dir, input="", timeout, env overrides) -> Run;
    wrenlift.start(...) -> Started, for a run to act on while it goes."""
    return WrenliftRunner(wrenlift_bin, sandbox, workspace, dist)
