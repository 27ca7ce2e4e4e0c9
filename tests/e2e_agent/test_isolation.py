"""A project's database is its own: unreachable from other projects' containers
and from the server's neighbours, its name found by the app whatever happens
to other projects' networks, its password in no process's arguments, and the
firewall rules that keep it so loaded again at boot.

Two projects get a Redis database each through the real agent; a plain
container on podman's default network stands for a project without one; a
network namespace the test makes, joined to this machine by a veth pair and
routed to the project's subnet and to 127.0.0.1 through it, stands for a
machine on the server's LAN; an empty network namespace stands for the server
just rebooted, and a recording systemctl for a running systemd. Every address probed is a container of the
test's or lies inside that namespace."""

from __future__ import annotations

import fcntl
import json
import os
import shlex
import shutil
import socket
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

import db_images
from conftest import run_agent
from helpers import pack_upload, remove_upload
from sandbox import Sandbox
from server_stack import free_port
from test_databases import db_agent, db_stack, machine_networks, page, push  # noqa: F401 (fixtures)
from test_over_ssh import dist_tree_url  # noqa: F401 (a fixture)
from test_sudo_login import login_user  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"),
                                reason="needs root and iproute2 to make a network namespace")

PASSWORD = "isolated-" + uuid.uuid4().hex
# The neighbour's link: a /30 of the link-local range, on a veth pair whose
# other end is inside the namespace; nothing else is routed there.
HOST_SIDE = "169.254.77.1"
LAN_SIDE = "169.254.77.2"
PROBE_TIMEOUT = 3.0


def container_address(stack, container: str, network: str) -> str:
    return stack.podman("inspect", "--type", "container", "--format",
                        f'{{{{(index .NetworkSettings.Networks "{network}").IPAddress}}}}', container).stdout.strip()


def redis_answers(stack, container: str, address: str) -> bool:
    """Whether Redis at `address` answers a PING with the password, from inside `container`."""
    done = stack.podman("exec", "--env", f"REDISCLI_AUTH={PASSWORD}", container, "timeout", "5", "redis-cli",
                        "-h", address, "--no-auth-warning", "ping", check=False, timeout=30)
    return done.returncode == 0 and done.stdout.strip() == "PONG"


def tcp_answers(host: str, port: int, run_in: list[str] | None = None) -> bool:
    """Whether a Redis PING with the password gets PONG at host:port, from this machine or through `run_in`."""
    probe = (f"import socket\n"
             f"s = socket.create_connection(({host!r}, {port}), {PROBE_TIMEOUT})\n"
             f"s.settimeout({PROBE_TIMEOUT})\n"
             f"s.sendall(b'AUTH {PASSWORD}\\r\\nPING\\r\\n')\n"
             f"seen = b''\n"
             f"while b'PONG' not in seen:\n"
             f"    data = s.recv(100)\n"
             f"    if not data: break\n"
             f"    seen += data\n"
             f"print(seen.decode())\n")
    done = subprocess.run([*(run_in or []), "python3", "-c", probe], capture_output=True, text=True, timeout=30)
    return done.returncode == 0 and "PONG" in done.stdout


class LanNeighbour:
    """A network namespace joined to this machine by a veth pair, routed to `routes` through it."""

    def __init__(self, routes: list[str]):
        tag = uuid.uuid4().hex[:8]
        self.name = f"wltest-lan-{tag}"
        self.host_link = f"wlh{tag}"
        self.lan_link = f"wln{tag}"
        self.routes = routes

    def run_in(self) -> list[str]:
        return ["ip", "netns", "exec", self.name]

    def __enter__(self) -> "LanNeighbour":
        steps = [
            ["ip", "netns", "add", self.name],
            ["ip", "link", "add", self.host_link, "type", "veth", "peer", "name", self.lan_link],
            ["ip", "link", "set", self.lan_link, "netns", self.name],
            ["ip", "addr", "add", f"{HOST_SIDE}/30", "dev", self.host_link],
            ["ip", "link", "set", self.host_link, "up"],
            ["ip", "-n", self.name, "addr", "add", f"{LAN_SIDE}/30", "dev", self.lan_link],
            ["ip", "-n", self.name, "link", "set", self.lan_link, "up"],
            # A neighbour's kernel sends to 127.0.0.1 through a gateway once
            # told to: its own loopback is down, and route_localnet lets the
            # address leave.
            [*self.run_in(), "sysctl", "-qw", f"net.ipv4.conf.{self.lan_link}.route_localnet=1"],
        ]
        steps += [["ip", "-n", self.name, "route", "add", route, "via", HOST_SIDE, "dev", self.lan_link]
                  for route in self.routes]
        try:
            for step in steps:
                done = subprocess.run(step, capture_output=True, text=True, timeout=30)
                assert done.returncode == 0, f"{step}: {done.stderr}"
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
        subprocess.run(["ip", "link", "del", self.host_link], capture_output=True, timeout=30)


@pytest.fixture
def other_project(db_stack, db_agent, tmp_path):
    """A second project with a database of its own, removed through the agent afterwards."""
    name = f"wl-agent-{uuid.uuid4().hex[:8]}"
    yield name
    run_agent(db_stack_agent_bin(), db_stack, "rm", "--project", name, "--domain", f"{name}.localhost",
              env=db_images_env())
    label = f"wrenlift.database={name}"
    for volume in db_stack.podman("volume", "ls", "--quiet", "--filter", f"label={label}").stdout.split():
        db_stack.podman("volume", "rm", "--force", volume, check=False)
    shutil.rmtree(db_stack.state_root / "databases" / name, ignore_errors=True)
    remove_upload(name)


def db_stack_agent_bin() -> Path:
    return Path(os.environ["WRENLIFT_SERVER_BIN"])


def db_images_env() -> dict:
    return {f"WRENLIFT_SERVER_IMAGE_{kind.upper()}": image for kind, image in db_images.IMAGES.items()}


@pytest.fixture
def removed_afterwards(db_stack, project_name):
    """The test's own project is removed through the agent too, which also brings the firewall rules in line."""
    yield
    run_agent(db_stack_agent_bin(), db_stack, "rm", "--project", project_name, "--domain",
              f"{project_name}.localhost", env=db_images_env())


def test_a_database_is_reachable_from_its_own_app_only(db_stack, db_agent, upload, project_name, other_project,
                                                       removed_afterwards, tmp_path):
    stack = db_stack
    database = f"{project_name}-redis"
    network = f"wrenlift-{project_name}"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "a", "mine")), project_name, "--db", "redis",
                 "--db-password", PASSWORD, "--db-port", str(free_port()))
    assert first.status == 0, str(first)
    assert page(stack, project_name) == "value: mine"
    other = db_agent("push", "--project", pack_upload(other_project, db_images.write_db_app(tmp_path / "b", "b")),
                     "--domain", f"{other_project}.localhost", "--db", "redis", "--db-password", PASSWORD)
    assert other.status == 0, str(other)

    address = container_address(stack, database, network)
    subnet = stack.podman("network", "inspect", "--format", "{{range .Subnets}}{{.Subnet}}{{end}}",
                          network).stdout.strip()
    assert address, database
    published = int(stack.podman("port", database, "6379/tcp").stdout.strip().rsplit(":", 1)[1])
    # A container on podman's default network, where apps without a database run.
    neighbour = f"{project_name}-neighbour"
    stack.podman("run", "--detach", "--name", neighbour, "--network", "podman", "--ulimit", "nofile=1024:1024",
                 "--ulimit", "nproc=1024:1024", "--pull=never", db_images.IMAGES["redis"], "sleep", "300")
    reached = {
        "own app, by name": redis_answers(stack, f"{project_name}-1", database),
        "own app, at its address": redis_answers(stack, f"{project_name}-1", address),
        "other project's app, its own database": redis_answers(stack, f"{other_project}-1",
                                                               f"{other_project}-redis"),
        "other project's app": redis_answers(stack, f"{other_project}-1", address),
        "default network": redis_answers(stack, neighbour, address),
        # The owner's way in, through an SSH tunnel.
        "this server, at 127.0.0.1": tcp_answers("127.0.0.1", published),
    }
    # A machine on the server's LAN that routes the project's subnet and
    # 127.0.0.1 through the server.
    with LanNeighbour([subnet, "127.0.0.1/32"]) as lan:
        # The link itself works: a listener on the server's end answers.
        listener = socket.socket()
        listener.bind((HOST_SIDE, 0))
        listener.listen()
        try:
            link = subprocess.run([*lan.run_in(), "python3", "-c",
                                   f"import socket; socket.create_connection(({HOST_SIDE!r}, "
                                   f"{listener.getsockname()[1]}), {PROBE_TIMEOUT})"],
                                  capture_output=True, text=True, timeout=30)
            assert link.returncode == 0, link.stderr
        finally:
            listener.close()
        reached["LAN neighbour, at its address"] = tcp_answers(address, 6379, lan.run_in())
        reached["LAN neighbour, at 127.0.0.1 through the server"] = tcp_answers("127.0.0.1", published, lan.run_in())
    assert reached == {
        "own app, by name": True,
        "own app, at its address": True,
        "other project's app, its own database": True,
        "other project's app": False,
        "default network": False,
        "this server, at 127.0.0.1": True,
        "LAN neighbour, at its address": False,
        "LAN neighbour, at 127.0.0.1 through the server": False,
    }
    # podman's own isolation too, which outlives the agent's rules across a reboot.
    assert stack.podman("network", "inspect", "--format", '{{index .Options "isolate"}}', network).stdout.strip() \
        == "true"


def test_the_app_finds_its_database_while_other_networks_change(db_stack, db_agent, upload, project_name,
                                                                removed_afterwards, tmp_path):
    stack = db_stack
    database = f"{project_name}-redis"
    app = f"{project_name}-1"
    pushed = push(db_agent, upload(db_images.write_db_app(tmp_path / "a", "v")), project_name, "--db", "redis")
    assert pushed.status == 0, str(pushed)
    address = container_address(stack, database, f"wrenlift-{project_name}")
    # From the app's hosts file, not from podman's DNS, which reloads whenever any network changes.
    from_files = stack.podman("exec", app, "getent", "-s", "files", "hosts", database, check=False)
    assert from_files.returncode == 0 and from_files.stdout.split()[0] == address, from_files

    stop = threading.Event()
    changes: list[str] = []

    def churn() -> None:
        deadline = time.monotonic() + 60
        for round_ in range(40):
            if stop.is_set() or time.monotonic() > deadline:
                return
            name = f"wltest-churn-{uuid.uuid4().hex[:8]}"
            stack.podman("network", "create", name, check=False)
            stack.podman("network", "rm", "--force", name, check=False)
            changes.append(name)

    changer = threading.Thread(target=churn)
    changer.start()
    try:
        looked_up = stack.podman(
            "exec", app, "sh", "-c",
            f"failed=0; i=0; while [ $i -lt 300 ]; do getent hosts {database} >/dev/null || failed=$((failed+1)); "
            f"i=$((i+1)); sleep 0.05; done; echo $failed", timeout=120)
    finally:
        stop.set()
        changer.join(timeout=120)
    assert len(changes) >= 5, changes
    assert looked_up.stdout.strip() == "0", looked_up.stdout


# systemctl on a machine where systemd runs, as far as the agent asks it:
# every call recorded, the manager said to be running.
SYSTEMCTL = """#!/usr/bin/python3
import json, sys
with open({record!r}, "a") as record:
    record.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1:] == ["is-system-running"]:
    print("running")
"""
UNIT = "wrenlift-isolation.service"


def iptables_rules(table: str, chain: str, run_in: list[str] | None = None) -> list[str]:
    done = subprocess.run([*(run_in or []), "iptables", "-w", "10", "-t", table, "-S", chain], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_rules_come_back_at_boot_before_the_containers(db_stack, db_agent, upload, project_name,
                                                          removed_afterwards, tmp_path):
    stack = db_stack
    bin_dir, units, record = tmp_path / "bin", tmp_path / "units", tmp_path / "systemctl.calls"
    bin_dir.mkdir()
    units.mkdir()
    (bin_dir / "systemctl").write_text(SYSTEMCTL.format(record=str(record)), encoding="utf-8")
    (bin_dir / "systemctl").chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "WRENLIFT_SERVER_SYSTEMD_UNIT_DIR": str(units)}

    def unit_calls() -> list[list[str]]:
        calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
        return [call for call in calls if call == ["daemon-reload"] or UNIT in call]

    # Where systemd does not run (this machine's systemctl says "offline"),
    # nothing is written or said.
    app = db_images.write_db_app(tmp_path / "a", "v")
    # After a reboot podman-restart starts the containers once the unit has
    # run, and netavark puts its own jump in front, whose chain accepts all
    # from a network's subnet: a rule of the test's stands in for it, and the
    # next push puts the agent's jumps first again.
    ahead = ["-m", "comment", "--comment", f"wltest-ahead-{uuid.uuid4().hex[:8]}"]
    hooks = (("raw", "PREROUTING"), ("filter", "FORWARD"))
    for table, hook in hooks:
        subprocess.run(["iptables", "-w", "10", "-t", table, "-I", hook, "1", *ahead], check=True, timeout=30)
    try:
        without = push(db_agent, upload(app), project_name, "--db", "redis",
                       env={"WRENLIFT_SERVER_SYSTEMD_UNIT_DIR": str(units)})
        # The agent's jump ahead of the stand-in and of netavark's accepting chain.
        order = {hook: [rule for rule in iptables_rules(table, hook)
                        if "WRENLIFT-ISOLATION" in rule or ahead[-1] in rule or "NETAVARK_FORWARD" in rule]
                 for table, hook in hooks}
    finally:
        for table, hook in hooks:
            subprocess.run(["iptables", "-w", "10", "-t", table, "-D", hook, *ahead], timeout=30)
    assert without.status == 0, str(without)
    targets = {hook: [rule.split()[-1] for rule in rules] for hook, rules in order.items()}
    assert targets["PREROUTING"] == ["WRENLIFT-ISOLATION", ahead[-1]], order
    assert targets["FORWARD"][0] == "WRENLIFT-ISOLATION", order
    assert sorted(targets["FORWARD"][1:]) == sorted(["NETAVARK_FORWARD", ahead[-1]]), order
    assert list(units.iterdir()) == [] and UNIT not in without.stdout, str(without)

    pushed = push(db_agent, upload(app), project_name, "--db", "redis", env=env)
    assert pushed.status == 0, str(pushed)
    unit = units / UNIT
    assert unit.is_file(), str(pushed)
    assert unit.stat().st_mode & 0o777 == 0o644
    assert unit_calls() == [["daemon-reload"], ["enable", UNIT]], str(pushed)
    assert UNIT in pushed.stdout, str(pushed)
    text = unit.read_text()
    rules_file = stack.state_root / "networks" / "isolation.rules"
    assert f"\nConditionPathExists={rules_file}\n" in text, text
    if shutil.which("systemd-analyze"):
        verified = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                                  timeout=60)
        assert verified.returncode == 0, verified.stderr
    commands = [shlex.split(line[len("ExecStart="):]) for line in text.splitlines() if line.startswith("ExecStart=")]
    assert commands, text
    bridge = stack.podman("network", "inspect", "--format", "{{.NetworkInterface}}",
                          f"wrenlift-{project_name}").stdout.strip()
    loaded = {table: iptables_rules(table, "WRENLIFT-ISOLATION") for table in ("raw", "filter")}
    assert any(f"-o {bridge} " in rule for rule in loaded["filter"]), loaded

    # A fresh network namespace has empty tables, as the server has after a
    # reboot; something of the owner's is in FORWARD already.
    namespace = f"wltest-boot-{uuid.uuid4().hex[:8]}"
    run_in = ["ip", "netns", "exec", namespace]
    made = subprocess.run(["ip", "netns", "add", namespace], capture_output=True, text=True, timeout=30)
    assert made.returncode == 0, made.stderr
    try:
        owners = subprocess.run([*run_in, "iptables", "-w", "10", "-A", "FORWARD", "-p", "udp", "-j", "ACCEPT"],
                                capture_output=True, text=True, timeout=30)
        assert owners.returncode == 0, owners.stderr
        # Twice, as a restart of the unit would: no second jump.
        for _ in range(2):
            for command in commands:
                ran = subprocess.run([*run_in, *command], capture_output=True, text=True, timeout=30)
                assert ran.returncode == 0, f"{command}: {ran.stderr}"
        restored = {table: iptables_rules(table, "WRENLIFT-ISOLATION", run_in) for table in ("raw", "filter")}
        jumps = {"raw": iptables_rules("raw", "PREROUTING", run_in),
                 "filter": iptables_rules("filter", "FORWARD", run_in)}
    finally:
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
    assert restored == loaded
    assert jumps == {
        "raw": ["-P PREROUTING ACCEPT", "-A PREROUTING -j WRENLIFT-ISOLATION"],
        "filter": ["-P FORWARD ACCEPT", "-A FORWARD -j WRENLIFT-ISOLATION", "-A FORWARD -p udp -j ACCEPT"],
    }

    # The unit is written again only when its text changes, and rm leaves
    # it: it then loads the loopback rule alone, as the agent just did.
    before = unit.read_bytes()
    removed = db_agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost", env=env)
    assert removed.status == 0, str(removed)
    assert unit.read_bytes() == before
    assert unit_calls() == [["daemon-reload"], ["enable", UNIT]], str(removed)
    assert UNIT not in removed.stdout, str(removed)


def cmdlines_holding(secret: str, skip: set[int]) -> list[str]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        try:
            words = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        if secret.encode() in words:
            shown = words.replace(b"\0", b" ").decode(errors="replace")
            found.append(f"{entry}: {shown}")
    return found


def descendants(root: int) -> set[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo.extend(children.get(pid, []))
    return found


class HeldLock:
    """The project's deployment lock, held so that a push waits on it."""

    def __init__(self, stack, project: str):
        self.path = stack.state_root / "locks" / f"{project}.lock"

    def __enter__(self) -> "HeldLock":
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.file = open(self.path, "a")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def release(self) -> None:
        if not self.file.closed:
            self.file.close()

    def __exit__(self, *exc_info) -> None:
        self.release()


def wait_for_line(process: subprocess.Popen, text: str, printed: list[str], timeout: float) -> threading.Thread:
    seen = threading.Event()

    def read() -> None:
        for line in process.stdout:
            printed.append(line)
            if text in line:
                seen.set()

    reader = threading.Thread(target=read)
    reader.start()
    if not seen.wait(timeout):
        process.kill()
        reader.join(timeout=30)
        raise AssertionError(f"never printed {text!r}:\n{''.join(printed)}")
    return reader


WAITING = "is running; waiting for it to finish"


def no_password_in_arguments_while_held(push: subprocess.Popen, lock, spared, wait_seconds: float) -> None:
    """Once the push waits on the held lock, no process but those `spared()` names holds the
    password in its arguments; then the lock goes and the push must succeed with it."""
    printed: list[str] = []
    try:
        reader = wait_for_line(push, WAITING, printed, wait_seconds)
        assert cmdlines_holding(PASSWORD, spared()) == []
        lock.release()
        assert push.wait(timeout=300) == 0, "".join(printed)
    finally:
        if push.poll() is None:
            push.kill()
            push.wait(timeout=30)
    reader.join(timeout=30)


def test_the_password_is_in_no_process_arguments_as_root(db_stack, db_agent, upload, project_name,
                                                         removed_afterwards, tmp_path):
    stack = db_stack
    uploaded = upload(db_images.write_db_app(tmp_path / "a", "v"))
    with HeldLock(stack, project_name) as lock:
        agent = subprocess.Popen(
            [str(db_stack_agent_bin()), "push", "--project", uploaded, "--domain", f"{project_name}.localhost",
             "--db", "redis", f"--db-password={PASSWORD}"],
            env={**os.environ, **stack.env, **db_images_env()}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        no_password_in_arguments_while_held(agent, lock, lambda: {os.getpid()}, wait_seconds=120)
    assert redis_answers(stack, f"{project_name}-1", f"{project_name}-redis")


# dash, Debian's /bin/sh and useradd's default shell, waits for a command it
# was given instead of replacing itself with it, unless told to exec.
@pytest.mark.parametrize("login_user", ["/bin/bash", "/bin/sh"], indirect=True)
def test_the_password_is_in_no_process_arguments_through_sudo(db_stack, db_agent, dist_tree_url,  # noqa: F811
                                                              login_user, project_name, removed_afterwards,
                                                              tmp_path):
    stack = db_stack
    wrenlift = os.environ["WRENLIFT_BIN"]
    project = db_images.write_db_app(tmp_path / "project", "through sudo")
    (project / "wrenlift.json").write_text(json.dumps({"domain": f"{project_name}.localhost",
                                                       "project": project_name}))
    home = tmp_path / "home"
    home.mkdir()
    login_user.add_sudoers_drop_in(f"{login_user.name} ALL=(ALL:ALL) NOPASSWD: ALL", tmp_path)
    with Sandbox(tmp_path / "sandbox", server_env={**stack.env, **db_images_env()}, shared_dirs=[stack.workdir],
                 user=login_user.name) as sandbox:
        login_user.authorize(Path(f"{sandbox.client_key}.pub"))
        env = sandbox.env(home, tmpdir=tmp_path, dist_url=dist_tree_url)

        def wrenlift_run(*args: str) -> subprocess.CompletedProcess:
            return subprocess.run([wrenlift, *args], cwd=project, env=env, capture_output=True, text=True,
                                  timeout=300, stdin=subprocess.DEVNULL)

        try:
            with HeldLock(stack, project_name) as lock:
                local = subprocess.Popen([wrenlift, "push", "--db", "redis", "--db-password", PASSWORD], cwd=project,
                                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
                # The local program and its ssh hold the password by
                # design: it is ssh's remote command. Nothing on the
                # server's side (sshd, the login shell, the agent, sudo,
                # the agent as root) may.
                no_password_in_arguments_while_held(local, lock, lambda: descendants(local.pid) | {os.getpid()},
                                                    wait_seconds=240)
            # The password reached the agent as root all the same. Its
            # containers' network namespaces are mounted on the server's
            # side only: podman is asked there.
            assert f"password={PASSWORD}\n" in (stack.state_root / "databases" / project_name /
                                                "redis.credentials").read_text()
            ping = sandbox.files.run(["podman", "--root", str(stack.podman_root), "--runroot",
                                      str(stack.podman_runroot), "exec", "--env", f"REDISCLI_AUTH={PASSWORD}",
                                      f"{project_name}-1", "redis-cli", "-h", f"{project_name}-redis",
                                      "--no-auth-warning", "ping"], check=False)
            assert ping.stdout.decode().strip() == "PONG", ping
        finally:
            removed = wrenlift_run("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
        assert removed.returncode == 0, removed
