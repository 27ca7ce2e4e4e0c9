"""Keeps the demo's server on loopback running until Ctrl-C.

The server is the demo's loopback stack (loopback_stack.py): real SSH on
127.0.0.1, the real agent fetched by the server's curl from the build's
distribution tree, podman and caddy private to this run, so a push made by
hand is a real deployment whose page curl can fetch. A home directory of
its own holds the one key the server accepts and a known_hosts that trusts
it, so that trying `wrenlift configure` never touches the caller's
~/.wrenlift or ~/.ssh. What to set in a shell, and what to answer, is
printed once the server is up; the first lines, up to the empty line, are
shell commands that can be pasted as they are. Ctrl-C (or SIGTERM) stops
and removes all of it.
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import sys
import tempfile
from pathlib import Path

from loopback_stack import ROOT, LoopbackStack

EXAMPLE = ROOT / "examples" / "hello"


def make_home(server: LoopbackStack, home: Path) -> Path:
    """A home whose ~/.ssh holds the accepted key and trusts the server."""
    ssh_dir = home / ".ssh"
    ssh_dir.mkdir(parents=True, mode=0o700)
    key = ssh_dir / "id_ed25519"
    shutil.copyfile(server.sandbox.client_key, key)
    key.chmod(0o600)
    shutil.copyfile(f"{server.sandbox.client_key}.pub", f"{key}.pub")
    server.sandbox.trust_host(home)
    return key


def hand_over(paths: list[Path]) -> None:
    """Started through sudo, the files the second terminal uses belong to the user who asked."""
    uid, gid = os.environ.get("SUDO_UID"), os.environ.get("SUDO_GID")
    if os.geteuid() != 0 or not uid or not gid:
        return
    for top in paths:
        for path in [top, *top.rglob("*")]:
            os.chown(path, int(uid), int(gid), follow_symlinks=False)


def instructions(server: LoopbackStack, wrenlift: str, home: Path, key: Path, project: Path,
                 domain: str) -> str:
    sandbox = server.sandbox
    path = f"{sandbox.bin_dir}:{Path(wrenlift).resolve().parent}"
    exports = [
        f"export PATH={shlex.quote(path)}:\"$PATH\"",
        f"export HOME={shlex.quote(str(home))}",
        f"export WRENLIFT_DIST_URL={shlex.quote(server.dist_url)}",
        "export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost",
        "unset WRENLIFT_IP WRENLIFT_USER WRENLIFT_SSH_KEY_PATH WRENLIFT_DEV SSH_AUTH_SOCK",
    ]
    answers = [
        "Please enter your server's IP address:   127.0.0.1",
        f"Please enter your server's username:     {sandbox.user}",
    ]
    if sandbox.user == "root":
        answers.append("Do you want to use a different user instead? (y/n)   n")
    return "\n".join([
        *exports,
        "",
        f"sshd is listening on 127.0.0.1:{sandbox.port}; the distribution service on {server.dist_url};",
        f"caddy serves deployed sites on 127.0.0.1:{server.stack.http_port}.",
        "In another terminal, paste the lines above (ssh, scp and ssh-keyscan then reach this server),",
        "then run `wrenlift configure` and answer:",
        *(f"    {line}" for line in answers),
        f"The key is found by itself: {key} (the only key in that home's .ssh).",
        "Then push the example project with that configuration:",
        f"    cd {shlex.quote(str(project))} && wrenlift push",
        "and fetch the deployed page through caddy:",
        f"    {server.curl_line(domain)}",
        "Press Ctrl-C here to stop the server and remove everything it started.",
    ])


def main(wrenlift: str, dist_tree: str) -> int:
    domain = json.loads((EXAMPLE / "wrenlift.json").read_text(encoding="utf-8"))["domain"]
    # Stopped by Ctrl-C or by a plain kill alike, so that the cleanup runs.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        with tempfile.TemporaryDirectory(prefix="wrenlift-loopback-") as scratch:
            scratch_dir = Path(scratch)
            scratch_dir.chmod(0o755)
            with LoopbackStack(scratch_dir, dist_tree) as server:
                home = scratch_dir / "home"
                key = make_home(server, home)
                project = scratch_dir / EXAMPLE.name
                shutil.copytree(EXAMPLE, project)
                hand_over([home, project])
                print(instructions(server, wrenlift, home, key, project, domain), flush=True)
                while True:
                    signal.pause()
    except KeyboardInterrupt:
        print("\nstopped the server and removed everything it started", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
