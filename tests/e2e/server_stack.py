"""The programs a real deployment needs on the server, private to one run.

`ServerStack` gives the agent (`wrenlift-server`) its own podman store, its
own state root and its own caddy, whose admin API and HTTP port are free
loopback ports; it builds a base image from busybox-static, since these
machines reach no image registry. `env` holds the agent's settings that
point it at all of this; containers use podman's slirp4netns network, so no
traffic leaves loopback. `stop` removes every container, image and process
it started.

Caddy runs the way Debian's caddy.service runs it: from the server's own
Caddyfile (Debian's default, its site on the test's HTTP port serving a
small folder, plus one site of the owner's and the test's global options),
with the unit's command lines, as the user `caddy` where this process is
root and that user exists (`runuser -u caddy`).

    with ServerStack() as stack:
        subprocess.run([agent, "push", ...], env={**os.environ, **stack.env})
        status, body = stack.fetch("hello.localhost")
"""

from __future__ import annotations

import http.client
import io
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

BASE_IMAGE = "localhost/wrenlift-busybox:latest"
BUSYBOX = "/bin/busybox"
# Programs a test application or the example runs, each a link to busybox.
APPLETS = ("sh", "httpd", "echo", "sleep", "cat", "ls", "false", "true", "env")
START_TIMEOUT = 15.0
CADDY_USER = "caddy"
# A site the owner wrote into the server's Caddyfile, in the form the agent
# writes its own sites.
OWNER_DOMAIN = "owner.localhost"
OWNER_SITE_BODY = "the owner's own site"
OWNER_PAGE = "the owner's default page\n"

# Debian's /etc/caddy/Caddyfile as the caddy package installs it; PORT and
# ROOT are replaced by the test's HTTP port and folder.
DEBIAN_DEFAULT_CADDYFILE = """\
# The Caddyfile is an easy way to configure your Caddy web server.
#
# Unless the file starts with a global options block, the first
# uncommented line is always the address of your site.
#
# To use your own domain name (with automatic HTTPS), first make
# sure your domain's A/AAAA DNS records are properly pointed to
# this machine's public IP, then replace ":PORT" below with your
# domain name.

:PORT {
\t# Set this path to your site's directory.
\troot * ROOT

\t# Enable the static file server.
\tfile_server

\t# Another common task is to set up a reverse proxy:
\t# reverse_proxy localhost:8080

\t# Or serve a PHP site through php-fpm:
\t# php_fastcgi localhost:9000
}

# Refer to the Caddy docs for more information:
# https://caddyserver.com/docs/caddyfile
"""


class StackError(RuntimeError):
    pass


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def busybox_rootfs_tar() -> bytes:
    """A root file system of busybox and links to it, as an uncompressed tar."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        for directory in ("bin", "tmp", "www"):
            info = tarfile.TarInfo(directory)
            info.type = tarfile.DIRTYPE
            info.mode = 0o1777 if directory == "tmp" else 0o755
            tar.addfile(info)
        tar.add(BUSYBOX, arcname="bin/busybox")
        for applet in APPLETS:
            info = tarfile.TarInfo(f"bin/{applet}")
            info.type = tarfile.SYMTYPE
            info.linkname = "busybox"
            tar.addfile(info)
    return data.getvalue()


class ServerStack:
    def __init__(self, workdir: str | os.PathLike | None = None, *, http_port: int = 0,
                 global_options: list[str] | None = None, launcher: list[str] | None = None):
        """`http_port` 0 takes a free one; `global_options` are more lines of the Caddyfile's global options
        block (caddy's HTTPS port, free unless they give `https_port`); `launcher` goes before caddy's and
        podman's command lines (a private namespace, for one)."""
        self._owns_workdir = workdir is None
        self._wanted_http_port = http_port
        self._global_options = list(global_options or [])
        self._launcher = list(launcher or [])
        self.workdir = Path(tempfile.mkdtemp(prefix="wrenlift-stack-") if workdir is None else workdir).resolve()
        self.podman_root = self.workdir / "podman-root"
        self.podman_runroot = self.workdir / "podman-run"
        self.state_root = self.workdir / "state"
        self.caddy_home = self.workdir / "caddy-home"
        self.caddy_log = self.workdir / "caddy.log"
        self.caddyfile = self.workdir / "etc-caddy" / "Caddyfile"
        self.owner_root = self.workdir / "owner-site"
        self.owner_caddyfile_text = ""
        self.caddy_user: str | None = None
        self.http_port = 0
        # Where caddy would serve HTTPS: the agent checks that no other
        # program holds it, and 443 is this machine's.
        self.https_port = 0
        self.admin_port = 0
        self._caddy: subprocess.Popen | None = None

    def __enter__(self) -> "ServerStack":
        self.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    @property
    def env(self) -> dict[str, str]:
        """The agent's settings for this stack."""
        return {
            "WRENLIFT_SERVER_STATE_ROOT": str(self.state_root),
            "WRENLIFT_SERVER_HTTP_PORT": str(self.http_port),
            "WRENLIFT_SERVER_HTTPS_PORT": str(self.https_port),
            "WRENLIFT_SERVER_CADDY_ADMIN": f"127.0.0.1:{self.admin_port}",
            "WRENLIFT_SERVER_PODMAN_ROOT": str(self.podman_root),
            "WRENLIFT_SERVER_PODMAN_RUNROOT": str(self.podman_runroot),
            "WRENLIFT_SERVER_PODMAN_NETWORK": "slirp4netns",
            "WRENLIFT_SERVER_PULL": "never",
            "WRENLIFT_SERVER_DRAIN_MS": "500",
            "WRENLIFT_SERVER_CADDYFILE": str(self.caddyfile),
            # Where each push and rm keeps the agent as a command: never this
            # machine's /usr/local.
            "WRENLIFT_SERVER_INSTALL_ROOT": str(self.workdir / "install"),
        }

    def start(self) -> None:
        for directory in (self.workdir, self.state_root, self.caddy_home, self.caddyfile.parent, self.owner_root):
            directory.mkdir(parents=True, exist_ok=True)
            # caddy's own user reads the configuration, the owner's folder and
            # the agent's sites under the state root.
            directory.chmod(0o755)
        try:
            self.http_port = self._wanted_http_port or free_port()
            self.https_port = self._given_https_port() or free_port()
            self.admin_port = free_port()
            self._write_owners_caddyfile()
            self.caddy_user = self._caddy_user()
            if self.caddy_user is not None:
                shutil.chown(self.caddy_home, user=self.caddy_user, group=self.caddy_user)
            self.start_caddy()
            self._make_base_image()
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        if self.podman_root.exists():
            self.podman("rm", "--all", "--force", "--time", "0", check=False)
            self.podman("rmi", "--all", "--force", check=False)
        self.stop_caddy()
        if self._owns_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def podman(self, *args: str, check: bool = True, timeout: float = 120) -> subprocess.CompletedProcess:
        done = subprocess.run([*self._launcher, "podman", "--root", str(self.podman_root), "--runroot", str(self.podman_runroot),
                               *args], capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise StackError(f"podman {' '.join(args)} failed ({done.returncode}): {done.stderr}")
        return done

    def fetch(self, domain: str, path: str = "/", timeout: float = 5) -> tuple[int, str]:
        """GET through caddy with `domain` as the host, as a browser would."""
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        try:
            connection.request("GET", path, headers={"Host": domain})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def caddy_output(self) -> str:
        try:
            return self.caddy_log.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def caddy_command(self, *args: str) -> list[str]:
        """caddy with these arguments, as caddy's own user when the stack runs it so."""
        command = ["caddy", *args]
        if self.caddy_user is not None:
            command = ["runuser", "-u", self.caddy_user, "--", *command]
        return [*self._launcher, *command]

    def start_caddy(self) -> None:
        """Starts caddy with caddy.service's ExecStart command line."""
        # Its data and configuration directories follow XDG_*: they stay in
        # the work directory, not in caddy's home.
        env = {**os.environ, "HOME": str(self.caddy_home), "XDG_DATA_HOME": str(self.caddy_home / "data"),
               "XDG_CONFIG_HOME": str(self.caddy_home / "config")}
        with open(self.caddy_log, "ab") as log:
            self._caddy = subprocess.Popen(self.caddy_command("run", "--environ", "--config", str(self.caddyfile)),
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                           cwd="/", start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._caddy.poll() is not None:
                raise StackError(f"caddy exited with {self._caddy.returncode}:\n{self.caddy_output()}")
            try:
                with socket.create_connection(("127.0.0.1", self.admin_port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise StackError(f"caddy did not listen within {START_TIMEOUT:.0f} s:\n{self.caddy_output()}")

    def stop_caddy(self) -> None:
        """Ends caddy as systemd stops the unit: SIGTERM to all of it."""
        caddy, self._caddy = self._caddy, None
        if caddy is None or caddy.poll() is not None:
            return
        try:
            os.killpg(caddy.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            caddy.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(caddy.pid, signal.SIGKILL)
            caddy.wait()

    def restart_caddy(self) -> None:
        self.stop_caddy()
        self.start_caddy()

    def reload_caddy(self) -> subprocess.CompletedProcess:
        """Reloads caddy with caddy.service's ExecReload command line."""
        return subprocess.run(self.caddy_command("reload", "--config", str(self.caddyfile), "--force"),
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, cwd="/")

    def _caddy_user(self) -> str | None:
        if os.geteuid() != 0 or shutil.which("runuser") is None:
            return None
        try:
            pwd.getpwnam(CADDY_USER)
        except KeyError:
            return None
        # The agent checks its sites as caddy's user too, so running caddy as
        # root instead would only hide the fault.
        for folder in (self.workdir, *self.workdir.parents):
            if not folder.stat().st_mode & stat.S_IXOTH:
                raise StackError(f"caddy's user cannot pass through {folder}: make it o+x")
        return CADDY_USER

    def _given_https_port(self) -> int:
        for line in self._global_options:
            words = line.split()
            if len(words) == 2 and words[0] == "https_port":
                return int(words[1])
        return 0

    def _write_owners_caddyfile(self) -> None:
        (self.owner_root / "index.html").write_text(OWNER_PAGE, encoding="utf-8")
        default = DEBIAN_DEFAULT_CADDYFILE.replace(":PORT", f":{self.http_port}").replace("ROOT",
                                                                                         str(self.owner_root))
        self.owner_caddyfile_text = (
            "{\n"
            f"\tadmin 127.0.0.1:{self.admin_port}\n"
            f"\thttp_port {self.http_port}\n"
            + ("" if self._given_https_port() else f"\thttps_port {self.https_port}\n") +
            "\tskip_install_trust\n"
            + "".join(f"\t{line}\n" for line in self._global_options) +
            "}\n\n"
            f"{default}\n"
            f"http://{OWNER_DOMAIN} {{\n\trespond \"{OWNER_SITE_BODY}\"\n}}\n")
        self.caddyfile.write_text(self.owner_caddyfile_text, encoding="utf-8")
        self.caddyfile.chmod(0o644)

    def _make_base_image(self) -> None:
        rootfs = self.workdir / "busybox-rootfs.tar"
        rootfs.write_bytes(busybox_rootfs_tar())
        self.podman("import", "--change", 'CMD ["sh"]', str(rootfs), BASE_IMAGE)
        rootfs.unlink()


def write_web_app(directory: Path, page: str, *, command: list[str] | None = None, extra_dockerfile: str = "",
                  port: int = 8080) -> Path:
    """A project serving `page` at / with busybox httpd (or running `command`)."""
    (directory / "public").mkdir(parents=True, exist_ok=True)
    (directory / "public" / "index.html").write_text(page, encoding="utf-8")
    run = command or ["httpd", "-f", "-p", str(port), "-h", "/www"]
    words = ", ".join(f'"{word}"' for word in run)
    (directory / "Dockerfile").write_text(
        f"FROM {BASE_IMAGE}\nCOPY public /www\n{extra_dockerfile}CMD [{words}]\n", encoding="utf-8")
    return directory
