"""A project's database over its life: kept on pushes that do not name it,
its credentials changed without breaking the live release, its secrets off
every process's arguments, a first start the agent was killed in, and a
server that stops at once. The real agent, podman and the images built from
Debian's packages (db_images.py); these tests take the same machine-wide
turn as test_databases.py."""

from __future__ import annotations

import os
import resource
import shlex
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import db_images
from helpers import push_killed_after
from test_databases import (db_agent, db_stack, inspect, login_works, machine_networks, page, push,  # noqa: F401
                            stored_password)

NEW_PASSWORD = "n3w p@ss:'/%\\x\"y"


def state_dir(stack, project: str) -> Path:
    return stack.state_root / "databases" / project


def app_env(stack, container: str) -> list[str]:
    return inspect(stack, container, "{{range .Config.Env}}{{println .}}{{end}}").splitlines()


def own_limits() -> list[str]:
    """The --ulimit options of this process's hard limits, as the agent gives its containers (podman's
    defaults may be more than a container may set here)."""
    options = []
    for name, limit in (("nofile", resource.RLIMIT_NOFILE), ("nproc", resource.RLIMIT_NPROC)):
        hard = resource.getrlimit(limit)[1]
        hard = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
        options += ["--ulimit", f"{name}={hard}:{hard}"]
    return options


def failing_app(directory: Path) -> Path:
    """The database app whose new release stops at once: the push fails once the database is changed."""
    db_images.write_db_app(directory, "never served")
    (directory / "Dockerfile").write_text(f'FROM {db_images.BASE}\nCMD ["sh", "-c", "exit 3"]\n', encoding="utf-8")
    return directory


class ArgumentWatch:
    """Reads every process's arguments (what `ps` shows every local user) over and over, in the
    background, until stopped, and keeps each one that holds a secret. The agent's own arguments are
    left to the tests of its option handling: here they are the test's input."""

    def __init__(self, secrets: list[str], limit: float = 300.0):
        self.secrets = [s.encode() for s in secrets if s]
        self.agent = os.environ.get("WRENLIFT_SERVER_BIN", "").encode()
        self.limit = limit
        self.seen: list[str] = []
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def scan(self) -> None:
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                    args = f.read()
            except OSError:
                continue
            if self.agent and args.split(b"\0", 1)[0] == self.agent:
                continue
            if any(secret in args for secret in self.secrets):
                self.seen.append(args.replace(b"\0", b" ").decode("utf-8", "replace"))
        self.rounds += 1

    def _watch(self) -> None:
        deadline = time.monotonic() + self.limit
        while not self._stop.is_set() and time.monotonic() < deadline:
            self.scan()
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)


def test_a_push_without_db_keeps_the_database_and_another_type_joins_it(db_stack, db_agent, upload, project_name,
                                                                       tmp_path):
    stack = db_stack
    network = f"wrenlift-{project_name}"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "postgres")
    assert first.status == 0, str(first)

    # A code change, no options: the new release still has its database.
    second = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name)
    assert second.status == 0, str(second)
    assert f"No --db given: {project_name} keeps its postgres database" in second.stdout, str(second)
    assert page(stack, project_name) == "value: first"
    app = f"{project_name}-2"
    assert network in inspect(stack, app, "{{range $name, $_ := .NetworkSettings.Networks}}{{$name}} {{end}}")
    assert any(line.startswith("DATABASE_URL=postgres://") for line in app_env(stack, app))

    # Another type joins the first on the project's network; the first keeps running, and the push says
    # how to remove it.
    third = push(db_agent, upload(db_images.write_db_app(tmp_path / "v3", "third")), project_name, "--db", "redis")
    assert third.status == 0, str(third)
    assert "postgres database keeps running beside its redis one" in third.stdout, str(third)
    assert f"volume rm {project_name}-postgres-data" in third.stdout, str(third)
    assert page(stack, project_name) == "value: third"  # the app reads REDIS_URL first
    env = app_env(stack, f"{project_name}-3")
    assert any(line.startswith("DATABASE_URL=postgres://") for line in env), env
    assert any(line.startswith("REDIS_URL=redis://") for line in env), env
    assert f"DB_HOST={project_name}-redis" in env, env

    # No --db again: both stay, and where their names collide the one named last still wins.
    fourth = push(db_agent, upload(db_images.write_db_app(tmp_path / "v4", "fourth")), project_name)
    assert fourth.status == 0, str(fourth)
    assert "keeps its postgres database" in fourth.stdout and "keeps its redis database" in fourth.stdout
    env = app_env(stack, f"{project_name}-4")
    assert f"DB_HOST={project_name}-redis" in env, env
    assert any(line.startswith("DATABASE_URL=postgres://") for line in env), env
    assert page(stack, project_name) == "value: third"


@pytest.mark.parametrize("kind", ["postgres", "mysql", "redis"])
def test_a_failed_push_with_a_new_password_leaves_the_live_release_reading_its_data(db_stack, db_agent, upload,
                                                                                    project_name, tmp_path, kind):
    stack = db_stack
    database = f"{project_name}-{kind}"
    credentials = state_dir(stack, project_name) / f"{kind}.credentials"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", kind)
    assert first.status == 0, str(first)
    old_password = stored_password(credentials)
    stored_before = credentials.read_text()

    with ArgumentWatch([old_password, NEW_PASSWORD]) as watch:
        failed = push(db_agent, upload(failing_app(tmp_path / "v2")), project_name, "--db", kind,
                      "--db-password", NEW_PASSWORD)
    assert failed.status != 0, str(failed)
    assert "Applying the changed credentials" in failed.stdout, str(failed)
    # The live release opens a new connection for every request, with the password it was started with.
    for _ in range(3):
        assert page(stack, project_name) == "value: first"
    assert login_works(stack, kind, database, project_name, old_password, project_name)
    assert not login_works(stack, kind, database, project_name, NEW_PASSWORD, project_name)
    assert credentials.read_text() == stored_before
    assert not (state_dir(stack, project_name) / f"{kind}.pending").exists()
    assert watch.rounds > 10 and watch.seen == [], watch.seen


def restart_redis_until_it_takes(stack, database: str, project: str, password: str) -> None:
    """Restarts the Redis container and waits (bounded) until it takes `password`: the one in its
    configuration file, since a restart reads nothing else."""
    stack.podman("restart", "--time", "10", database)
    deadline = time.monotonic() + 30
    while not login_works(stack, "redis", database, project, password, project):
        assert time.monotonic() < deadline, "redis did not take the password in force after a restart"
        time.sleep(0.5)


def test_a_redis_password_change_serves_every_request_during_the_switch(db_stack, db_agent, upload, project_name,
                                                                         tmp_path):
    stack = db_stack
    database = f"{project_name}-redis"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "redis")
    assert first.status == 0, str(first)
    old_password = stored_password(state_dir(stack, project_name) / "redis.credentials")
    started = inspect(stack, database, "{{.Id}} {{.State.StartedAt}}")

    answers: list[tuple[int, str]] = []
    done = threading.Event()

    def requests() -> None:
        deadline = time.monotonic() + 150
        while not done.is_set() and len(answers) < 5000 and time.monotonic() < deadline:
            asked = time.monotonic() - began
            try:
                answers.append(stack.fetch(f"{project_name}.localhost"))
            except OSError as error:
                answers.append((0, f"{error} (asked {asked:.1f} s after the push began)"))
            time.sleep(0.02)

    began = time.monotonic()

    loop = threading.Thread(target=requests)
    loop.start()
    try:
        changed = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name, "--db",
                       "redis", "--db-password", NEW_PASSWORD)
    finally:
        done.set()
        loop.join(timeout=60)
    assert changed.status == 0, str(changed)
    print(f"{len(answers)} requests over the push's {time.monotonic() - began:.1f} s")
    failures = [answer for answer in answers if answer != (200, "value: first\n")]
    assert len(answers) > 20 and failures == [], f"{len(failures)} of {len(answers)}: {failures[:5]}"
    # The same server, never restarted; only the new password is left.
    assert inspect(stack, database, "{{.Id}} {{.State.StartedAt}}") == started
    assert login_works(stack, "redis", database, project_name, NEW_PASSWORD, project_name)
    assert not login_works(stack, "redis", database, project_name, old_password, project_name)
    # A restart (a reboot) takes the new one from the configuration file.
    restart_redis_until_it_takes(stack, database, project_name, NEW_PASSWORD)
    assert not login_works(stack, "redis", database, project_name, old_password, project_name)


def test_a_push_killed_after_it_added_a_redis_password_leaves_the_next_one_with_only_that_one(
        db_stack, db_agent, agent_bin, upload, project_name, tmp_path):
    stack = db_stack
    database = f"{project_name}-redis"
    images = {f"WRENLIFT_SERVER_IMAGE_{kind.upper()}": image for kind, image in db_images.IMAGES.items()}
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "redis")
    assert first.status == 0, str(first)
    old_password = stored_password(state_dir(stack, project_name) / "redis.credentials")
    # Killed once the new password is in force beside the old one, before the switch.
    push_killed_after(agent_bin, stack, "Starting container", "push", "--project",
                      upload(db_images.write_db_app(tmp_path / "v2", "second")), "--domain",
                      f"{project_name}.localhost", "--db", "redis", "--db-password", NEW_PASSWORD, env=images)

    after = push(db_agent, upload(db_images.write_db_app(tmp_path / "v3", "third")), project_name)
    assert after.status == 0, str(after)
    assert page(stack, project_name) == "value: first"
    assert login_works(stack, "redis", database, project_name, NEW_PASSWORD, project_name)
    assert not login_works(stack, "redis", database, project_name, old_password, project_name)
    # The file agrees with what is in force: a restart keeps the release logging in.
    restart_redis_until_it_takes(stack, database, project_name, NEW_PASSWORD)
    assert page(stack, project_name) == "value: first"


def test_the_redis_password_is_in_no_process_arguments_and_its_file_is_root_only(db_stack, db_agent, upload,
                                                                                 project_name, tmp_path):
    stack = db_stack
    secret = "only-in-the-file-" + project_name
    with ArgumentWatch([secret]) as watch:
        run = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "redis",
                   "--db-password", secret)
    assert run.status == 0, str(run)
    assert page(stack, project_name) == "value: first"
    # While it runs, too: the server's own arguments are what podman-init was started with.
    watch.scan()
    assert watch.seen == [], watch.seen
    config = state_dir(stack, project_name) / "redis.conf"
    assert stat.S_IMODE(config.stat().st_mode) == 0o600
    assert stat.S_IMODE(config.parent.stat().st_mode) == 0o700 and config.parent.stat().st_uid == 0
    assert secret in config.read_text()
    mounts = inspect(stack, f"{project_name}-redis", "{{range .Mounts}}{{.Source}} {{.RW}};{{end}}")
    assert f"{config} false" in mounts, mounts


def test_a_redis_an_earlier_agent_made_gets_its_password_off_its_command_line(db_stack, db_agent, upload,
                                                                               project_name, tmp_path):
    stack = db_stack
    database = f"{project_name}-redis"
    secret = "on-the-command-line-" + project_name
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "redis",
                 "--db-password", secret)
    assert first.status == 0, str(first)
    # The container as an earlier agent ran it, on the same volume and network.
    stack.podman("rm", "--force", "--time", "0", database)
    stack.podman("run", "--detach", "--init", "--restart=always", "--name", database, "--network",
                 f"wrenlift-{project_name}", "--publish", "127.0.0.1::6379", "--volume", f"{database}-data:/data",
                 "--label", f"wrenlift.database={project_name}", *own_limits(), "--pull=never",
                 db_images.IMAGES["redis"], "redis-server", "--requirepass", secret, "--appendonly", "yes")
    watch = ArgumentWatch([secret])
    watch.scan()
    assert watch.seen, "the earlier form shows its password in the process list"

    second = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name)
    assert second.status == 0, str(second)
    assert f"Moving the password of {database}" in second.stdout, str(second)
    assert page(stack, project_name) == "value: first"
    watch.seen.clear()
    watch.scan()
    assert watch.seen == [], watch.seen


def test_a_push_without_db_starts_the_projects_stopped_database(db_stack, db_agent, upload, project_name, tmp_path):
    stack = db_stack
    database = f"{project_name}-postgres"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "postgres")
    assert first.status == 0, str(first)
    stack.podman("stop", "--time", "10", database)

    second = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name)
    assert second.status == 0, str(second)
    assert f"Starting the stopped database {database}" in second.stdout, str(second)
    assert page(stack, project_name) == "value: first"


def removal_commands(output: str) -> list[list[str]]:
    """The commands after "remove it: " in the agent's output, split at "&&"."""
    line = next(line for line in output.splitlines() if "remove it: " in line)
    return [shlex.split(command) for command in line.split("remove it: ", 1)[1].split(" && ")]


def test_a_push_killed_while_its_first_database_starts_lets_the_next_push_go_on(db_stack, db_agent, agent_bin, upload,
                                                                                project_name, tmp_path):
    stack = db_stack
    images = {f"WRENLIFT_SERVER_IMAGE_{kind.upper()}": image for kind, image in db_images.IMAGES.items()}
    uploaded = upload(db_images.write_db_app(tmp_path / "v1", "first"))
    push_killed_after(agent_bin, stack, "to accept a login", "push", "--project", uploaded,
                      "--domain", f"{project_name}.localhost", "--db", "postgres", env=images)
    # What the killed agent left: the database's container, its volume and network, and (recorded
    # before any of them was made) the credentials it was made with.
    assert stack.podman("container", "exists", f"{project_name}-postgres", check=False).returncode == 0

    after = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name, "--db",
                 "postgres")
    assert after.status == 0, str(after)
    assert "that an interrupted push made" in after.stdout, str(after)
    assert page(stack, project_name) == "value: second"
    assert (state_dir(stack, project_name) / "postgres.credentials").is_file()
    assert not (state_dir(stack, project_name) / "postgres.pending").exists()


def test_a_database_killed_in_a_start_that_never_ends_can_be_removed_with_the_commands_given(
        db_stack, db_agent, agent_bin, upload, project_name, tmp_path):
    stack = db_stack
    env = {"WRENLIFT_SERVER_IMAGE_POSTGRES": db_images.NEVER_READY, "WRENLIFT_SERVER_DB_TIMEOUT": "300"}
    uploaded = upload(db_images.write_db_app(tmp_path / "v1", "first"))
    push_killed_after(agent_bin, stack, "to accept a login", "push", "--project", uploaded, "--domain",
                      f"{project_name}.localhost", "--db", "postgres", env=env, delay=1.0)

    # The next push waits its time out on the container that never comes up, and says how to start afresh.
    stuck = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name, "--db",
                 "postgres", env={"WRENLIFT_SERVER_DB_TIMEOUT": "5"})
    assert stuck.status != 0, str(stuck)
    assert "made by an interrupted push" in stuck.stderr, str(stuck)
    for command in removal_commands(stuck.stderr):
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, (command, done.stderr)

    fresh = push(db_agent, upload(db_images.write_db_app(tmp_path / "v3", "third")), project_name, "--db",
                 "postgres")
    assert fresh.status == 0, str(fresh)
    assert page(stack, project_name) == "value: third"


def test_a_database_that_exits_at_once_fails_the_push_at_once_with_its_log(db_stack, db_agent, upload, project_name,
                                                                          tmp_path):
    stack = db_stack
    began = time.monotonic()
    failed = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "postgres",
                  env={"WRENLIFT_SERVER_IMAGE_POSTGRES": db_images.EXITS_AT_ONCE, "WRENLIFT_SERVER_DB_TIMEOUT": "60"})
    took = time.monotonic() - began
    assert failed.status != 0, str(failed)
    assert took < 30, f"{took:.0f} s\n{failed}"
    assert f"{project_name}-postgres stopped" in failed.stderr, str(failed)
    assert db_images.EXIT_MESSAGE in failed.stdout, str(failed)
    # Nothing of it is left.
    assert stack.podman("container", "exists", f"{project_name}-postgres", check=False).returncode != 0
    assert not state_dir(stack, project_name).exists()
