"""A certificate authority on loopback for end-to-end tests: Debian's pebble,
with pebble-challtestsrv as the only DNS server it asks.

Everything listens on 127.0.0.1 only, on free ports. challtestsrv answers
every A query with 127.0.0.1 (no AAAA records), so pebble validates each
domain against this machine's caddy on the ports the test gives it; its
challenge servers are off, since caddy answers the challenges. pebble's own
listener uses a certificate made here with openssl, signed by `listener_ca`
(the package ships none): caddy's `acme_ca_root`. Both programs start
through `launcher`, a private namespace whose resolver is the test's.

    with AcmeServer(workdir, http_port=..., tls_port=..., launcher=[...]) as acme:
        caddy options: acme_ca acme.directory, acme_ca_root acme.listener_ca
        acme.issuing_root() -> PEM of the root that signs the issued certificates
"""

from __future__ import annotations

import json
import os
import signal
import socket
import ssl
import subprocess
import time
import urllib.request
from pathlib import Path

from server_stack import free_port

START_TIMEOUT = 20.0
# Measured: without these pebble sleeps before each validation and rejects
# some nonces on purpose, which only makes a test slow and its timing random.
PEBBLE_ENV = {"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0", "PEBBLE_AUTHZREUSE": "0"}


class AcmeError(RuntimeError):
    pass


def openssl(*args: str) -> None:
    done = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AcmeError(f"openssl {' '.join(args)} failed: {done.stderr}")


class AcmeServer:
    def __init__(self, workdir: Path, *, http_port: int, tls_port: int, launcher: list[str]):
        self.workdir = workdir
        self.http_port = http_port
        self.tls_port = tls_port
        self.launcher = launcher
        self.listener_ca = workdir / "listener-ca.pem"
        self.acme_port = 0
        self.management_port = 0
        self.dns_port = 0
        self.challenge_management_port = 0
        self.pebble_log = workdir / "pebble.log"
        self.challtestsrv_log = workdir / "challtestsrv.log"
        self._processes: list[subprocess.Popen] = []

    def __enter__(self) -> "AcmeServer":
        self.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    @property
    def directory(self) -> str:
        return f"https://127.0.0.1:{self.acme_port}/dir"

    def start(self) -> None:
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            self._make_listener_certificate()
            self.acme_port, self.management_port = free_port(), free_port()
            self.dns_port, self.challenge_management_port = free_port(), free_port()
            self._start([
                "pebble-challtestsrv",
                "-management", f"127.0.0.1:{self.challenge_management_port}",
                "-dns01", f"127.0.0.1:{self.dns_port}",
                "-http01", "", "-https01", "", "-tlsalpn01", "",
                "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
            ], self.challtestsrv_log, self.challenge_management_port)
            config = self.workdir / "pebble-config.json"
            config.write_text(json.dumps({"pebble": {
                "listenAddress": f"127.0.0.1:{self.acme_port}",
                "managementListenAddress": f"127.0.0.1:{self.management_port}",
                "certificate": str(self.workdir / "listener.pem"),
                "privateKey": str(self.workdir / "listener.key"),
                "httpPort": self.http_port,
                "tlsPort": self.tls_port,
                "ocspResponderURL": "",
                "externalAccountBindingRequired": False,
            }}), encoding="utf-8")
            self._start(["pebble", "-config", str(config), "-dnsserver", f"127.0.0.1:{self.dns_port}"],
                        self.pebble_log, self.acme_port)
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        for process in self._processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self._processes = []

    def issuing_root(self) -> str:
        """The root that signs the certificates pebble issues (a new one each start)."""
        context = ssl.create_default_context(cafile=str(self.listener_ca))
        with urllib.request.urlopen(f"https://127.0.0.1:{self.management_port}/roots/0", context=context,
                                    timeout=10) as response:
            return response.read().decode("ascii")

    def issued(self) -> int:
        """How many certificates pebble has issued, read from its log."""
        return self.pebble_log.read_text(encoding="utf-8", errors="replace").count("Issued certificate serial")

    def set_servfail(self, host: str) -> None:
        """DNS queries for `host` fail from now on, as when a domain's DNS is broken."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.challenge_management_port}/set-servfail",
                                         data=json.dumps({"host": host}).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            if response.status != 200:
                raise AcmeError(f"set-servfail answered {response.status}")

    def _start(self, command: list[str], log_path: Path, port: int) -> None:
        with open(log_path, "ab") as log:
            process = subprocess.Popen([*self.launcher, *command], stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=log, env={**os.environ, **PEBBLE_ENV}, cwd=self.workdir,
                                       start_new_session=True)
        self._processes.append(process)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise AcmeError(f"{command[0]} exited with {process.returncode}:\n{log_path.read_text()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AcmeError(f"{command[0]} did not listen within {START_TIMEOUT:.0f} s:\n{log_path.read_text()}")

    def _make_listener_certificate(self) -> None:
        key = self.workdir / "listener-ca.key"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(key), "-out", str(self.listener_ca), "-days", "2",
                "-subj", "/CN=wrenlift test ACME listener CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        request = self.workdir / "listener.csr"
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(self.workdir / "listener.key"), "-out", str(request), "-subj", "/CN=127.0.0.1")
        extensions = self.workdir / "listener.ext"
        extensions.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                              "extendedKeyUsage=serverAuth\n", encoding="utf-8")
        openssl("x509", "-req", "-in", str(request), "-CA", str(self.listener_ca), "-CAkey", str(key),
                "-CAcreateserial", "-out", str(self.workdir / "listener.pem"), "-days", "2",
                "-extfile", str(extensions))
        # caddy reads the CA as its own user.
        self.listener_ca.chmod(0o644)
