"""A stand-in for the distribution service, on loopback over plain HTTP.

Tests say what each path answers (`route`); every other path gets 404. A
route can also fail the way a troubled service does: `stall` accepts the
request and then sends nothing until the route is reset; `cut_after` sends
the head with the full Content-Length, that many bytes of the body, and
closes the connection. Each request's path (query included) is recorded, in
order of arrival. wrenlift
is pointed at it with WRENLIFT_DIST_URL=`url`; since the sandbox's server is
this machine, the server's curl reaches it at the same address.
"""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Mapping


class DistServer:
    def __init__(self, host: str = "127.0.0.1"):
        self._host = host
        self._lock = threading.Lock()
        self._routes: dict[str, tuple[int, bytes, dict[str, str], bool, int | None]] = {}
        # Set to let stalled answers go; replaced by a fresh one on reset.
        self._release = threading.Event()
        self._requests: list[str] = []
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def __enter__(self) -> "DistServer":
        self.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def start(self) -> None:
        self._server = ThreadingHTTPServer((self._host, 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="dist-server", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._release.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = self._thread = None

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        """The service's origin, without a trailing slash."""
        return f"http://{self._host}:{self.port}"

    def route(self, path: str, body: bytes | str = b"", status: int = 200,
              headers: Mapping[str, str] | None = None, *, stall: bool = False,
              cut_after: int | None = None) -> None:
        """Answer GET `path` with `status` and `body` (text is sent as UTF-8),
        or stall, or cut the body short (see the module's description)."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        with self._lock:
            self._routes[path] = (status, body, dict(headers or {}), stall, cut_after)

    def reset(self) -> None:
        """Forget every route and every recorded request; stalled answers end."""
        with self._lock:
            self._routes.clear()
            self._requests.clear()
            self._release.set()
            self._release = threading.Event()

    @property
    def requests(self) -> list[str]:
        with self._lock:
            return list(self._requests)

    def _answer(self, path: str) -> tuple[int, bytes, dict[str, str], bool, int | None, threading.Event]:
        with self._lock:
            self._requests.append(path)
            return (*self._routes.get(path, (404, b"not found\n", {}, False, None)), self._release)

    def _handler_class(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                status, body, headers, stall, cut_after, release = service._answer(self.path)
                if stall:
                    release.wait(timeout=300)
                    self.close_connection = True
                    return
                self.send_response(status)
                self.send_header("Content-Type", headers.get("Content-Type", "application/octet-stream"))
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers.items():
                    if name != "Content-Type":
                        self.send_header(name, value)
                self.end_headers()
                if cut_after is not None:
                    self.wfile.write(body[:cut_after])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(body)

            def log_message(self, format, *args):
                pass

        return Handler
