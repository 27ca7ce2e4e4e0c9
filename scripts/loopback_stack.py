"""The demo's server: a real deployment target on loopback, private to one run.

The server is this machine, reached over real SSH on 127.0.0.1 at a free
port (tests/e2e/sandbox.py), with a /tmp of its own. wrenlift installs the
real agent there the way it does on any server: the server's curl fetches
it from a distribution service, here the build's static distribution tree
served on loopback. Behind the agent are podman with a store of its own and
caddy on free loopback ports (tests/e2e/server_stack.py); containers use
slirp4netns, so no traffic leaves loopback. Leaving the `with` block removes
the containers and images, stops caddy and sshd, and deletes the directory.

    with LoopbackStack(workdir, dist_tree) as server:
        subprocess.run([wrenlift, "push"], env=server.client_env(home))
        print(server.fetch_page("hello.localhost").stdout)
"""

from __future__ import annotations

import contextlib
import functools
import os
import shlex
import subprocess
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Mapping

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from sandbox import Sandbox  # noqa: E402
from server_stack import ServerStack  # noqa: E402

FETCH_TIMEOUT = 30


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


class StaticTree:
    """A directory served over HTTP on a free loopback port, as a static web server would."""

    def __init__(self, directory: str | os.PathLike):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler,
                                                                                directory=str(directory)))
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self) -> "StaticTree":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class LoopbackStack:
    """Attributes once started: `sandbox`, `stack`, `dist_url`."""

    def __init__(self, workdir: str | os.PathLike, dist_tree: str | os.PathLike):
        # Its "stack" and "sandbox" directories go in there; podman refuses
        # a run root longer than 50 characters, so keep the path short.
        self.workdir = Path(workdir)
        self.dist_tree = Path(dist_tree)
        if not (self.dist_tree / "api" / "latest").is_file():
            raise RuntimeError(f"{self.dist_tree} holds no distribution tree (build the dist_tree target)")
        self._resources = contextlib.ExitStack()
        self.sandbox: Sandbox | None = None
        self.stack: ServerStack | None = None
        self.dist_url = ""

    def __enter__(self) -> "LoopbackStack":
        # caddy runs as its own user, as on a server: it reads the stack's
        # Caddyfile and the agent's sites in here.
        self.workdir.chmod(0o755)
        try:
            self.dist_url = self._resources.enter_context(StaticTree(self.dist_tree)).url
            self.stack = self._resources.enter_context(ServerStack(self.workdir / "stack"))
            # The agent's podman store and state root are the stack's: the
            # server sees them at their own paths.
            self.sandbox = self._resources.enter_context(
                Sandbox(self.workdir / "sandbox", server_env=self.stack.env, shared_dirs=[self.stack.workdir]))
            self._resources.callback(self._remove_containers_on_the_server)
        except BaseException:
            self._resources.close()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        self._resources.close()

    def client_env(self, home: str | os.PathLike, *, tmpdir: str | os.PathLike | None = None,
                   extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
        """wrenlift's environment: the server's clients first on PATH, this distribution service."""
        return self.sandbox.env(home, tmpdir=tmpdir, dist_url=self.dist_url, record=False, extra=extra)

    def curl_command(self, domain: str) -> list[str]:
        """The curl that fetches the page deployed for `domain` through caddy."""
        port = self.stack.http_port
        return ["curl", "-sS", "--noproxy", "*", "--resolve", f"{domain}:{port}:127.0.0.1",
                f"http://{domain}:{port}/"]

    def curl_line(self, domain: str) -> str:
        return shlex.join(self.curl_command(domain))

    def fetch_page(self, domain: str) -> subprocess.CompletedProcess:
        return subprocess.run(self.curl_command(domain), capture_output=True, text=True, timeout=FETCH_TIMEOUT,
                              stdin=subprocess.DEVNULL)

    def _remove_containers_on_the_server(self) -> None:
        # The containers run in the server's mount namespace, where their
        # file systems are mounted: they are stopped and removed there,
        # before the stack removes the images.
        self.sandbox.files.run(["podman", "--root", str(self.stack.podman_root), "--runroot",
                                str(self.stack.podman_runroot), "rm", "--all", "--force", "--time", "0"],
                               check=False)
