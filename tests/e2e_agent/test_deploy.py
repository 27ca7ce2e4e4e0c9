"""The real agent on this machine: push builds and starts the project as a
container behind caddy, a second push switches without a failed request, a
broken release leaves the old one serving, rm leaves nothing behind."""

from __future__ import annotations

import gzip
import io
import os
import subprocess
import tarfile
import threading
import time
from pathlib import Path

import pytest

from conftest import AgentRun, containers, image_tags, images
from server_stack import OWNER_PAGE, write_web_app


def push(agent, uploaded: str, project: str, *extra: str) -> AgentRun:
    run = agent("push", "--project", uploaded, "--domain", f"{project}.localhost", *extra)
    return run


def assert_pushed(run: AgentRun) -> None:
    assert run.status == 0, str(run)


# caddy 2.6 takes up a new listening socket at each reload of its
# configuration and closes the old one; a connection the kernel had queued on
# the old socket, not yet accepted, is reset. A push reloads caddy once, and
# a client with one request at a time has at most one connection queued, so
# the switch may cost that client one reset and nothing else (with caddy
# alone, a client that opens connections without a pause sees a reset in
# about 6 reloads of 100). Any other failure, or a second reset, is the
# switch's.
RESETS_A_RELOAD_MAY_CAUSE = 1


def served(stack, project: str) -> tuple[int, str]:
    return stack.fetch(f"{project}.localhost")


def test_push_serves_the_page_through_the_proxy_and_rm_leaves_nothing(stack, agent, upload, project_name, tmp_path):
    uploaded = upload(write_web_app(tmp_path / "app", "first release\n"))
    run = push(agent, uploaded, project_name)
    assert_pushed(run)
    # The build's own output is streamed to the user.
    assert "STEP 1/" in run.stdout, str(run)
    assert served(stack, project_name) == (200, "first release\n")
    assert containers(stack, project_name, running_only=True) == [f"{project_name}-1"]
    state = stack.state_root / "projects" / project_name
    assert (state / "releases" / "1" / "Dockerfile").is_file()
    assert (stack.state_root / "proxy" / "sites" / f"{project_name}.caddy").is_file()
    # Published on loopback only.
    port = stack.podman("port", f"{project_name}-1", "8080/tcp").stdout.strip()
    assert port.startswith("127.0.0.1:"), port

    removed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert removed.status == 0, str(removed)
    assert containers(stack, project_name) == []
    assert images(stack, project_name) == []
    assert not (stack.state_root / "proxy" / "sites" / f"{project_name}.caddy").exists()
    assert not state.exists()
    assert not Path(uploaded).exists()
    # The domain falls through to the owner's own catch-all site again.
    assert served(stack, project_name) == (200, OWNER_PAGE)

    again = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert again.status == 0, str(again)
    assert "Nothing of" in again.stdout and "is left on this server" in again.stdout, str(again)


def test_a_second_push_switches_without_a_failed_request(stack, agent, upload, project_name, tmp_path):
    assert_pushed(push(agent, upload(write_web_app(tmp_path / "v1", "version 1\n")), project_name))
    failures: list[str] = []
    resets: list[str] = []
    bodies: list[str] = []
    done = threading.Event()

    def request_loop() -> None:
        # Bounded in count and time; stops by itself.
        deadline = time.monotonic() + 150
        for _ in range(20000):
            if done.is_set() or time.monotonic() > deadline:
                return
            try:
                status, body = served(stack, project_name)
            except ConnectionResetError as error:
                resets.append(repr(error))
                continue
            except OSError as error:
                failures.append(repr(error))
                continue
            if status != 200:
                failures.append(f"HTTP {status}: {body}")
            bodies.append(body)

    loop = threading.Thread(target=request_loop)
    loop.start()
    try:
        second = push(agent, upload(write_web_app(tmp_path / "v2", "version 2\n")), project_name)
        time.sleep(0.5)
    finally:
        done.set()
        loop.join()
    assert_pushed(second)
    assert failures == [], failures[:5]
    assert len(resets) <= RESETS_A_RELOAD_MAY_CAUSE, resets
    assert bodies and bodies[0] == "version 1\n" and bodies[-1] == "version 2\n", (bodies[:1], bodies[-1:])
    assert set(bodies) == {"version 1\n", "version 2\n"}
    assert containers(stack, project_name) == [f"{project_name}-2"]


def test_only_the_last_three_releases_are_kept(stack, agent, upload, project_name, tmp_path):
    for number in range(1, 5):
        assert_pushed(push(agent, upload(write_web_app(tmp_path / f"v{number}", f"v{number}\n")), project_name))
    releases = sorted(p.name for p in (stack.state_root / "projects" / project_name / "releases").iterdir())
    assert releases == ["2", "3", "4"]
    assert image_tags(stack, project_name) == ["2", "3", "4"]
    assert served(stack, project_name) == (200, "v4\n")


BROKEN = {
    "build error": dict(extra_dockerfile="COPY no-such-file /nowhere\n"),
    "container exits": dict(command=["sh", "-c", "echo broken-release-says-goodbye; exit 3"]),
    "never healthy": dict(command=["sleep", "600"]),
}


@pytest.mark.parametrize("kind", sorted(BROKEN))
def test_a_broken_release_fails_and_the_old_one_keeps_serving(stack, agent, upload, project_name, tmp_path, kind):
    assert_pushed(push(agent, upload(write_web_app(tmp_path / "good", "good release\n")), project_name))
    broken = upload(write_web_app(tmp_path / "bad", "bad release\n", **BROKEN[kind]))
    started = time.monotonic()
    run = agent("push", "--project", broken, "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "4"})
    took = time.monotonic() - started
    assert run.status == 1, str(run)
    assert run.stderr.startswith("Error: "), str(run)
    if kind == "build error":
        assert "no-such-file" in run.stderr, str(run)
    elif kind == "container exits":
        assert "stopped before it answered" in run.stderr, str(run)
        assert "broken-release-says-goodbye" in run.stdout, str(run)
        assert took < 30, f"an exited container is noticed at once, took {took:.1f} s"
    else:
        assert "did not answer with success within 4 s" in run.stderr, str(run)
    assert served(stack, project_name) == (200, "good release\n")
    assert containers(stack, project_name) == [f"{project_name}-1"]
    assert image_tags(stack, project_name) == ["1"]
    releases = [p.name for p in (stack.state_root / "projects" / project_name / "releases").iterdir()]
    assert releases == ["1"]


def hostile_archive(path: Path, names: list[str]) -> None:
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in names:
            content = b"FROM scratch\n"
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    path.write_bytes(gzip.compress(data.getvalue()))


@pytest.mark.parametrize("name", ["../../escaped-by-parent", "/tmp/escaped-absolutely"])
def test_archive_entries_that_escape_are_refused(stack, agent, project_name, name):
    uploaded = Path("/tmp") / project_name
    uploaded.mkdir()
    try:
        hostile_archive(uploaded / f"{project_name}.tar.gz", ["Dockerfile", name])
        run = agent("push", "--project", str(uploaded), "--domain", f"{project_name}.localhost")
    finally:
        subprocess.run(["rm", "-rf", str(uploaded)], check=True)
    assert run.status == 1, str(run)
    assert "refused" in run.stderr, str(run)
    assert not Path("/tmp/escaped-absolutely").exists()
    assert not (stack.state_root / "projects" / project_name / "escaped-by-parent").exists()
    assert list((stack.state_root / "projects" / project_name / "releases").iterdir()) == []
    assert containers(stack, project_name) == []


def test_two_pushes_at_once_take_turns(stack, agent_bin, upload, project_name, tmp_path):
    uploaded = upload(write_web_app(tmp_path / "app", "concurrent\n"))
    env = {**os.environ, **stack.env}
    command = [str(agent_bin), "push", "--project", uploaded, "--domain", f"{project_name}.localhost"]
    first = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Each push uploads its own archive, which its agent takes away: the
    # second is uploaded once the first agent has taken the first.
    archive = Path(uploaded) / f"{project_name}.tar.gz"
    deadline = time.monotonic() + 30
    while archive.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not archive.exists(), "the first agent did not take its upload"
    upload(tmp_path / "app")
    second = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    outputs = [process.communicate(timeout=180) for process in (first, second)]
    assert first.returncode == 0 and second.returncode == 0, outputs
    # Whichever came second said so and waited.
    assert any("waiting for it to finish" in out for out, _ in outputs), outputs
    # One after the other: release 2 replaced release 1 entirely.
    assert containers(stack, project_name) == [f"{project_name}-2"]
    live = (stack.state_root / "projects" / project_name / "live").read_text()
    assert live == f"release=2\ncontainer={project_name}-2\n"
    assert served(stack, project_name) == (200, "concurrent\n")


def test_without_a_domain_the_container_runs_without_a_route(stack, agent, upload, project_name, tmp_path):
    write_web_app(tmp_path / "app", "no route\n", port=3000)
    (tmp_path / "app" / ".env.production").write_text("GREETING=from-env-file\n")
    run = agent("push", "--project", upload(tmp_path / "app"), "--port", "3000", "--container", "custom")
    assert run.status == 0, str(run)
    assert "without a route" in run.stdout
    assert containers(stack, project_name, running_only=True) == ["custom-1"]
    assert not (stack.state_root / "proxy" / "sites" / f"{project_name}.caddy").exists()
    host_port = stack.podman("port", "custom-1", "3000/tcp").stdout.strip()
    assert host_port.startswith("127.0.0.1:")
    environment = stack.podman("exec", "custom-1", "env").stdout
    assert "GREETING=from-env-file" in environment


@pytest.mark.parametrize("args, message", [
    (["--db", "mongo"], "--db must be postgres, mysql or redis"),
    (["--domain", "bad domain;{"], "Invalid domain"),
    (["--container", "../x"], "Invalid container name"),
    (["--port", "0"], "Invalid port 0"),
])
def test_invalid_requests_fail_before_anything_changes(stack, agent, upload, project_name, tmp_path, args,
                                                       message):
    uploaded = upload(write_web_app(tmp_path / "app", "x\n"))
    run = agent("push", "--project", uploaded, *args)
    assert run.status == 1, str(run)
    assert message in run.stderr, str(run)
    assert not (stack.state_root / "projects" / project_name).exists()
    assert not (stack.state_root / "locks" / f"{project_name}.lock").exists()


def test_missing_tools_are_named_with_their_package(stack, agent, upload, project_name, tmp_path):
    uploaded = upload(write_web_app(tmp_path / "app", "x\n"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # podman is there, caddy is not.
    (bin_dir / "podman").symlink_to("/usr/bin/podman")
    run = agent("push", "--project", uploaded, env={"PATH": str(bin_dir)})
    assert run.status == 1, str(run)
    assert "caddy is not installed on this server: install the package caddy" in run.stderr, str(run)
    assert not (stack.state_root / "projects" / project_name).exists()


def test_an_unprivileged_user_without_sudo_is_told_what_is_needed(stack, agent_bin, upload, project_name, tmp_path):
    if not Path("/usr/bin/setpriv").exists() or os.geteuid() != 0:
        pytest.skip("needs root and setpriv to run as another user")
    uploaded = upload(write_web_app(tmp_path / "app", "x\n"))
    run = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          str(agent_bin), "push", "--project", uploaded],
                         env={**os.environ, **stack.env, "USER": "nobody"}, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 1, run
    assert "wrenlift-server must run as root" in run.stderr and "passwordless sudo" in run.stderr, run.stderr
    assert not (stack.state_root / "projects" / project_name).exists()
