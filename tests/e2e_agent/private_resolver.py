"""Starts a program whose name lookups cannot leave this machine.

Run inside a new private mount namespace (`unshare --mount --propagation
private`), as root:

    private_resolver.py RESOLV_CONF HOSTS -- PROGRAM [ARG ...]

The two files are bound over /etc/resolv.conf and /etc/hosts for PROGRAM and
everything it starts: a test's resolv.conf names only 127.0.0.1 and its hosts
file the test's own names, so no lookup ever reaches this machine's resolver.
Nothing leaves the namespace.

`PrivateResolver` keeps one such namespace alive for a whole test module
and gives the command prefix (`launcher`) that runs a program inside it:
podman's network namespaces, mounted by one run of the agent, stay visible
to the next one and to the test's own podman calls.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

START_TIMEOUT = 10.0
# The holder ends by itself should a test run forget it.
HOLD_SECONDS = 3600


def bind(source: str, target: str) -> None:
    done = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise SystemExit(f"mount --bind {source} {target} failed: {done.stderr.strip()}")


def main(argv: list[str]) -> None:
    if len(argv) < 4 or argv[2] != "--":
        raise SystemExit("usage: private_resolver.py RESOLV_CONF HOSTS -- PROGRAM [ARG ...]")
    # /etc/resolv.conf may be a link (to systemd-resolved's file): the bind
    # goes over what it names, inside this namespace only.
    bind(os.path.realpath(argv[0]), os.path.realpath("/etc/resolv.conf"))
    bind(os.path.realpath(argv[1]), os.path.realpath("/etc/hosts"))
    program = argv[3:]
    os.execvp(program[0], program)


class PrivateResolver:
    def __init__(self, resolv_conf: Path, hosts: Path):
        self.resolv_conf = resolv_conf
        self.hosts = hosts
        self._holder: subprocess.Popen | None = None

    def __enter__(self) -> "PrivateResolver":
        self._holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", sys.executable, str(Path(__file__).resolve()),
             str(self.resolv_conf), str(self.hosts), "--", "sleep", str(HOLD_SECONDS)],
            stdin=subprocess.DEVNULL, start_new_session=True)
        wanted = self.hosts.read_bytes()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._holder.poll() is not None:
                raise RuntimeError(f"the namespace holder exited with {self._holder.returncode}")
            try:
                # Seen through the holder's own root: the bind is in place.
                if Path(f"/proc/{self._holder.pid}/root/etc/hosts").read_bytes() == wanted:
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("the private resolver namespace did not come up")

    def __exit__(self, *exc_info) -> None:
        holder, self._holder = self._holder, None
        if holder is not None and holder.poll() is None:
            holder.kill()
            holder.wait(timeout=10)

    @property
    def launcher(self) -> list[str]:
        assert self._holder is not None
        return ["nsenter", f"--target={self._holder.pid}", "--mount", "--"]


if __name__ == "__main__":
    main(sys.argv[1:])
