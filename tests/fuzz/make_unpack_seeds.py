#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_unpack into corpus/unpack: the archives the
agent's unpack tests use, hostile and damaged ones first, each as small as it
can be. A seed's first byte is the target's layer switch: 2, the rest is a tar
stream the target gzips after making its header checksums right; 0, the same
with the checksums as they are; 1, the rest is the uploaded file itself.

    python3 tests/fuzz/make_unpack_seeds.py
"""

from __future__ import annotations

import gzip
import shutil
import tarfile
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus" / "unpack"
BLOCK = 512
END = b"\0" * (2 * BLOCK)


def entry(name: str, kind: bytes = tarfile.REGTYPE, content: bytes = b"", *, link: str = "") -> bytes:
    """One ustar header and its content padded to whole blocks."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.size = len(content)
    info.linkname = link
    padding = (BLOCK - len(content) % BLOCK) % BLOCK
    return info.tobuf(tarfile.USTAR_FORMAT, "utf-8", "surrogateescape") + content + b"\0" * padding


def pax_record(key: str, value: str) -> bytes:
    """ "LEN key=value\\n", the length counting its own digits."""
    body = f" {key}={value}\n".encode()
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


def tar(*entries: bytes, end: bool = True) -> bytes:
    return b"".join(entries) + (END if end else b"")


def seeds() -> list[bytes]:
    plain = [
        # What the local program uploads, and what `tar -czf x .` gives.
        tar(entry("Dockerfile", content=b"FROM scratch\n"), entry("src", tarfile.DIRTYPE),
            entry("src/run.sh", content=b"#!/bin/sh\necho hi\n"), entry(".env.production", content=b"A=1\n")),
        tar(entry("./", tarfile.DIRTYPE), entry("./Dockerfile", content=b"FROM scratch\n"),
            entry("./src/", tarfile.DIRTYPE)),
        # Hostile: names that climb out, links, a type that is no file.
        tar(entry("../escaped", content=b"x")),
        tar(entry("ok/../../escaped", content=b"x")),
        tar(entry("/tmp/escaped-absolute", content=b"x")),
        tar(entry("link", tarfile.SYMTYPE, link="/etc/passwd")),
        tar(entry("link", tarfile.LNKTYPE, link="Dockerfile")),
        tar(entry("././@LongLink", tarfile.GNUTYPE_LONGNAME, b"../escaped\0"), entry("short", content=b"x")),
        tar(entry("PaxHeader/short", tarfile.XHDTYPE, pax_record("path", "../escaped")),
            entry("short", content=b"x")),
        tar(entry("fifo", tarfile.FIFOTYPE)),
        # Long names in both forms, and a global header to pass over.
        tar(entry("pax_global_header", tarfile.XGLTYPE, pax_record("comment", "hello")),
            entry("PaxHeader/x", tarfile.XHDTYPE, pax_record("path", "site/" + "p" * 150 + "/index.html")),
            entry("cut-short-name", content=b"page"), entry("plain.txt", content=b"plain")),
        tar(entry("././@LongLink", tarfile.GNUTYPE_LONGNAME, ("src/" + "n" * 300 + ".txt").encode() + b"\0"),
            entry("short", content=b"x")),
        # Damaged: cut in the middle of an entry, no end.
        tar(entry("file", content=b"y" * 2000), end=False)[:1024],
        tar(entry("file", content=b"z"), end=False),
        b"",
    ]
    # A wrong checksum, kept wrong.
    as_is = [tar(entry("file", content=b"z")).replace(b"file", b"gile", 1)]
    whole = [
        # The uploaded file itself: not gzip, an uncompressed tar, gzip of
        # nothing, two gzip members holding one tar.
        b"not gzip at all, and not a tar either",
        tar(entry("Dockerfile", content=b"x")),
        gzip.compress(b"", mtime=0),
        gzip.compress(tar(entry("a.txt", content=b"a"), end=False), mtime=0)
        + gzip.compress(tar(entry("b.txt", content=b"b")), mtime=0),
    ]
    return [b"\2" + seed for seed in plain] + [b"\0" + seed for seed in as_is] + [b"\1" + seed for seed in whole]


def main() -> None:
    shutil.rmtree(CORPUS, ignore_errors=True)
    CORPUS.mkdir(parents=True)
    for number, seed in enumerate(seeds()):
        (CORPUS / f"seed-{number:02d}").write_bytes(seed)


if __name__ == "__main__":
    main()
