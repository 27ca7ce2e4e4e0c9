"""Uploads as the local program leaves them on the server, for projects the
`upload` fixture does not cover: any name, any archive bytes, any folder."""

from __future__ import annotations

import io
import shutil
import tarfile
import uuid
from contextlib import contextmanager
from pathlib import Path


def unique(prefix: str = "wl") -> str:
    return f"{prefix}{uuid.uuid4().hex[:8]}"


def tar_gz_of(project_dir: Path) -> bytes:
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for path in sorted(project_dir.rglob("*")):
            tar.add(path, arcname=str(path.relative_to(project_dir)), recursive=False)
    return data.getvalue()


@contextmanager
def uploaded(name: str, archive: bytes, folder: Path | None = None):
    """Writes `archive` as {folder}/{name}.tar.gz (folder: /tmp/{name}) and
    removes the folder afterwards; yields the folder."""
    folder = folder or Path("/tmp") / name
    folder.mkdir(parents=True, exist_ok=True)
    # As the local program leaves them: the folder and the archive its own.
    folder.chmod(0o700)
    (folder / f"{name}.tar.gz").write_bytes(archive)
    (folder / f"{name}.tar.gz").chmod(0o600)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
