"""A push to a public domain against a real certificate authority on
loopback (pebble): caddy obtains the certificate, the push ends knowing that
HTTPS works, and a later push does not ask for another one. A domain whose
validation fails still deploys, with a warning that says why.

The agent, caddy and the authority run in private mount namespaces whose
resolv.conf names only 127.0.0.1 and whose hosts file holds the test's
names: no lookup of theirs reaches this machine's resolver."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from acme_server import AcmeServer
from conftest import AGENT_TIMEOUT, AgentRun
from helpers import live_record, pack_upload, remove_upload, site_file
from private_resolver import PrivateResolver
from server_stack import ServerStack, free_port, write_web_app

GOOD_DOMAINS = ("app.example.com", "other.example.com")
# Pointed elsewhere in the hosts file, and failing at the authority's DNS.
BROKEN_DOMAIN = "broken.example.com"
ELSEWHERE = "192.0.2.10"
HTTPS_WAIT = 30
BROKEN_WAIT = 6

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("pebble") is None,
                                reason="needs root (for private mount namespaces) and pebble")


class HttpsServer:
    def __init__(self, workdir: Path, stack: ServerStack, acme: AcmeServer, launcher: list[str]):
        self.workdir = workdir
        self.stack = stack
        self.acme = acme
        self.launcher = launcher
        self.root = workdir / "pebble-root.pem"
        self.root.write_text(acme.issuing_root(), encoding="ascii")

    def agent(self, agent_bin: Path, *args: str, wait: int = HTTPS_WAIT) -> AgentRun:
        env = {**os.environ, **self.stack.env, "WRENLIFT_SERVER_HTTPS_PORT": str(self.acme.tls_port),
               "WRENLIFT_SERVER_HTTPS_WAIT": str(wait), "CURL_CA_BUNDLE": str(self.root)}
        done = subprocess.run([*self.launcher, str(agent_bin), *args], env=env, capture_output=True, text=True,
                              timeout=AGENT_TIMEOUT, stdin=subprocess.DEVNULL)
        return AgentRun(list(args), done.returncode, done.stdout, done.stderr)

    def https_get(self, domain: str) -> subprocess.CompletedProcess:
        """GET https://domain/ from caddy, trusting only pebble's issuing root."""
        port = self.acme.tls_port
        return subprocess.run(["curl", "--disable", "--silent", "--show-error", "--noproxy", "*", "--max-time", "10",
                               "--resolve", f"{domain}:{port}:127.0.0.1", "--cacert", str(self.root),
                               f"https://{domain}:{port}/"], capture_output=True, text=True, timeout=30)

    def logs(self) -> str:
        return (f"--- caddy ---\n{self.stack.caddy_output()[-4000:]}\n--- pebble ---\n"
                f"{self.acme.pebble_log.read_text(errors='replace')[-3000:]}")


@pytest.fixture(scope="module")
def https_server():
    # caddy's own user passes through it.
    workdir = Path(tempfile.mkdtemp(prefix="wrenlift-https-"))
    workdir.chmod(0o755)
    resolv = workdir / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", encoding="utf-8")
    hosts = workdir / "hosts"
    hosts.write_text("127.0.0.1 localhost\n" + "".join(f"127.0.0.1 {name}\n" for name in GOOD_DOMAINS) +
                     f"{ELSEWHERE} {BROKEN_DOMAIN}\n", encoding="utf-8")
    http_port, tls_port = free_port(), free_port()
    try:
        with PrivateResolver(resolv, hosts) as namespace, \
                AcmeServer(workdir / "acme", http_port=http_port, tls_port=tls_port,
                           launcher=namespace.launcher) as acme:
            storage = workdir / "stack" / "caddy-home" / "certificates"
            options = [f"https_port {tls_port}", "default_bind 127.0.0.1", f"acme_ca {acme.directory}",
                       f"acme_ca_root {acme.listener_ca}", "storage file_system {", f"\troot {storage}", "}"]
            with ServerStack(workdir / "stack", http_port=http_port, global_options=options,
                             launcher=namespace.launcher) as stack:
                yield HttpsServer(workdir, stack, acme, namespace.launcher)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def projects(project_name):
    names = [f"{project_name}-a", f"{project_name}-b"]
    yield names
    for name in names:
        remove_upload(name)


def ready_seconds(output: str, domain: str) -> float:
    lines = [line for line in output.splitlines() if "HTTPS" in line and "ready" in line and domain in line]
    assert len(lines) == 1, output
    return float(re.search(r"([0-9.]+) s after the switch", lines[0]).group(1))


def test_certificate_is_obtained_once_and_serves_every_release(https_server, agent_bin, projects, tmp_path):
    name, domain = projects[0], GOOD_DOMAINS[0]
    first = https_server.agent(agent_bin, "push", "--project",
                               pack_upload(name, write_web_app(tmp_path / "1", "first over https\n")),
                               "--domain", domain)
    assert first.status == 0, f"{first}\n{https_server.logs()}"
    seconds = ready_seconds(first.stdout, domain)
    print(f"switch to HTTPS ready: {seconds} s")
    assert seconds < HTTPS_WAIT
    assert "Warning" not in first.stdout, str(first)
    served = https_server.https_get(domain)
    assert (served.returncode, served.stdout) == (0, "first over https\n"), served.stderr
    assert https_server.acme.issued() == 1, https_server.logs()

    second = https_server.agent(agent_bin, "push", "--project",
                                pack_upload(name, write_web_app(tmp_path / "2", "second over https\n")),
                                "--domain", domain)
    assert second.status == 0, f"{second}\n{https_server.logs()}"
    ready_seconds(second.stdout, domain)
    served = https_server.https_get(domain)
    assert (served.returncode, served.stdout) == (0, "second over https\n"), served.stderr
    assert https_server.acme.issued() == 1, https_server.logs()

    removed = https_server.agent(agent_bin, "rm", "--project", name, "--domain", domain)
    assert removed.status == 0, str(removed)


def test_failed_validation_warns_and_leaves_other_domains_alone(https_server, agent_bin, projects, tmp_path):
    broken, good = projects
    good_domain = GOOD_DOMAINS[1]
    https_server.acme.set_servfail(BROKEN_DOMAIN)
    uploads = {broken: pack_upload(broken, write_web_app(tmp_path / "broken", "not yet over https\n")),
               good: pack_upload(good, write_web_app(tmp_path / "good", "unaffected\n"))}
    runs: dict[str, AgentRun] = {}

    def push(name: str, domain: str, wait: int) -> None:
        runs[name] = https_server.agent(agent_bin, "push", "--project", uploads[name], "--domain", domain,
                                        wait=wait)

    threads = [threading.Thread(target=push, args=(broken, BROKEN_DOMAIN, BROKEN_WAIT)),
               threading.Thread(target=push, args=(good, good_domain, HTTPS_WAIT))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=AGENT_TIMEOUT + 30)

    failed = runs[broken]
    assert failed.status == 0, f"{failed}\n{https_server.logs()}"
    warnings = [line for line in failed.stdout.splitlines() if line.startswith("Warning:") and BROKEN_DOMAIN in line]
    assert len(warnings) == 1, str(failed)
    assert f"{BROKEN_DOMAIN} resolves to {ELSEWHERE}, this server is " in warnings[0]
    assert "keeps trying" in warnings[0]
    assert not any("HTTPS" in line and "ready" in line for line in failed.stdout.splitlines()), str(failed)
    # Deployed and routed all the same.
    assert live_record(https_server.stack, broken).exists()
    assert BROKEN_DOMAIN in site_file(https_server.stack, broken).read_text(encoding="utf-8")
    assert https_server.https_get(BROKEN_DOMAIN).returncode != 0

    fine = runs[good]
    assert fine.status == 0, f"{fine}\n{https_server.logs()}"
    ready_seconds(fine.stdout, good_domain)
    served = https_server.https_get(good_domain)
    assert (served.returncode, served.stdout) == (0, "unaffected\n"), served.stderr

    for name, domain in ((broken, BROKEN_DOMAIN), (good, good_domain)):
        removed = https_server.agent(agent_bin, "rm", "--project", name, "--domain", domain)
        assert removed.status == 0, str(removed)
