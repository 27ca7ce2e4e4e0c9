"""wrenlift.exe under Wine: the same texts as the Linux build, the
configuration in the profile directory, arguments that reach children
unchanged, the self-update with its cleanup script, and an archive that GNU tar
unpacks."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import win_path

VERSION = "0.6.3"


@pytest.mark.parametrize("args", [
    [],
    ["--help"],
    ["--version"],
    ["-V"],
    ["help", "push"],
    ["push", "--help"],
    ["push", "--bogus"],
    ["push", "--container-port", "99999"],
    ["rm", "--project"],
    ["pus"],
    ["configure", "extra"],
], ids=lambda args: " ".join(args) or "no arguments")
def test_help_version_and_usage_errors_are_those_of_the_linux_build(wine, args):
    linux_bin = os.environ.get("WRENLIFT_LINUX_BIN", "")
    assert linux_bin and Path(linux_bin).is_file(), "WRENLIFT_LINUX_BIN must name the Linux build's wrenlift"
    linux = subprocess.run([linux_bin, *args], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    windows = wine.run(wine.exe, *args)

    assert (windows.code, windows.out, windows.err) == (linux.returncode, linux.stdout, linux.stderr)


def answer_latest(dist, version: str = VERSION) -> dict:
    dist.route("/api/latest", version + "\n")
    return {"WRENLIFT_DIST_URL": dist.url}


def test_configure_saves_in_the_profile_and_loads_from_there(wine, dist):
    env = answer_latest(dist)
    key = wine.profile / ".ssh" / "id_ed25519"
    key.parent.mkdir(parents=True)
    key.write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real key\n-----END OPENSSH PRIVATE KEY-----\n")
    # A user name with a space, a quote and a trailing backslash: the
    # connection test's "user@ip" must reach ssh.exe as one argument.
    user = 'deploy "ops" team\\'

    saved = wine.run(wine.exe, "configure", input=f"127.0.0.1\n{user}\n", env=env)

    assert saved.code == 0, saved
    key_path = "C:\\users\\" + wine.profile.name + "\\.ssh\\id_ed25519"
    assert "✓ SSH connection test successful!" in saved.stdout
    config_file = wine.profile / ".wrenlift" / "config.json"
    assert json.loads(config_file.read_text(encoding="utf-8")) == {
        "ip": "127.0.0.1", "user": user, "ssh_key_path": key_path}
    [ssh] = wine.recorded()
    assert ssh["program"] == "ssh"
    assert ssh["args"] == ["-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15",
                           "-o", "ServerAliveCountMax=4", "-i", key_path, f"{user}@127.0.0.1", "exit"]

    loaded = wine.run(wine.exe, "configure", input="n\n", env=env)

    assert loaded.code == 0, loaded
    assert f"User: {user}\n" in loaded.stdout
    assert f"SSH key path: {key_path}\n" in loaded.stdout
    assert loaded.stdout.endswith("Config file already exists. Exiting...\n")


def cleanup_dirs(wine) -> set[Path]:
    temp = wine.profile / "Temp"
    return set(temp.glob("wrenlift-cleanup-*")) if temp.is_dir() else set()


def wait_until_gone(path: Path, timeout: float = 30.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not path.exists():
            return True
        time.sleep(0.25)
    return not path.exists()


def installed_copy(wine, tmp_path: Path) -> Path:
    app = tmp_path / "app dir"
    app.mkdir()
    exe = app / "wrenlift.exe"
    shutil.copy(wine.exe, exe)
    return exe


def test_update_replaces_the_running_program_and_cleans_up_after_it(wine, dist, tmp_path):
    exe = installed_copy(wine, tmp_path)
    original = exe.read_bytes()
    published = wine.recorder.read_bytes()
    dist.route("/api/download/windows-amd64", published)
    before = cleanup_dirs(wine)

    run = wine.run(exe, "update", env={"WRENLIFT_DIST_URL": dist.url})

    assert run.code == 0, run
    backup = exe.with_name("wrenlift.exe.backup")
    assert run.stdout == (
        "Starting update...\n"
        f"Downloading binary from: {dist.url}/api/download/windows-amd64\n"
        "Updating binary...\n"
        f"Created backup at: {win_path(backup)}\n"
        "Updated successfully.\n")
    assert exe.read_bytes() == published
    assert backup.read_bytes() == original
    # The new program was started with the same arguments, told that the
    # update is done.
    [restarted] = [line for line in wine.recorded() if line["program"] == "wrenlift"]
    assert restarted["args"] == ["update"]
    assert restarted["restarted"] == "1"
    old = exe.with_name("wrenlift.exe.old")
    # Other tests running beside this one may leave scripts of their own.
    [script_dir] = [d for d in cleanup_dirs(wine) - before
                    if win_path(old).encode() in (d / "cleanup.bat").read_bytes()]
    assert (script_dir / "cleanup.bat").read_bytes() == (
        b"timeout /t 3 /nobreak >nul 2>&1\n"
        b'del "' + win_path(old).encode() + b'" >nul 2>&1')
    assert wait_until_gone(old), "the cleanup script did not delete the old program"
    shutil.rmtree(script_dir)


def test_an_accepted_offer_restarts_with_the_same_arguments(wine, dist, tmp_path):
    exe = installed_copy(wine, tmp_path)
    env = answer_latest(dist, "0.7.0")
    dist.route("/api/download/windows-amd64", wine.recorder.read_bytes())
    before = cleanup_dirs(wine)
    args = ["push", "--domain", "shop example.com", "--project", 'say "hi"', "--path", "C:\\my projects\\shop\\"]

    run = wine.run(exe, *args, input="y\n", env=env)

    assert run.code == 0, run
    assert f"Update available {VERSION} -> 0.7.0\n!" in run.stdout
    [restarted] = [line for line in wine.recorded() if line["program"] == "wrenlift"]
    assert restarted["args"] == args
    assert wait_until_gone(exe.with_name("wrenlift.exe.old"))
    for made in cleanup_dirs(wine) - before:
        if win_path(exe).encode() in (made / "cleanup.bat").read_bytes():
            shutil.rmtree(made)


@pytest.mark.parametrize("body", [
    b"<html><body>Sorry, this page moved</body></html>\n",
    b"\x7fELF\x02\x01\x01" + bytes(200),
], ids=["error page", "linux program"])
def test_a_download_that_is_not_a_windows_program_is_refused(wine, dist, tmp_path, body):
    exe = installed_copy(wine, tmp_path)
    original = exe.read_bytes()
    dist.route("/api/download/windows-amd64", body)

    run = wine.run(exe, "update", env={"WRENLIFT_DIST_URL": dist.url})

    assert run.code == 1, run
    url = f"{dist.url}/api/download/windows-amd64"
    assert run.stderr == f'Error: "The file downloaded from {url} is not a windows-amd64 executable"\n'
    assert exe.read_bytes() == original
    assert sorted(p.name for p in exe.parent.iterdir()) == ["wrenlift.exe"]
    assert wine.recorded() == []


def test_the_archive_made_on_windows_unpacks_with_gnu_tar(wine, tmp_path):
    project = tmp_path / "shop"
    files = {
        "Dockerfile": "FROM scratch\n",
        "src/app.js": "console.log('hi')\n",
        "src/deep/dir/data.json": "{}\n",
        ".env.production": "MODE=production\n",
        "name with space.txt": "spaced\n",
    }
    left_out = ["node_modules/lib/index.js", ".env", ".git/HEAD", "debug.log"]
    for name in [*files, *left_out]:
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(files.get(name, "left out\n"))
    out = tmp_path / "out"
    out.mkdir()

    made = wine.run(wine.archive_tool, win_path(project), "shop", win_path(out))

    assert made.code == 0, made
    archive = out / "shop.tar.gz"
    with tarfile.open(archive) as tar:
        members = {m.name: m for m in tar.getmembers() if m.isfile()}
        dirs = [m for m in tar.getmembers() if m.isdir()]
    assert sorted(members) == sorted(files)
    assert {oct(m.mode) for m in members.values()} == {"0o644"}
    assert {oct(m.mode) for m in dirs} <= {"0o755"}
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(unpacked)], check=True)
    found = {str(p.relative_to(unpacked)) for p in unpacked.rglob("*") if p.is_file()}
    assert found == set(files)
    for name, text in files.items():
        assert (unpacked / name).read_text() == text
        assert (unpacked / name).stat().st_mode & 0o777 == 0o644
