"""The sandbox itself, without wrenlift: the server, the client wrappers, the
test agent and the distribution service behave as the feature tests assume."""

from __future__ import annotations

import os
import subprocess
import tarfile
import urllib.error
import urllib.request
import uuid
from pathlib import Path

import pytest

from conftest import project_version
from sandbox import Sandbox, shell_word, stderr_filler, stderr_line, stdout_bytes, stdout_line

KEY_TYPES = "rsa,ecdsa,ed25519"


def unique_server_path(workspace, stem: str) -> Path:
    return workspace.remove_on_server(Path("/tmp") / f"{stem}-{uuid.uuid4().hex[:10]}")


def test_host_must_be_known_before_ssh_connects(sandbox, workspace):
    refused = sandbox.run_client(workspace.home, "ssh", [sandbox.target, "true"])
    assert refused.returncode == 255
    assert "Host key verification failed" in refused.stderr

    scan = sandbox.run_client(workspace.home, "ssh-keyscan", ["-t", KEY_TYPES, sandbox.host])
    assert scan.returncode == 0, scan.stderr
    lines = scan.stdout.strip().splitlines()
    # A non-standard port is part of the name under which ssh looks the host up.
    assert sorted(line.split()[1] for line in lines) == ["ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa"]
    assert all(line.startswith(f"[{sandbox.host}]:{sandbox.port} ") for line in lines)

    ssh_dir = workspace.home / ".ssh"
    ssh_dir.mkdir()
    (ssh_dir / "known_hosts").write_text(scan.stdout.strip() + "\n")
    accepted = sandbox.run_client(workspace.home, "ssh", [sandbox.target, "true"])
    assert accepted.returncode == 0, accepted.stderr


def test_scp_copies_a_file_to_the_server(sandbox, workspace):
    sandbox.trust_host(workspace.home)
    content = bytes(range(256)) * 64
    local = workspace.tmpdir / "payload with space.bin"
    local.write_bytes(content)
    remote = unique_server_path(workspace, "wl-sandbox-scp")

    copied = sandbox.run_client(workspace.home, "scp", ["-q", str(local), f"{sandbox.target}:{remote}"])
    assert copied.returncode == 0, copied.stderr
    assert sandbox.files.read_bytes(remote) == content

    # wrenlift's "Failed to upload" messages rest on scp's exit status.
    missing_dir = remote / "no-such-dir" / "x"
    failed = sandbox.run_client(workspace.home, "scp", ["-q", str(local), f"{sandbox.target}:{missing_dir}"])
    assert failed.returncode != 0


@pytest.mark.parametrize("program, args", [
    ("ssh", ["-o", "ConnectTimeout=5", "{target}", "printf '%s|' \"a b\" 'c d' ; echo"]),
    ("scp", ["-q", "{local}", "{target}:{remote}"]),
    ("ssh-keyscan", ["-t", KEY_TYPES, "{host}"]),
])
def test_wrappers_record_their_arguments_exactly(sandbox, workspace, program, args):
    sandbox.trust_host(workspace.home)
    local = workspace.tmpdir / "it's \"quoted\".txt"
    local.write_text("x")
    remote = unique_server_path(workspace, "wl-sandbox-rec")
    argv = [a.format(target=sandbox.target, host=sandbox.host, local=local, remote=remote) for a in args]

    done = sandbox.run_client(workspace.home, program, argv, record=True)
    assert done.returncode == 0, done.stderr
    # A helper call that is not recorded leaves the log alone.
    sandbox.ssh_run(workspace.home, "true")
    assert sandbox.calls() == [{"program": program, "argv": argv}]
    if program == "ssh":
        assert done.stdout == "a b|c d|\n"


def test_each_server_has_a_tmp_of_its_own(sandbox, workspace):
    if not sandbox.private_tmp:
        pytest.skip("a mount namespace of its own needs root")
    name = unique_server_path(workspace, "wl-sandbox-own-tmp")
    handed_over = workspace.root / "handed-over.txt"
    handed_over.write_text("made by the test\n")
    assert sandbox.ssh_run(None, f"echo first > {name}").returncode == 0

    with Sandbox(workspace.root / "other-server") as other:
        assert other.ssh_run(None, f"cat {name}").returncode != 0
        assert other.ssh_run(None, f"echo second > {name}").returncode == 0
        assert other.files.read_text(name) == "second\n"
        assert sandbox.ssh_run(None, f"cat {name}").stdout == "first\n"
    # Neither is this machine's /tmp, and what the run hands the server is seen at its own path.
    assert not name.exists()
    assert sandbox.ssh_run(None, f"cat {handed_over}").stdout == "made by the test\n"
    assert sandbox.files.read_text(name) == "first\n"


def test_a_key_named_with_i_is_the_only_key_offered(sandbox, workspace):
    sandbox.trust_host(workspace.home)
    other = workspace.tmpdir / "other_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True,
                   capture_output=True)

    refused = sandbox.run_client(workspace.home, "ssh", ["-i", str(other), sandbox.target, "true"])
    assert refused.returncode == 255
    assert "Permission denied" in refused.stderr
    for key in ([], ["-i", str(sandbox.client_key)]):
        accepted = sandbox.run_client(workspace.home, "ssh", [*key, sandbox.target, "true"])
        assert accepted.returncode == 0, accepted.stderr


def test_ssh_wrapper_passes_streams_and_status_through(sandbox, workspace):
    sandbox.trust_host(workspace.home)
    done = sandbox.ssh_run(workspace.home, "tr a-z A-Z; printf 'to stderr\\n' >&2; exit 7",
                           input="from stdin\n")
    assert (done.returncode, done.stdout, done.stderr) == (7, "FROM STDIN\n", "to stderr\n")


def test_sessions_are_told_where_the_agent_control_lives(sandbox):
    done = sandbox.ssh_run(None, "printf '%s' \"$WRENLIFT_AGENT_CONTROL\"")
    assert done.stdout == str(sandbox.agent.control_path)


def test_agent_receives_shell_quoted_values_unchanged(sandbox, workspace, agent, test_agent_path):
    sandbox.trust_host(workspace.home)
    installed = unique_server_path(workspace, "wl-sandbox-agent")
    upload = sandbox.run_client(workspace.home, "scp",
                                ["-q", str(test_agent_path), f"{sandbox.target}:{installed}"])
    assert upload.returncode == 0, upload.stderr
    assert sandbox.ssh_run(workspace.home, f"chmod +x {shell_word(str(installed))}").returncode == 0

    values = {
        "--project": "/tmp/it's a \"dir\"",
        "--domain": "$HOME; echo gotcha `id` \\n",
        "--container": "first line\nsecond line",
        "--port": "8080",
        "--db-password": "pässwörd ✓ '' \"",
        "--db-port": "0",
    }
    args = ["push"] + [word for option, value in values.items() for word in (option, value)]
    agent.configure(stdout=["streamed one", "streamed two"], stderr=["complaint"], exit_status=3)

    command = " ".join(shell_word(word) for word in [str(installed), *args])
    done = sandbox.ssh_run(workspace.home, command)
    assert (done.returncode, done.stdout, done.stderr) == (3, "streamed one\nstreamed two\n", "complaint\n")

    [record] = agent.records()
    assert record["argv"][1:] == args
    assert record["command"] == "push"
    assert record["fields"] == {
        "project": values["--project"], "domain": values["--domain"], "container": values["--container"],
        "port": 8080, "db": None, "db_port": 0, "db_user": None, "db_password": values["--db-password"],
        "db_name": None,
    }
    assert record["archive"] == {"path": "/tmp/it's a \"dir\"/it's a \"dir\".tar.gz", "error": "no such file",
                                 "folder": None, "file": None}


def run_agent_locally(test_agent_path, args, *, control: Path | None):
    env = {k: v for k, v in os.environ.items() if k != "WRENLIFT_AGENT_CONTROL"}
    if control is not None:
        env["WRENLIFT_AGENT_CONTROL"] = str(control)
    return subprocess.run([str(test_agent_path), *args], env=env, capture_output=True, timeout=30)


def test_agent_lists_the_archive_it_was_sent(workspace, agent, test_agent_path):
    # Run here, not through the server: any directory will do.
    project = workspace.root / "wl-sandbox-proj"
    project.mkdir()
    source = workspace.tmpdir / "file"
    source.write_text("content")
    with tarfile.open(project / f"{project.name}.tar.gz", "w:gz") as archive:
        for name in ("index.html", "assets/app.js"):
            archive.add(source, arcname=name)
    broken = workspace.root / "wl-sandbox-broken"
    broken.mkdir()
    (broken / f"{broken.name}.tar.gz").write_bytes(b"not gzip")

    for directory in (project, broken):
        done = run_agent_locally(test_agent_path, ["push", "--project", str(directory)],
                                 control=agent.control_path)
        assert done.returncode == 0, done.stderr
    listed, failed = agent.records()
    assert {key: listed["archive"][key] for key in ("path", "entries")} == {
        "path": f"{project}/{project.name}.tar.gz", "entries": ["index.html", "assets/app.js"]}
    assert listed["archive"]["file"]["mode"] == (project / f"{project.name}.tar.gz").stat().st_mode & 0o7777
    assert failed["archive"]["path"] == f"{broken}/{broken.name}.tar.gz"
    assert failed["archive"]["error"].startswith("tar failed")
    assert "entries" not in failed["archive"]


@pytest.mark.parametrize("steps, exit_status, stdout, stderr", [
    ([stdout_line("one"), stderr_line("oops"), stdout_line("two")], 0, b"one\ntwo\n", b"oops\n"),
    ([stdout_line("before"), stdout_bytes(b"\xff\xfe bad\n"), stdout_line("after")], 4,
     b"before\n\xff\xfe bad\nafter\n", b""),
    ([stderr_filler(200_000), stdout_line("done")], 1, b"done\n", (b"x" * 79 + b"\n") * 2500),
    ([stderr_filler(85)], 0, b"", b"x" * 79 + b"\n" + b"x" * 5),
], ids=["interleaved lines", "invalid UTF-8", "large filler", "filler cut mid-line"])
def test_agent_output_follows_the_control_file(agent, test_agent_path, steps, exit_status, stdout, stderr):
    agent.configure(steps=steps, exit_status=exit_status)
    done = run_agent_locally(test_agent_path, ["rm", "--project", "site", "--domain", "example.org"],
                             control=agent.control_path)
    assert (done.returncode, done.stdout, done.stderr) == (exit_status, stdout, stderr)
    [record] = agent.records()
    assert (record["command"], record["fields"]) == ("rm", {"project": "site", "domain": "example.org"})


@pytest.mark.parametrize("args, status, stream", [
    (["push"], 2, "stderr"),
    (["rm", "--project", "site"], 2, "stderr"),
    (["push", "--project", "/tmp/x", "--port", "70000"], 2, "stderr"),
    (["--help"], 0, "stdout"),
], ids=["push without project", "rm without domain", "port out of range", "help"])
def test_agent_refuses_what_the_real_agent_refuses(agent, test_agent_path, args, status, stream):
    done = run_agent_locally(test_agent_path, args, control=agent.control_path)
    assert done.returncode == status
    assert getattr(done, stream).strip()
    assert agent.records() == []


def test_agent_without_control_file_succeeds_quietly(test_agent_path, workspace):
    done = run_agent_locally(test_agent_path, ["rm", "--project", "a", "--domain", "b"], control=None)
    assert done.returncode == 0 and done.stderr == b""
    assert len(done.stdout.splitlines()) == 1
    missing = run_agent_locally(test_agent_path, ["rm", "--project", "a", "--domain", "b"],
                                control=workspace.tmpdir / "absent.json")
    assert (missing.returncode, missing.stdout) == (0, done.stdout)


def test_server_curl_downloads_from_the_distribution_service(sandbox, dist, agent_download, test_agent_path,
                                                              workspace):
    versioned, unversioned = agent_download
    dist.route(versioned, b"gone", status=404)
    target = unique_server_path(workspace, "wl-sandbox-dl")
    # The versioned address fails, so the fallback is fetched.
    command = (f"curl -fsSL {dist.url}{versioned} -o {target} || "
               f"curl -fsSL {dist.url}{unversioned} -o {target} && chmod +x {target}")
    done = sandbox.ssh_run(None, command)
    assert done.returncode == 0, done.stderr
    assert sandbox.files.read_bytes(target) == test_agent_path.read_bytes()
    assert sandbox.files.is_executable(target)
    assert dist.requests == [versioned, unversioned]

    missing = sandbox.ssh_run(None, f"curl -fsSL {dist.url}/api/nothing -o {target}.2")
    assert missing.returncode != 0
    assert dist.requests[-1] == "/api/nothing"


def test_distribution_service_answers_its_routes_and_records_requests(dist):
    def fetch(path):
        with urllib.request.urlopen(f"{dist.url}{path}", timeout=10) as answer:
            return answer.status, answer.read()

    assert fetch("/api/latest") == (200, f"{project_version()}\n".encode())
    dist.route("/moved", status=302, headers={"Location": "/api/latest"})
    assert fetch("/moved") == (200, f"{project_version()}\n".encode())
    with pytest.raises(urllib.error.HTTPError) as unknown:
        fetch("/api/download/windows-amd64?x=1")
    assert unknown.value.code == 404
    assert dist.requests == ["/api/latest", "/moved", "/api/latest", "/api/download/windows-amd64?x=1"]
