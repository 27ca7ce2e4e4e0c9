"""Starts a program with a /tmp of its own, for a test server.

Run inside a new private mount namespace (`unshare --mount --propagation
private`), as root:

    private_tmp.py PRIVATE_DIR [SHARED_DIR ...] -- PROGRAM [ARG ...]

PRIVATE_DIR becomes /tmp for PROGRAM and everything it starts, so the
server paths a push uses (/tmp/wrenlift-server, /tmp/{project}) stay apart
from every other test server's and from this machine's. Each SHARED_DIR
under /tmp stays visible at its own path inside that /tmp: the server's
configuration, keys and whatever else the test made for it to read or
write. Nothing leaves the namespace, so the caller's /tmp is unchanged.
"""

from __future__ import annotations

import os
import subprocess
import sys

TMP = "/tmp"


def mount(*args: str) -> None:
    done = subprocess.run(["mount", *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise SystemExit(f"mount {' '.join(args)} failed: {done.stderr.strip()}")


def under_tmp(path: str) -> str | None:
    """`path` relative to /tmp, or None when it is elsewhere (and visible as it is)."""
    relative = os.path.relpath(path, TMP)
    return None if relative == "." or relative.startswith("..") else relative


def main(argv: list[str]) -> None:
    if "--" not in argv or argv.index("--") < 1 or argv.index("--") == len(argv) - 1:
        raise SystemExit("usage: private_tmp.py PRIVATE_DIR [SHARED_DIR ...] -- PROGRAM [ARG ...]")
    split = argv.index("--")
    private = os.path.realpath(argv[0])
    program = argv[split + 1:]
    shared = sorted({os.path.realpath(path) for path in argv[1:split]}, key=lambda path: (len(path), path))
    bound: list[str] = []
    for directory in shared:
        relative = under_tmp(directory)
        # Inside a directory already bound, it is visible with it.
        if relative is None or any(directory.startswith(parent + "/") for parent in bound):
            continue
        mount_point = os.path.join(private, relative)
        os.makedirs(mount_point, exist_ok=True)
        mount("--bind", directory, mount_point)
        bound.append(directory)
    # Recursive, so that the shared directories bound inside come along.
    mount("--rbind", private, TMP)
    os.execv(program[0], program)


if __name__ == "__main__":
    main(sys.argv[1:])
