"""What the agent does with the uploaded archive: it takes it out of /tmp
(whatever happens next), keeps the unpacked secrets root-only, unpacks
within bounds, takes archives made with `tar -C dir .`, and reads only the
canonical upload folder."""

from __future__ import annotations

import gzip
import io
import os
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from agent_uploads import tar_gz_of, unique, uploaded
from conftest import containers, image_tags
from server_stack import write_web_app


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def releases_dir(stack, project: str) -> Path:
    return stack.state_root / "projects" / project / "releases"


def release_dirs(stack, project: str) -> list[Path]:
    releases = releases_dir(stack, project)
    return list(releases.iterdir()) if releases.exists() else []


def test_the_upload_is_gone_and_the_secrets_are_root_only_after_a_push(stack, agent, upload, project_name,
                                                                      tmp_path):
    write_web_app(tmp_path / "app", "with secrets\n")
    (tmp_path / "app" / ".env.production").write_text("API_KEY=do-not-share\n")
    os.chmod(tmp_path / "app" / ".env.production", 0o644)
    uploaded_dir = upload(tmp_path / "app")
    run = agent("push", "--project", uploaded_dir, "--domain", f"{project_name}.localhost")
    assert run.status == 0, str(run)
    assert not (Path(uploaded_dir) / f"{project_name}.tar.gz").exists(), "the upload stays readable in /tmp"
    assert mode_of(releases_dir(stack, project_name)) == 0o700
    assert mode_of(releases_dir(stack, project_name) / "1" / ".env.production") == 0o600
    assert stack.fetch(f"{project_name}.localhost") == (200, "with secrets\n")
    # The container still gets its environment from the file.
    assert "API_KEY=do-not-share" in stack.podman("exec", f"{project_name}-1", "env").stdout


FAILURES = {
    "build error": lambda app: write_web_app(app, "x\n", extra_dockerfile="COPY no-such-file /nowhere\n"),
    "no Dockerfile": lambda app: (write_web_app(app, "x\n"), (app / "Dockerfile").unlink()),
    "never healthy": lambda app: write_web_app(app, "x\n", command=["sleep", "600"]),
}


@pytest.mark.parametrize("kind", sorted(FAILURES))
def test_the_upload_is_gone_after_a_failed_push(stack, agent, upload, project_name, tmp_path, kind):
    FAILURES[kind](tmp_path / "app")
    (tmp_path / "app" / ".env.production").write_text("API_KEY=do-not-share\n")
    uploaded_dir = upload(tmp_path / "app")
    run = agent("push", "--project", uploaded_dir, "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "3"})
    assert run.status == 1, str(run)
    assert not (Path(uploaded_dir) / f"{project_name}.tar.gz").exists(), str(run)


def test_an_invalid_request_takes_the_upload_away_too(stack, agent, upload, project_name, tmp_path):
    uploaded_dir = upload(write_web_app(tmp_path / "app", "x\n"))
    run = agent("push", "--project", uploaded_dir, "--domain", "bad domain;{")
    assert run.status == 1, str(run)
    assert not (Path(uploaded_dir) / f"{project_name}.tar.gz").exists()
    assert not (stack.state_root / "projects" / project_name).exists()


def test_an_archive_of_dot_made_by_tar_is_deployed(stack, agent, project_name, tmp_path):
    app = write_web_app(tmp_path / "app", "made by tar\n")
    folder = Path("/tmp") / project_name
    folder.mkdir()
    try:
        subprocess.run(["tar", "-C", str(app), "-czf", str(folder / f"{project_name}.tar.gz"), "."], check=True)
        listing = subprocess.run(["tar", "-tzf", str(folder / f"{project_name}.tar.gz")], check=True,
                                 capture_output=True, text=True).stdout.split()
        assert listing[0] == "./", listing
        run = agent("push", "--project", str(folder), "--domain", f"{project_name}.localhost")
    finally:
        subprocess.run(["rm", "-rf", str(folder)], check=True)
    assert run.status == 0, str(run)
    assert stack.fetch(f"{project_name}.localhost") == (200, "made by tar\n")


@pytest.mark.parametrize("given", ["/tmp/../tmp/{p}-x/elsewhere/{p}", "/tmp/./{p}", "/tmp//{p}", "/var/tmp/{p}"])
def test_only_the_canonical_upload_folder_is_read(stack, agent, tmp_path, given):
    name = unique()
    path = given.format(p=name)
    # The archive really is where the path leads: the agent must still refuse.
    folder = Path(os.path.normpath(path))
    try:
        with uploaded(name, tar_gz_of(write_web_app(tmp_path / "app", "elsewhere\n")), folder) as where:
            run = agent("push", "--project", path, "--domain", f"{name}.localhost")
            assert (where / f"{name}.tar.gz").exists(), "a file outside the upload folder was removed"
    finally:
        subprocess.run(["rm", "-rf", f"/tmp/{name}-x"], check=True)
    assert run.status == 1, str(run)
    assert f"--project must be the upload folder /tmp/{name}" in run.stderr, str(run)
    assert "Building image" not in run.stdout
    assert not (stack.state_root / "projects" / name).exists()


BAD_UPLOADS = {
    "empty": (b"", "The uploaded archive is empty"),
    "not gzip": (b"PK\x03\x04 a zip, say", "The uploaded archive is not gzip-compressed: upload a .tar.gz"),
    "gzip of nothing": (gzip.compress(b""), "The uploaded archive holds no files"),
}


@pytest.mark.parametrize("kind", sorted(BAD_UPLOADS))
def test_an_upload_that_is_no_archive_is_told_so(stack, agent, kind):
    name = unique()
    content, message = BAD_UPLOADS[kind]
    with uploaded(name, content) as folder:
        run = agent("push", "--project", str(folder), "--domain", f"{name}.localhost")
    assert run.status == 1, str(run)
    assert run.stderr == f"Error: {message}\n", str(run)
    assert release_dirs(stack, name) == []


def archive_with_entry(name: str, content: bytes) -> bytes:
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for entry, body in (("Dockerfile", b"FROM scratch\n"), (name, content)):
            info = tarfile.TarInfo(entry)
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    return data.getvalue()


def test_an_entry_that_cannot_be_written_is_named(stack, agent):
    name = unique()
    entry = "src/" + "n" * 300 + ".js"
    with uploaded(name, archive_with_entry(entry, b"x")) as folder:
        run = agent("push", "--project", str(folder), "--domain", f"{name}.localhost")
    assert run.status == 1, str(run)
    assert f'Cannot unpack the archive entry "{entry}": File name too long' in run.stderr, str(run)
    assert release_dirs(stack, name) == []


def test_a_project_without_a_dockerfile_is_told_so_before_building(stack, agent, upload, project_name, tmp_path):
    app = write_web_app(tmp_path / "app", "x\n")
    (app / "Dockerfile").rename(app / "Dockerfile.dev")
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost")
    assert run.status == 1, str(run)
    assert run.stderr == ("Error: The project has no Dockerfile (or Containerfile) at its top: "
                          "there is nothing to build\n"), str(run)
    assert "Building image" not in run.stdout, str(run)
    assert release_dirs(stack, project_name) == []


def test_a_containerfile_is_built_like_a_dockerfile(stack, agent, upload, project_name, tmp_path):
    app = write_web_app(tmp_path / "app", "containerfile\n")
    (app / "Dockerfile").rename(app / "Containerfile")
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost")
    assert run.status == 0, str(run)
    assert stack.fetch(f"{project_name}.localhost") == (200, "containerfile\n")


def test_an_upload_beyond_the_unpack_limit_is_refused_before_it_is_written(stack, agent, upload, project_name,
                                                                          tmp_path):
    app = write_web_app(tmp_path / "app", "x\n")
    # Compresses to a few kilobytes.
    (app / "zeros.bin").write_bytes(bytes(12 * 1024 * 1024))
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_UNPACK_LIMIT_MB": "8"})
    assert run.status == 1, str(run)
    assert 'The project unpacks to more than 8 MB, the most this server takes: stopped at "zeros.bin"' in \
        run.stderr, str(run)
    assert "Building image" not in run.stdout
    assert release_dirs(stack, project_name) == []
    assert image_tags(stack, project_name) == []


@pytest.fixture
def small_state_root(tmp_path):
    """A state root on a file system of 80 MB of its own."""
    root = tmp_path / "small-state"
    root.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=80m", "tmpfs", str(root)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    try:
        yield root
    finally:
        subprocess.run(["umount", str(root)], check=False)


def test_unpacking_stops_before_the_disk_fills(stack, agent, upload, project_name, tmp_path, small_state_root):
    app = write_web_app(tmp_path / "app", "x\n")
    (app / "data.bin").write_bytes(bytes(40 * 1024 * 1024))
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_STATE_ROOT": str(small_state_root)})
    assert run.status == 1, str(run)
    assert 'Not enough free space on the server to unpack "data.bin" (40 MB)' in run.stderr, str(run)
    releases = small_state_root / "projects" / project_name / "releases"
    assert not releases.exists() or list(releases.iterdir()) == []
    # Nothing of it was written before the refusal.
    assert os.statvfs(small_state_root).f_bfree * os.statvfs(small_state_root).f_frsize > 75 * 1024 * 1024


# ---- who could have written or read the upload ------------------------------------------------------------------

NOBODY = 65534


def nobody_owns(*paths: Path) -> None:
    for path in paths:
        os.chown(path, NOBODY, NOBODY, follow_symlinks=False)


def folder_of_nobody(folder: Path, archive: Path) -> None:
    nobody_owns(folder, archive)


def folder_is_a_link(folder: Path, archive: Path) -> None:
    # The upload sits in another folder; the link at the folder's name is nobody's.
    elsewhere = folder.with_name(folder.name + "-elsewhere")
    folder.rename(elsewhere)
    folder.symlink_to(elsewhere)
    nobody_owns(folder)


def folder_writable_by_all(folder: Path, archive: Path) -> None:
    folder.chmod(0o777)


def archive_of_nobody(folder: Path, archive: Path) -> None:
    nobody_owns(archive)


def archive_writable_by_group(folder: Path, archive: Path) -> None:
    archive.chmod(0o620)


def archive_is_a_link(folder: Path, archive: Path) -> None:
    target = folder / "real.tar.gz"
    archive.rename(target)
    archive.symlink_to(target)


def archive_with_a_second_name(folder: Path, archive: Path) -> None:
    # As another user who kept a name of the file to swap its content or read it.
    os.link(archive, folder.with_name(folder.name + "-second-name.tar.gz"))


FOLDER_REFUSAL = "The upload folder /tmp/{n} {why}. Remove it (rm -r /tmp/{n}) and push again"
ARCHIVE_REFUSAL = ("The uploaded archive /tmp/{n}/{n}.tar.gz {why}. Remove it (rm -f /tmp/{n}/{n}.tar.gz) and "
                   "push again")
DISTRUSTED = {
    "folder of another user": (folder_of_nobody, FOLDER_REFUSAL,
                               "is owned by nobody (uid 65534), not by root"),
    "folder is a link": (folder_is_a_link, FOLDER_REFUSAL, "is a symbolic link owned by nobody (uid 65534)"),
    "folder writable by all": (folder_writable_by_all, FOLDER_REFUSAL,
                               "is writable by others than its owner (mode 0777)"),
    "archive of another user": (archive_of_nobody, ARCHIVE_REFUSAL, "is owned by nobody (uid 65534), not by root"),
    "archive writable by the group": (archive_writable_by_group, ARCHIVE_REFUSAL,
                                      "is writable by others than its owner (mode 0620)"),
    "archive is a link": (archive_is_a_link, ARCHIVE_REFUSAL, "is a symbolic link owned by root (uid 0)"),
    "archive with a second name": (archive_with_a_second_name, ARCHIVE_REFUSAL,
                                   "has 2 hard links: another name leads to the same file"),
}


@pytest.mark.parametrize("kind", sorted(DISTRUSTED))
def test_an_upload_others_could_have_touched_is_refused_before_it_is_read(stack, agent, tmp_path, kind):
    name = unique()
    prepare, refusal, why = DISTRUSTED[kind]
    archive_bytes = tar_gz_of(write_web_app(tmp_path / "app", "not the owner's code\n"))
    try:
        with uploaded(name, archive_bytes) as folder:
            archive = folder / f"{name}.tar.gz"
            prepare(folder, archive)
            run = agent("push", "--project", str(folder), "--domain", f"{name}.localhost")
            # Left where it was: not taken, not read.
            assert os.path.lexists(archive)
    finally:
        for leftover in (f"/tmp/{name}", f"/tmp/{name}-elsewhere", f"/tmp/{name}-second-name.tar.gz"):
            subprocess.run(["rm", "-rf", leftover], check=True)
    assert run.status == 1, str(run)
    assert run.stderr == "Error: " + refusal.format(n=name, why=why) + "\n", str(run)
    assert "Building image" not in run.stdout
    assert not (stack.state_root / "projects" / name).exists()


def test_an_upload_of_the_login_user_that_started_the_agent_through_sudo_is_taken(stack, agent, tmp_path):
    name = unique()
    with uploaded(name, tar_gz_of(write_web_app(tmp_path / "app", "from the login user\n"))) as folder:
        folder.chmod(0o700)
        nobody_owns(folder, folder / f"{name}.tar.gz")
        # As sudo starts it for that user; anyone else's upload stays refused.
        run = agent("push", "--project", str(folder), "--domain", f"{name}.localhost",
                    env={"SUDO_UID": str(NOBODY)})
        assert not (folder / f"{name}.tar.gz").exists()
    assert run.status == 0, str(run)
    assert stack.fetch(f"{name}.localhost") == (200, "from the login user\n")
