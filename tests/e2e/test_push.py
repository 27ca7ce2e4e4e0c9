"""`wrenlift push` end to end against the sandbox's real sshd."""

from __future__ import annotations

import io
import json
import os
import re
import subprocess
import tarfile
import uuid
import zlib
from pathlib import Path

import pytest

from e2e_helpers import (BRIGHT_CYAN, COLOUR_ENV, FIXED_OPTIONS, KEY_TYPES, RED, SANITIZED, arch_line,
                         download_command_for, known_hosts_added, paint, scp_in_front, streamed_agent_run, write_project)
from sandbox import stderr_filler, stderr_line, stdout_bytes, stdout_line, stdout_long_line


def test_foreground_push_streams_agent_output(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi", "src/app.js": "x", ".env": "SECRET=1",
                                          ".env.production": "PROD=1", "debug.log": "noise"})
    agent.configure(stdout=["Unpacking archive", "Container started"], stderr=["never shown"])
    run = wrenlift("push", "--domain", "example.test")
    assert run.status == 0, run
    name = workspace.name
    assert run.stdout == (
        f"Deploying to {name} domain: example.test\n"
        + known_hosts_added()
        + arch_line()
        + f"🚀 Starting server-side deployment...\n"
        f"📡 Streaming output from {sandbox.target}:\n"
        f"\n"
        f"  Unpacking archive\n"
        f"  Container started\n"
        f"\n"
        f"✅ Server deployment completed successfully!\n")
    assert run.stderr == ""
    [record] = agent.records()
    assert record["argv"][1:] == ["push", "--project", f"/tmp/{name}", "--domain", "example.test"]
    assert sorted(record["archive"]["entries"]) == [".env.production", "index.html", "src/app.js"]


# Colour codes of the sixteen-colour palette, as the program writes them.
NO_SERVER_SETTINGS = {"WRENLIFT_IP": None, "WRENLIFT_USER": None}
MISSING_CONFIGURATION = ('Error: "No configuration found or missing environment variables (WRENLIFT_IP, '
                         'WRENLIFT_USER). Run \'wrenlift configure\' first or set environment variables."\n')


def foreground_stdout(name: str, target: str, agent_lines: list[str], *, domain: str | None = None,
                      succeeded: bool = True, colour: bool = False) -> str:
    """Everything a foreground push prints on standard output, the agent being downloaded."""
    if domain is None:
        announcement = f"Deploying container {paint(BRIGHT_CYAN, name, colour)} (no domain)\n"
    else:
        announcement = (f"Deploying to {paint(BRIGHT_CYAN, name, colour)} "
                        f"domain: {paint(BRIGHT_CYAN, domain, colour)}\n")
    return (announcement
            + known_hosts_added()
            + arch_line()
            + streamed_agent_run("🚀", "deployment", target, agent_lines, success=succeeded, colour=colour))


def agent_argv(record: dict) -> list[str]:
    return record["argv"][1:]


def server_dir(workspace, name: str) -> Path:
    """/tmp/{name} on the server, removed after the test."""
    workspace.remove_on_server(Path("/tmp") / f"wrenlift-{name}.log")
    return workspace.remove_on_server(Path("/tmp") / name)


def assert_no_local_archive(workspace) -> None:
    assert list(workspace.tmpdir.iterdir()) == [], "the local archive or its directory was left behind"


@pytest.mark.parametrize("colour", [False, True], ids=["plain", "coloured"])
def test_failing_agent_shows_its_errors_after_the_output(wrenlift, workspace, agent, agent_download, sandbox,
                                                          colour):
    write_project(workspace.project_dir, {"index.html": "hi"})
    quoted = "second problem: 'quoted' \"too\""
    agent.configure(steps=[stdout_line("Unpacking archive"), stderr_line("first problem"),
                           stdout_line("Building image"), stderr_line(quoted), stdout_line("Giving up")],
                    exit_status=3)
    # A container of another name does not change the announcement, which names the project.
    run = wrenlift("push", "--container", "other-container", env=COLOUR_ENV if colour else None)
    assert run.status == 1, run
    name = workspace.name
    assert run.stdout == foreground_stdout(name, sandbox.target,
                                           ["Unpacking archive", "Building image", "Giving up"],
                                           succeeded=False, colour=colour)
    assert run.stderr == (f"  {paint(RED, 'first problem', colour)}\n"
                          f"  {paint(RED, quoted, colour)}\n"
                          'Error: "Server deployment failed"\n')
    [record] = agent.records()
    assert agent_argv(record) == ["push", "--project", f"/tmp/{name}", "--container", "other-container"]


def test_successful_push_colours_only_the_emoji_and_values(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    agent.configure(stdout=["Container started"], stderr=["never shown"])
    run = wrenlift("push", "--domain", "colour.example", env=COLOUR_ENV)
    assert run.status == 0, run
    assert run.stdout == foreground_stdout(workspace.name, sandbox.target, ["Container started"],
                                           domain="colour.example", colour=True)
    assert run.stderr == ""


AWKWARD_VALUES = {
    "--domain": " it's a \"quoted\" domain ",
    "--container": "$HOME; echo injected",
    "--db": "`id` and $(whoami) & true | false",
    "--db-user": "line one\nline two",
    "--db-password": "p'a\"s$s;w`o`rd\\ \\'end",
    "--db-name": "名前 café ☕",
}


def test_awkward_values_reach_the_agent_unchanged_in_fixed_order(wrenlift, workspace, agent, agent_download):
    write_project(workspace.project_dir, {"index.html": "hi"})
    v = AWKWARD_VALUES
    # Typed in an order unlike the agent's.
    run = wrenlift("push", "--db-name", v["--db-name"], "--port", "0", "--db-password", v["--db-password"],
                   "--container", v["--container"], "--db-port", "65535", "--domain", v["--domain"],
                   "--db-user", v["--db-user"], "--db", v["--db"])
    assert run.status == 0, run
    [record] = agent.records()
    assert agent_argv(record) == [
        "push", "--project", f"/tmp/{workspace.name}",
        "--domain", v["--domain"], "--container", v["--container"], "--port", "0",
        "--db", v["--db"], "--db-port", "65535", "--db-user", v["--db-user"],
        "--db-password", v["--db-password"], "--db-name", v["--db-name"]]
    assert record["fields"]["port"] == 0 and record["fields"]["db_port"] == 65535


PROJECT_FILE_VALUES = {"domain": "file.example", "container": "file-container", "container_port": 3000,
                       # Database settings belong to the command line only.
                       "db": "postgres", "db_port": 5432, "db_user": "file-user", "db_password": "file-pw",
                       "db_name": "file-db"}


@pytest.mark.parametrize("command_line", [False, True], ids=["from-file", "command-line-wins"])
def test_project_file_supplies_defaults(wrenlift, workspace, agent, agent_download, sandbox, command_line):
    file_project = f"wl-file-{uuid.uuid4().hex[:10]}"
    cli_project = f"wl-cli-{uuid.uuid4().hex[:10]}"
    settings = {"project": file_project, **PROJECT_FILE_VALUES}
    write_project(workspace.project_dir, {"index.html": "hi", "wrenlift.json": json.dumps(settings)})
    if command_line:
        name, domain, container, port = cli_project, "cli.example", "cli-container", "4000"
        args = ["--project", name, "--domain", domain, "--container", container, "--port", port]
    else:
        name, domain, container, port = file_project, "file.example", "file-container", "3000"
        args = []
    # Both, should the wrong one be used.
    remote = server_dir(workspace, name)
    server_dir(workspace, file_project if command_line else cli_project)

    run = wrenlift("push", *args)
    assert run.status == 0, run
    assert run.stdout == foreground_stdout(name, sandbox.target, [], domain=domain)
    [record] = agent.records()
    assert agent_argv(record) == ["push", "--project", f"/tmp/{name}", "--domain", domain,
                                  "--container", container, "--port", port]
    assert sandbox.files.is_file(remote / f"{name}.tar.gz")
    assert sorted(record["archive"]["entries"]) == ["index.html", "wrenlift.json"]


INVALID_NAME = """Error: "Invalid project name '{}': it must be a single path component"\n"""


@pytest.mark.parametrize("args, project_file, expected_stderr", [
    pytest.param([], None, MISSING_CONFIGURATION, id="no-configuration"),
    pytest.param(["--path", "no-such-dir"], {}, "Error: No such file or directory (os error 2, not found)\n",
                 id="missing-path"),
    pytest.param([], {"project": "../x-{u}"}, None, id="file-project-escapes-tmp"),
    pytest.param(["--project", "a-{u}/b"], {}, None, id="project-with-slash"),
    pytest.param(["--project", "a-{u}\\b"], {}, None, id="project-with-backslash"),
    pytest.param(["--project", ".."], {}, None, id="project-dot-dot"),
    pytest.param(["--project", "."], {}, None, id="project-dot"),
    # An empty name would make /tmp itself the server's working directory.
    pytest.param(["--project", ""], {}, INVALID_NAME.format(""), id="project-empty"),
    pytest.param([], {"project": ""}, INVALID_NAME.format(""), id="file-project-empty"),
    pytest.param([], {"project": "."}, INVALID_NAME.format("."), id="file-project-dot"),
    pytest.param([], {"project": ".."}, INVALID_NAME.format(".."), id="file-project-dot-dot"),
])
def test_push_refused_before_anything_happens(wrenlift, workspace, sandbox, args, project_file,
                                              expected_stderr):
    unique = uuid.uuid4().hex[:10]
    args = [arg.replace("{u}", unique) for arg in args]
    files = {"index.html": "hi"}
    if project_file is not None:
        files["wrenlift.json"] = json.dumps({k: v.replace("{u}", unique) for k, v in project_file.items()})
    write_project(workspace.project_dir, files)
    for escaped in (Path(f"/x-{unique}"), Path(f"/tmp/a-{unique}")):
        workspace.remove_on_server(escaped)

    env = NO_SERVER_SETTINGS if project_file is None else None
    run = wrenlift("push", *args, env=env)
    assert run.status == 1, run
    assert run.stdout == ""
    if expected_stderr is None:
        # The wording of this refusal is ours to choose; it is one error line.
        assert re.fullmatch(r'Error: "[^\n]+"\n', run.stderr), run
    else:
        assert run.stderr == expected_stderr
    assert sandbox.calls() == []
    assert not any(sandbox.files.exists(path) for path in (f"/x-{unique}", f"/tmp/a-{unique}"))
    assert_no_local_archive(workspace)


@pytest.mark.parametrize("path_arg, from_sibling, expected", [
    pytest.param("../{dir}", True, "{dir}", id="parent-relative"),
    pytest.param("../{dir}/.", True, "{dir}", id="trailing-dot"),
    pytest.param("./", False, "unknown-project", id="dot-slash"),
])
def test_project_name_derived_from_path_text(wrenlift, workspace, agent, agent_download, sandbox, path_arg,
                                             from_sibling, expected):
    dir_name = workspace.name
    name = expected.replace("{dir}", dir_name)
    remote = server_dir(workspace, name)
    write_project(workspace.project_dir, {"index.html": "hi", "src/app.js": "x"})
    cwd = workspace.project_dir
    if from_sibling:
        cwd = workspace.root / "elsewhere"
        write_project(cwd, {"not-this.txt": "no"})
    run = wrenlift("push", "--path", path_arg.replace("{dir}", dir_name), cwd=cwd)
    assert run.status == 0, run
    assert run.stdout == foreground_stdout(name, sandbox.target, [])
    [record] = agent.records()
    assert agent_argv(record) == ["push", "--project", f"/tmp/{name}"]
    assert sorted(record["archive"]["entries"]) == ["index.html", "src/app.js"]
    assert sandbox.files.is_file(remote / f"{name}.tar.gz")


def test_invalid_utf8_output_line_is_replaced_and_reading_goes_on(wrenlift, workspace, agent, agent_download,
                                                                   sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    agent.configure(steps=[stdout_line("before"), stdout_bytes(b"bad \xff\xfe bytes\n"), stdout_line("after ☕"),
                           stdout_bytes(b"last line without a break")])
    run = wrenlift("push")
    assert run.status == 0, run
    assert run.stdout == foreground_stdout(workspace.name, sandbox.target, [
        "before", "bad \ufffd\ufffd bytes", "after ☕", "last line without a break"])
    assert run.stderr == ""


def test_agent_flooding_stderr_does_not_stall(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    agent.configure(steps=[stdout_line("started"), stderr_filler(2 * 1024 * 1024), stdout_line("finished")])
    run = wrenlift("push", timeout=60)
    assert run.status == 0, run
    assert run.stdout == foreground_stdout(workspace.name, sandbox.target, ["started", "finished"])
    assert run.stderr == ""


class LineStats:
    """Standard output taken line by line as it comes, keeping only counts for
    the lines made of "y" alone and every other line whole."""

    def __init__(self):
        self.partial = b""
        self.y_bytes = 0
        self.y_lines = 0
        self.longest = 0
        self.other_lines: list[str] = []

    def __call__(self, chunk: bytes) -> None:
        *lines, self.partial = (self.partial + chunk).split(b"\n")
        for line in lines:
            self.longest = max(self.longest, len(line))
            body = line[2:]
            if line.startswith(b"  ") and body and body.strip(b"y") == b"":
                self.y_bytes += len(body)
                self.y_lines += 1
            else:
                self.other_lines.append(line.decode("utf-8", "replace"))


def test_flooding_agent_is_shown_in_bounded_memory(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    flood = 200_000_000
    agent.configure(steps=[stdout_line("started"), stderr_filler(flood), stdout_long_line(flood),
                           stdout_bytes(b"\n"), stdout_line("after"), stderr_line("last problem")],
                    exit_status=3)
    stats = LineStats()
    run = wrenlift.start("push", on_stdout=stats, measure_memory=True).finish(timeout=300)

    assert run.status == 1, run.stderr[-2000:]
    # Under AddressSanitizer freed memory waits in a quarantine of 256 MB
    # before it is reused, so the peak there measures the sanitizer.
    if not SANITIZED:
        assert run.peak_rss_kib < 64 * 1024, run.peak_rss_kib
    # The long line, passed on in pieces of 64 KiB as it came.
    piece = 64 * 1024
    assert stats.partial == b""
    assert (stats.y_bytes, stats.y_lines) == (flood, -(-flood // piece))
    assert stats.longest == 2 + piece
    header = foreground_stdout(workspace.name, sandbox.target, ["started", "after"], succeeded=False)
    assert "\n".join(stats.other_lines) + "\n" == header

    # The end of standard error, from a whole line, after a line that says
    # how much came before it.
    note, *tail, last_error, error_line = run.stderr.split("\n")[:-1]
    assert error_line == 'Error: "Server deployment failed"'
    assert last_error == "  last problem"
    assert set(tail) == {"  " + "x" * 79}
    left_out = int(re.fullmatch(r"  \.\.\. (\d+) bytes of earlier error output left out", note).group(1))
    kept = 80 * len(tail) + len("last problem\n")
    assert left_out + kept == flood + len("last problem\n")
    assert 1024 * 1024 - 80 < kept <= 1024 * 1024


def test_temporary_directory_inside_the_project_is_not_archived(wrenlift, workspace, agent, agent_download):
    project = workspace.project_dir
    write_project(project, {"index.html": "hi", "tmp/notes.txt": "kept", ".env.production": "SECRET=1"})
    run = wrenlift("push", env={"TMPDIR": str(project / "tmp")})
    assert run.status == 0, run
    [record] = agent.records()
    assert sorted(record["archive"]["entries"]) == [".env.production", "index.html", "tmp/notes.txt"]
    assert [p.name for p in (project / "tmp").iterdir()] == ["notes.txt"]


LONG_NAME = "nested/" + "n" * 150 + ".txt"
KEPT_FILES = {"index.html": "hi", "src/app.js": "x", "server.LOG": "a", "log.txt": "b", "server.log.1": "c",
              LONG_NAME: "long"}
LEFT_OUT_FILES = ["node_modules/pkg/index.js", ".git/config", ".gitignore", ".github/workflows/ci.yml",
                  ".envrc", ".env", ".env.local", "config/.env.production", "distribution.md", "rebuild.sh",
                  "targets.json", "src/build.rs", "server.log", "logs/deep/app.log", ".next/static/chunk.js",
                  "dist/bundle.js", "target/release/out", "build/out", "sub/target/x"]


def test_uploaded_archive_is_well_formed(wrenlift, workspace, agent, agent_download, sandbox):
    project = workspace.project_dir
    write_project(project, {**KEPT_FILES, **{path: "excluded" for path in LEFT_OUT_FILES},
                            ".env.production": "PROD=1", ".next/cache/data.bin": "cached"})
    (project / "link.txt").symlink_to("index.html")
    (project / "linked_dir").symlink_to("src")
    (project / "index.html").chmod(0o640)
    os.utime(project / "index.html", (1_600_000_000, 1_600_000_000))

    run = wrenlift("push")
    assert run.status == 0, run
    name = workspace.name
    data = sandbox.files.read_bytes(Path("/tmp") / name / f"{name}.tar.gz")

    # One gzip member: name field "{name}.tar" and nothing else optional, zero time.
    assert data[:3] == b"\x1f\x8b\x08"
    assert data[3] == 0x08, f"FLG {data[3]:#x}"
    assert int.from_bytes(data[4:8], "little") == 0
    assert data[10:data.index(b"\0", 10)] == f"{name}.tar".encode()
    inflater = zlib.decompressobj(wbits=31)
    tar_bytes = inflater.decompress(data)
    assert inflater.eof and inflater.unused_data == b""

    walked = set(KEPT_FILES) | {"link.txt", "linked_dir/app.js"}
    listed = subprocess.run(["tar", "-tzf", "-"], input=data, capture_output=True, check=True)
    lines = listed.stdout.decode("utf-8").splitlines()
    assert set(lines[:-2]) == walked and len(lines) == len(walked) + 2
    assert lines[-2:] == [".env.production", ".next/cache/"]

    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        members = tar.getmembers()
        assert [m.name for m in members][-2:] == [".env.production", ".next/cache"]
        assert {m.name for m in members[:-2]} == walked
        assert all(m.isfile() for m in members[:-1]) and members[-1].isdir()
        by_name = {m.name: m for m in members}
        index = by_name["index.html"]
        assert (index.size, index.mode & 0o7777, index.mtime) == (2, 0o640, 1_600_000_000)
        for entry, content in [("link.txt", "hi"), ("linked_dir/app.js", "x"), (LONG_NAME, "long"),
                               (".env.production", "PROD=1")]:
            assert tar.extractfile(by_name[entry]).read().decode() == content

    [record] = agent.records()
    assert "error" not in record["archive"], record
    assert_no_local_archive(workspace)


def test_failed_upload_reports_and_removes_the_local_archive(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi", ".env.production": "SECRET=1"})
    name = workspace.name
    path = scp_in_front(workspace, sandbox, "#!/bin/sh\necho 'lost connection' >&2\nexit 1\n")

    run = wrenlift("push", env={"PATH": path})
    assert run.status == 1, run
    assert run.stdout == (f"Deploying container {name} (no domain)\n"
                          "✅ Added 127.0.0.1 to known hosts\n")
    # scp's own complaint goes to the null device.
    assert run.stderr == 'Error: "Failed to upload compressed archive"\n'
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh"]
    assert sandbox.files.names(f"/tmp/{name}") == []
    assert agent.records() == []
    assert_no_local_archive(workspace)


def test_an_archive_name_that_cannot_be_cleared_stops_the_push(wrenlift, workspace, agent, agent_download,
                                                              sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    name = workspace.name
    # A folder at the archive's name, in a working directory of the login
    # user's own (registered for removal by the workspace): scp would copy
    # into it.
    blocker = Path("/tmp") / name / f"{name}.tar.gz"
    sandbox.files.mkdir(blocker.parent)
    sandbox.files.mkdir(blocker)

    run = wrenlift("push")
    assert run.status == 1, run
    *remote_complaints, last = run.stderr.splitlines(keepends=True)
    assert last == (f'Error: "The working directory /tmp/{name} on the server holds {name}.tar.gz, which cannot '
                    'be removed: remove it and push again"\n')
    # The server's rm says why, on the inherited stream.
    assert any("Is a directory" in line for line in remote_complaints), run
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh"]
    assert sandbox.files.names(blocker) == []
    assert_no_local_archive(workspace)


@pytest.mark.parametrize("with_key", [False, True], ids=["agent-keys", "configured-key"])
def test_client_programs_receive_the_fixed_arguments(wrenlift, workspace, agent, agent_download, sandbox, dist,
                                                     with_key):
    write_project(workspace.project_dir, {"index.html": "hi"})
    env = {"WRENLIFT_SSH_KEY_PATH": str(sandbox.client_key)} if with_key else None
    run = wrenlift("push", env=env)
    assert run.status == 0, run
    name = workspace.name
    key = ["-i", str(sandbox.client_key)] if with_key else []
    target = sandbox.target
    calls = sandbox.calls()
    local_archive = Path(calls[2]["argv"][-2]) if len(calls) > 2 else None
    versioned, unversioned = (dist.url + path for path in agent_download)
    download = download_command_for(versioned, unversioned)
    fixed = [*FIXED_OPTIONS, *key]
    # The working directory's commands, whose doing the tests of the working
    # directory check, name it as one shell word.
    working_directory = calls[1]["argv"][-1]
    assert f"d='/tmp/{name}';" in working_directory
    assert calls == [
        {"program": "ssh-keyscan", "argv": ["-t", KEY_TYPES, "127.0.0.1"]},
        {"program": "ssh", "argv": [*fixed, target, working_directory]},
        {"program": "scp", "argv": ["-q", *fixed, str(local_archive), f"{target}:/tmp/{name}/{name}.tar.gz"]},
        {"program": "ssh", "argv": [*fixed, target, "uname -m"]},
        {"program": "ssh", "argv": [*fixed, target, download]},
        {"program": "ssh", "argv": [*fixed, target, f"exec /tmp/wrenlift-server push --project '/tmp/{name}'"]},
    ]
    # A private directory of its own inside TMPDIR, gone after the upload.
    assert local_archive.name == f"{name}.tar.gz"
    assert local_archive.parent.parent == workspace.tmpdir
    assert_no_local_archive(workspace)


SCP_SPY = """#!/usr/bin/python3 -IS
import json, os, stat, sys
archive = sys.argv[-2]
seen = {{"dir_mode": stat.S_IMODE(os.stat(os.path.dirname(archive)).st_mode),
         "dir": os.path.dirname(archive), "file_exists": os.path.isfile(archive)}}
with open({report!r}, "w") as report:
    json.dump(seen, report)
os.execv({scp!r}, [{scp!r}] + sys.argv[1:])
"""


def test_local_archive_is_private_while_it_exists(wrenlift, workspace, agent, agent_download, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi", ".env.production": "SECRET=1"})
    # An scp in front of the sandbox's own looks at the archive as it is handed over.
    report = workspace.root / "scp-saw.json"
    path = scp_in_front(workspace, sandbox, SCP_SPY.format(report=str(report), scp=str(sandbox.bin_dir / "scp")))

    run = wrenlift("push", env={"PATH": path})
    assert run.status == 0, run
    seen = json.loads(report.read_text())
    assert seen["file_exists"]
    assert seen["dir_mode"] == 0o700
    assert Path(seen["dir"]).parent == workspace.tmpdir
    assert_no_local_archive(workspace)


def test_archiving_failure_leaves_nothing_behind(wrenlift, workspace, agent, sandbox):
    write_project(workspace.project_dir, {"index.html": "hi"})
    (workspace.project_dir / "dangling").symlink_to("nowhere")
    run = wrenlift("push")
    assert run.status == 1, run
    assert run.stdout == (f"Deploying container {workspace.name} (no domain)\n"
                          "✅ Added 127.0.0.1 to known hosts\n")
    assert re.fullmatch(r"Error: [^\n]+\n", run.stderr), run
    assert [c["program"] for c in sandbox.calls()] == ["ssh-keyscan", "ssh"]
    assert agent.records() == []
    assert_no_local_archive(workspace)
