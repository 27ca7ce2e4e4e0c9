"""The self-update: the check that `push`, `rm` and `configure` begin with,
and the `update` command that replaces the running executable.

Each test runs a copy of the built program from a directory of its own
against the loopback distribution service. The "new" program it downloads is
a stand-in compiled here, which records its arguments, its working directory
and the restart marker, and ends with 0.
"""

from __future__ import annotations

import os
import platform
import re
import shutil
import socket
import signal
import stat
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import Run, project_version

TARGET = {"x86_64": "linux-amd64", "aarch64": "linux-arm64"}[platform.machine()]
DOWNLOAD = f"/api/download/{TARGET}"
RESTART_MARKER = "WRENLIFT_RESTARTED_BY_UPDATE"
NO_CONFIG = ("Error: \"No configuration found or missing environment variables (WRENLIFT_IP, WRENLIFT_USER). "
             "Run 'wrenlift configure' first or set environment variables.\"\n")

STAND_IN_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void field(FILE* out, const char* text) {
    fputs(text, out);
    fputc(0, out);
}

int main(int argc, char** argv) {
    const char* record = getenv("STAND_IN_RECORD");
    if (record == NULL) return 3;
    FILE* out = fopen(record, "wb");
    if (out == NULL) return 4;
    for (int i = 0; i < argc; ++i) field(out, argv[i]);
    char cwd[4096];
    field(out, "--cwd--");
    field(out, getcwd(cwd, sizeof cwd) ? cwd : "(unknown)");
    const char* marker = getenv("WRENLIFT_RESTARTED_BY_UPDATE");
    field(out, "--marker--");
    field(out, marker ? marker : "(unset)");
    return fclose(out) == 0 ? 0 : 5;
}
"""


@pytest.fixture(scope="session")
def stand_ins(tmp_path_factory) -> dict[str, bytes]:
    """The stand-in program, and one whose loader does not exist, so that it cannot be started."""
    build = tmp_path_factory.mktemp("stand-in")
    source = build / "stand_in.c"
    source.write_text(STAND_IN_SOURCE, encoding="utf-8")
    flags = {"good": [], "unstartable": ["-Wl,--dynamic-linker=/nonexistent/wrenlift-test-loader.so"]}
    programs = {}
    for name, extra in flags.items():
        output = build / name
        subprocess.run(["gcc", "-O1", "-o", str(output), str(source), *extra], check=True, timeout=120)
        programs[name] = output.read_bytes()
    return programs


@dataclass
class Install:
    """A copy of the built program in a directory of its own."""
    exe: Path
    original: bytes
    record: Path

    def beside(self, suffix: str) -> Path:
        return Path(str(self.exe) + suffix)

    def names(self) -> set[str]:
        return {path.name for path in self.exe.parent.iterdir()}

    def stand_in_record(self) -> tuple[list[str], str, str]:
        """argv, working directory and restart marker of the started stand-in."""
        fields = self.record.read_bytes().decode("utf-8").split("\0")
        cwd_at = fields.index("--cwd--")
        return fields[:cwd_at], fields[cwd_at + 1], fields[cwd_at + 3]


def make_install(root: Path, directory: str, wrenlift_bin: Path) -> Install:
    folder = root / directory
    folder.mkdir()
    exe = folder / "wrenlift"
    shutil.copy2(wrenlift_bin, exe)
    return Install(exe=exe, original=exe.read_bytes(), record=root / "stand-in-record")


@pytest.fixture
def install(tmp_path, wrenlift_bin) -> Install:
    return make_install(tmp_path, "bin", wrenlift_bin)


@pytest.fixture(params=["bin", "it's a \"bin\" dir"], ids=["plain path", "space and quotes"])
def any_install(request, tmp_path, wrenlift_bin) -> Install:
    return make_install(tmp_path, request.param, wrenlift_bin)


@pytest.fixture
def run(tmp_path, dist):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work dir"
    work.mkdir()

    def run(install: Install, *args: str, input: bytes | str = b"", env: dict[str, str | None] | None = None,
            timeout: float = 90.0) -> Run:
        environment = {"PATH": os.environ.get("PATH", os.defpath), "HOME": str(home), "NO_COLOR": "1",
                       "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost",
                       "WRENLIFT_DIST_URL": dist.url, "STAND_IN_RECORD": str(install.record)}
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        if isinstance(input, str):
            input = input.encode("utf-8")
        # The restarted program inherits the pipes, so this also waits for it.
        done = subprocess.run([str(install.exe), *args], env=environment, cwd=work, input=input,
                              capture_output=True, timeout=timeout)
        return Run(list(args), done.returncode, done.stdout, done.stderr)

    run.work = work
    return run


def closed_port_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def download_lines(dist) -> str:
    return f"Starting update...\nDownloading binary from: {dist.url}{DOWNLOAD}\n"


def replacement_lines(install: Install) -> str:
    return f"Updating binary...\nCreated backup at: {install.exe}.backup\nUpdated successfully.\n"


def offer(latest: str) -> str:
    return f"Update available {project_version()} -> {latest}!\nDo you want to update? (y/n)\n"


def is_executable(path: Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK)


def assert_replaced(install: Install, new_bytes: bytes) -> None:
    assert install.exe.read_bytes() == new_bytes
    assert is_executable(install.exe)
    assert install.beside(".backup").read_bytes() == install.original
    assert install.names() == {"wrenlift", "wrenlift.backup"}


def assert_untouched(install: Install, extra: set[str] = frozenset()) -> None:
    assert install.exe.read_bytes() == install.original
    assert is_executable(install.exe)
    assert install.names() == {"wrenlift"} | extra


# ---- the update command -----------------------------------------------------

def test_update_replaces_the_program_and_restarts_it(run, install, dist, stand_ins):
    dist.route(DOWNLOAD, stand_ins["good"])
    # Leftovers of an earlier update are replaced.
    install.beside(".backup").write_bytes(b"an old backup")
    install.beside(".old").write_bytes(b"an old image")

    result = run(install, "update")

    assert result.status == 0, result
    assert result.stdout == download_lines(dist) + replacement_lines(install)
    assert result.stderr == ""
    assert_replaced(install, stand_ins["good"])
    argv, cwd, marker = install.stand_in_record()
    assert argv == [str(install.exe), "update"]
    assert cwd == str(run.work)
    assert marker == "1"
    # No comparison and no question: straight to the download.
    assert dist.requests == [DOWNLOAD]


def test_update_to_the_real_program_downloads_once(run, install, dist, wrenlift_bin):
    dist.route("/api/latest", "99.0.0\n")
    dist.route(DOWNLOAD, wrenlift_bin.read_bytes())

    result = run(install, "update")

    assert result.status == 0, result
    assert result.stdout == (download_lines(dist) + replacement_lines(install)
                             + f"wrenlift {project_version()} is up to date.\n")
    assert result.stderr == ""
    assert dist.requests == [DOWNLOAD]
    assert_replaced(install, wrenlift_bin.read_bytes())


def test_restart_marker_is_honoured_only_by_update(run, install, dist):
    marked = run(install, "update", env={RESTART_MARKER: "1"})
    assert (marked.status, marked.stdout, marked.stderr) == (0, f"wrenlift {project_version()} is up to date.\n", "")
    assert dist.requests == []

    # Any other value is no marker; the check of other commands ignores it.
    unmarked = run(install, "update", env={RESTART_MARKER: "yes"})
    assert unmarked.stdout == download_lines(dist)
    dist.route("/api/latest", "0.0.1\n")
    other = run(install, "rm", env={RESTART_MARKER: "1"})
    assert (other.status, other.stdout, other.stderr) == (1, "", NO_CONFIG)
    assert dist.requests == [DOWNLOAD, "/api/latest"]


@pytest.mark.parametrize("status, shown", [
    (404, "404 Not Found"),
    (500, "500 Internal Server Error"),
    (599, "599 <unknown status code>"),
])
def test_error_status_ends_the_update_before_anything_is_written(run, install, dist, stand_ins, status, shown):
    dist.route(DOWNLOAD, stand_ins["good"], status=status)

    result = run(install, "update")

    assert result.status == 1
    assert result.stdout == download_lines(dist)
    assert result.stderr == f"Error: \"Failed to download update: {shown}\"\n"
    assert_untouched(install)


def test_refused_connection_ends_the_update_after_its_first_line(run, install):
    result = run(install, "update", env={"WRENLIFT_DIST_URL": closed_port_url()})

    assert result.status == 1
    assert result.stdout == "Starting update...\n"
    assert re.fullmatch(r"Error: HTTP request failed: .*Could(n't| not) connect.* \(code 7\)\n", result.stderr)
    assert_untouched(install)


@pytest.mark.parametrize("body", [
    b"<!DOCTYPE html>\n<html><body><h1>Maintenance</h1></body></html>\n",
    b"",
    b"#!/bin/sh\necho pwned > /tmp/wrenlift-pwned\n",
    "header",
    "cut off",
], ids=["html page", "empty body", "shell script", "truncated header", "truncated program"])
def test_download_that_is_no_program_for_this_machine_is_refused(run, install, dist, stand_ins, body):
    if body == "header":
        body = stand_ins["good"][:40]
    elif body == "cut off":
        body = stand_ins["good"][:len(stand_ins["good"]) // 2]
    dist.route(DOWNLOAD, body)

    result = run(install, "update")

    assert result.status == 1
    assert result.stdout == download_lines(dist)
    assert result.stderr == (f"Error: \"The file downloaded from {dist.url}{DOWNLOAD} "
                             f"is not a {TARGET} executable\"\n")
    assert_untouched(install)


EISDIR = "Error: Is a directory (os error 21, is a directory)\n"


def occupy(path: Path) -> None:
    """A non-empty directory where a file is wanted: nothing can replace it."""
    (path / "inside").mkdir(parents=True)


@pytest.mark.parametrize("blocked, lines_before_failure, left", [
    (".new", "", {"wrenlift.new"}),
    (".backup", "Updating binary...\n", {"wrenlift.new", "wrenlift.backup"}),
    (".old", "Updating binary...\nCreated backup at: {exe}.backup\n",
     {"wrenlift.new", "wrenlift.backup", "wrenlift.old"}),
], ids=["writing .new", "backup copy", "moving the running image aside"])
def test_failed_step_leaves_the_installed_program_in_place(run, install, dist, stand_ins, blocked,
                                                           lines_before_failure, left):
    dist.route(DOWNLOAD, stand_ins["good"])
    occupy(install.beside(blocked))

    result = run(install, "update")

    assert result.status == 1
    assert result.stdout == download_lines(dist) + lines_before_failure.format(exe=install.exe)
    assert result.stderr == EISDIR
    assert_untouched(install, left)
    if blocked != ".new":
        assert install.beside(".new").read_bytes() == stand_ins["good"]
    if blocked == ".old":
        assert install.beside(".backup").read_bytes() == install.original


def test_program_that_cannot_start_is_left_in_place_with_old_and_backup(run, install, dist, stand_ins):
    dist.route(DOWNLOAD, stand_ins["unstartable"])

    result = run(install, "update")

    assert result.status == 1
    assert result.stdout == download_lines(dist) + replacement_lines(install)
    assert result.stderr == "Error: No such file or directory (os error 2, not found)\n"
    assert install.exe.read_bytes() == stand_ins["unstartable"]
    assert install.beside(".old").read_bytes() == install.original
    assert install.beside(".backup").read_bytes() == install.original
    assert install.names() == {"wrenlift", "wrenlift.old", "wrenlift.backup"}


# ---- the check before push, rm and configure --------------------------------

# Written for this table's current version.
assert project_version() == "0.6.3", "the version tables below are written against 0.6.3"


@pytest.mark.parametrize("latest, offered", [
    ("0.6.4", True), ("0.7.0", True), ("v0.7.0\n", True), ("0.7", True), ("1", True),
    ("0.5.9", False), ("0.6.3", False), ("0.6.3.9", False), ("0.6", False), ("0.0.9", False),
    ("v0.6.3", False), ("0.6.3\n", False),
])
def test_only_a_later_release_is_offered(run, install, dist, latest, offered):
    dist.route("/api/latest", latest)

    result = run(install, "rm", input="n\n")

    # Declined or not offered, the command goes on: here to its missing configuration.
    assert result.status == 1
    assert result.stdout == (offer(latest) + "Update cancelled!\n" if offered else "")
    assert result.stderr == NO_CONFIG
    assert dist.requests == ["/api/latest"]


@pytest.mark.parametrize("body, status", [
    (" v0.7.0\n", 200),
    ("0.7.0-beta", 200),
    ("<html><body>Internal Server Error</body></html>", 500),
    ("not found\n", 404),
])
def test_unreadable_latest_version_is_reported_and_the_command_goes_on(run, install, dist, body, status):
    dist.route("/api/latest", body, status=status)

    result = run(install, "push")

    assert result.status == 1
    assert result.stdout == ""
    assert result.stderr == "Error: Invalid latest version format\n" + NO_CONFIG


@pytest.mark.parametrize("answer", ["Y\n", "yes\n", "\n", "n\n", " n y\n", ""],
                         ids=["Y", "yes", "empty line", "n", "two words", "end of input"])
def test_any_answer_but_y_declines(run, install, dist, stand_ins, answer):
    dist.route("/api/latest", "0.7.0")
    dist.route(DOWNLOAD, stand_ins["good"])

    result = run(install, "rm", input=answer)

    assert result.status == 1
    assert result.stdout == offer("0.7.0") + "Update cancelled!\n"
    assert result.stderr == NO_CONFIG
    assert dist.requests == ["/api/latest"]
    assert_untouched(install)


def test_accepted_offer_restarts_the_command_with_its_arguments(run, any_install, dist, stand_ins):
    dist.route("/api/latest", "v0.7.0\n")
    dist.route(DOWNLOAD, stand_ins["good"])
    args = ["push", "--project", "it's \"quoted\"", "--domain", "a b.example", "--path", " spaced  ", "--detach"]

    result = run(any_install, *args, input=" y \nleft for the new program\n")

    assert result.status == 0, result
    assert result.stdout == (offer("v0.7.0\n") + download_lines(dist) + replacement_lines(any_install))
    assert result.stderr == ""
    assert_replaced(any_install, stand_ins["good"])
    argv, cwd, marker = any_install.stand_in_record()
    assert argv == [str(any_install.exe), *args]
    assert cwd == str(run.work)
    assert dist.requests == ["/api/latest", DOWNLOAD]


def test_failed_update_restores_the_backup_while_the_program_runs(run, install, dist, stand_ins):
    # The running image cannot be moved aside, so it is still the file at
    # exe when the backup is put back; it must not be written into.
    dist.route("/api/latest", "0.7.0")
    dist.route(DOWNLOAD, stand_ins["good"])
    occupy(install.beside(".old"))

    result = run(install, "push", input="y\n")

    assert result.status == 1
    assert result.stdout == (offer("0.7.0") + download_lines(dist)
                             + f"Updating binary...\nCreated backup at: {install.exe}.backup\n"
                             + "Attempting to restore from backup...\nRestored from backup successfully.\n")
    assert result.stderr == "Update failed: Is a directory\n" + EISDIR
    assert install.exe.read_bytes() == install.original
    assert is_executable(install.exe)
    assert install.names() == {"wrenlift", "wrenlift.new", "wrenlift.backup", "wrenlift.old"}


def test_program_that_cannot_start_is_rolled_back(run, install, dist, stand_ins):
    dist.route("/api/latest", "0.7.0")
    dist.route(DOWNLOAD, stand_ins["unstartable"])

    result = run(install, "rm", input="y\n")

    assert result.status == 1
    assert result.stdout == (offer("0.7.0") + download_lines(dist) + replacement_lines(install)
                             + "Attempting to restore from backup...\nRestored from backup successfully.\n")
    assert result.stderr == ("Update failed: No such file or directory\n"
                             "Error: No such file or directory (os error 2, not found)\n")
    assert install.exe.read_bytes() == install.original
    # The restored program works.
    version = subprocess.run([str(install.exe), "--version"], capture_output=True, text=True, timeout=30)
    assert version.stdout == f"wrenlift {project_version()}\n"


def test_failed_update_without_backup_reports_and_stops(run, install, dist):
    dist.route("/api/latest", "0.7.0")
    dist.route(DOWNLOAD, b"gone", status=404)

    result = run(install, "rm", input="y\n")

    assert result.status == 1
    assert result.stdout == offer("0.7.0") + download_lines(dist)
    assert result.stderr == ("Update failed: Failed to download update: 404 Not Found\n"
                             "Error: \"Failed to download update: 404 Not Found\"\n")
    assert_untouched(install)


@pytest.mark.parametrize("command", [["push"], ["rm"], ["configure"], ["update"]])
def test_unreachable_service_stops_a_command_before_its_first_line(run, install, command):
    result = run(install, *command, env={"WRENLIFT_DIST_URL": closed_port_url()})

    assert result.status == 1
    assert result.stdout == ("Starting update...\n" if command == ["update"] else "")
    assert re.fullmatch(r"Error: HTTP request failed: .* \(code 7\)\n", result.stderr), result


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["help", "push"], ["rm", "--help"]])
def test_help_and_version_make_no_request(run, install, dist, args):
    result = run(install, *args)
    assert result.status == 0
    assert dist.requests == []


@pytest.mark.parametrize("dev, uses_dist", [("1", False), ("1 ", True), ("true", True), ("0", True), ("", True)])
def test_development_server_only_when_dev_is_exactly_1(run, install, dist, dev, uses_dist):
    result = run(install, "rm", env={"WRENLIFT_DEV": dev})
    assert dist.requests == (["/api/latest"] if uses_dist else [])
    if uses_dist:
        assert result.stderr == NO_CONFIG


@pytest.fixture
def stalled_service():
    """Accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except (socket.timeout, OSError):
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    thread.join()
    for connection in held:
        connection.close()
    listener.close()


def test_stalled_service_ends_the_check_after_thirty_silent_seconds(run, install, stalled_service):
    started = time.monotonic()
    result = run(install, "push", env={"WRENLIFT_DIST_URL": stalled_service}, timeout=120)
    elapsed = time.monotonic() - started

    assert result.status == 1
    assert result.stdout == ""
    assert re.fullmatch(r"Error: HTTP request failed: Operation too slow.* \(code 28\)\n", result.stderr), result
    assert 29 <= elapsed < 60


def test_ctrl_c_ends_a_stalled_check_at_once(install, stalled_service, tmp_path):
    environment = {"PATH": os.environ.get("PATH", os.defpath), "HOME": str(tmp_path), "NO_COLOR": "1",
                   "WRENLIFT_DIST_URL": stalled_service}
    process = subprocess.Popen([str(install.exe), "push"], env=environment, cwd=tmp_path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    time.sleep(1.0)
    sent = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=20)
    elapsed = time.monotonic() - sent

    assert process.returncode == -signal.SIGINT, (stdout, stderr)
    assert stdout == b"" and stderr == b""
    assert elapsed < 5, f"the check went on for {elapsed:.1f} s after Ctrl-C"


# ---- faults on the way to the new program -----------------------------------


def test_download_cut_short_by_the_service_installs_nothing(run, install, dist, stand_ins):
    # The head promises the whole program; the connection closes halfway.
    dist.route(DOWNLOAD, stand_ins["good"], cut_after=len(stand_ins["good"]) // 2)

    result = run(install, "update")

    assert result.status == 1
    assert result.stdout == download_lines(dist)
    assert re.fullmatch(r"Error: HTTP request failed: transfer closed with \d+ bytes remaining to read "
                        r"\(code 18\)\n", result.stderr), result
    assert_untouched(install)


@pytest.mark.parametrize("suffix", [".new", ".backup", ".old"])
def test_link_planted_beside_the_program_is_replaced_not_written_through(run, install, dist, stand_ins,
                                                                         tmp_path, suffix):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    victim.chmod(0o644)
    install.beside(suffix).symlink_to(victim)
    dist.route(DOWNLOAD, stand_ins["good"])

    result = run(install, "update")

    assert result.status == 0, result
    assert victim.read_bytes() == b"precious"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert_replaced(install, stand_ins["good"])
