"""Databases beside the app: `push --db postgres|mysql|redis` with the real
agent, real podman and images built from Debian's packages (db_images.py).
The test app writes a value on its first start and serves what the database
holds, so a page that still shows the first value proves the data was kept;
the database containers live on a bridge network each test makes under its
own name and removes."""

from __future__ import annotations

import fcntl
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

import db_images
from conftest import AgentRun, containers
from server_stack import free_port, write_web_app


# podman's rootful networks, and the one aardvark-dns that answers names on
# all of them, belong to the machine rather than to a podman store: every
# network change of another run's store makes that aardvark-dns reload, and
# on a loaded machine an app's lookup of its database can be lost in a reload
# (five seconds until the resolver asks again; seen with two test runs at
# once). The database tests of runs on one machine take turns.
MACHINE_NETWORKS_LOCK = Path("/run/lock" if Path("/run/lock").is_dir() else "/tmp") / "wrenlift-test-podman-networks"
MACHINE_NETWORKS_WAIT = 1800.0


@pytest.fixture(scope="module")
def machine_networks():
    with open(MACHINE_NETWORKS_LOCK, "a") as lock:
        deadline = time.monotonic() + MACHINE_NETWORKS_WAIT
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail(f"another run held {MACHINE_NETWORKS_LOCK} for {MACHINE_NETWORKS_WAIT:.0f} s")
                time.sleep(0.5)
        yield


@pytest.fixture(scope="module")
def db_stack(machine_networks, session_stack):
    db_images.build_images(session_stack.podman)
    return session_stack


@pytest.fixture
def db_agent(db_stack, stack, agent, project_name):
    """The agent with the test images; everything of the project's database removed afterwards."""
    images = {f"WRENLIFT_SERVER_IMAGE_{kind.upper()}": image for kind, image in db_images.IMAGES.items()}

    def run(*args: str, env: dict | None = None) -> AgentRun:
        return agent(*args, env={**images, **(env or {})})

    yield run
    label = f"wrenlift.database={project_name}"
    for selector in (f"label=wrenlift.project={project_name}", f"label={label}"):
        for container in stack.podman("ps", "--all", "--quiet", "--filter", selector).stdout.split():
            stack.podman("rm", "--force", "--time", "0", container, check=False)
    stack.podman("network", "rm", "--force", f"wrenlift-{project_name}", check=False)
    for volume in stack.podman("volume", "ls", "--quiet", "--filter", f"label={label}").stdout.split():
        stack.podman("volume", "rm", "--force", volume, check=False)
    subprocess.run(["rm", "-rf", str(stack.state_root / "databases" / project_name)], check=False)


def push(db_agent, uploaded: str, project: str, *extra: str, env: dict | None = None) -> AgentRun:
    return db_agent("push", "--project", uploaded, "--domain", f"{project}.localhost", *extra, env=env)


def page(stack, project: str) -> str:
    status, body = stack.fetch(f"{project}.localhost")
    assert status == 200, body
    return body.strip()


def inspect(stack, container: str, template: str) -> str:
    return stack.podman("inspect", "--type", "container", "--format", template, container).stdout.strip()


def login_works(stack, kind: str, container: str, user: str, password: str, name: str) -> bool:
    """A login through the image's own client inside the database's container."""
    if kind == "postgres":
        probe = ["exec", "--env", f"PGPASSWORD={password}", container, "psql", "-h", "127.0.0.1", "-U", user,
                 "-d", name, "-w", "-X", "-A", "-t", "-c", "SELECT 1"]
        expected = "1"
    elif kind == "mysql":
        probe = ["exec", "--env", f"MYSQL_PWD={password}", container, "mysql", "-h", "127.0.0.1", "-u", user,
                 "-N", "-B", "-e", "SELECT 1", name]
        expected = "1"
    else:
        probe = ["exec", "--env", f"REDISCLI_AUTH={password}", container, "redis-cli", "-h", "127.0.0.1",
                 "--no-auth-warning", "ping"]
        expected = "PONG"
    done = stack.podman(*probe, check=False)
    return done.returncode == 0 and done.stdout.strip() == expected


def stored_password(credentials: Path) -> str:
    return next(line.split("=", 1)[1] for line in credentials.read_text().splitlines()
                if line.startswith("password="))


# A password that needs escaping in SQL and percent-encoding in the URL.
NEW_PASSWORD = "n3w p@ss:'/%\\x"


@pytest.mark.parametrize("kind", ["postgres", "mysql", "redis"])
def test_database_keeps_its_data_across_pushes_rm_and_a_new_password(db_stack, db_agent, upload, project_name,
                                                                     tmp_path, kind):
    stack = db_stack
    database = f"{project_name}-{kind}"
    volume = f"{database}-data"
    network = f"wrenlift-{project_name}"
    credentials = stack.state_root / "databases" / project_name / f"{kind}.credentials"
    # A --db-port that something else holds: the database goes to a free port, still on loopback only.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    project_env = "DB_HOST_NOTE=kept\nDB_PORT=1\n"

    try:
        first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first", project_env)), project_name,
                     "--db", kind, "--db-port", str(taken))
    finally:
        holder.close()
    assert first.status == 0, str(first)
    assert page(stack, project_name) == "value: first"
    # No --db-password: a random one, stored root-only, never the project's name.
    assert "The database password is a random one" in first.stdout, str(first)
    first_password = stored_password(credentials)
    assert len(first_password) == 32 and first_password != project_name
    assert f"Port {taken} on 127.0.0.1 is taken" in first.stdout, str(first)
    published = stack.podman("port", database).stdout.strip().splitlines()
    assert len(published) == 1 and published[0].split(" -> ")[1].startswith("127.0.0.1:"), published
    assert not published[0].endswith(f":{taken}"), published
    assert inspect(stack, database, "{{.HostConfig.RestartPolicy.Name}}") == "always"
    assert inspect(stack, database, "{{range .Mounts}}{{.Name}}{{end}}") == volume
    assert stat.S_IMODE(credentials.stat().st_mode) == 0o600
    assert stat.S_IMODE(credentials.parent.stat().st_mode) == 0o700
    # The app is on the database's network and told how to reach it; a name
    # that the project's .env.production sets keeps the project's value.
    app = f"{project_name}-1"
    assert network in inspect(stack, app, "{{range $name, $_ := .NetworkSettings.Networks}}{{$name}} {{end}}")
    app_env = inspect(stack, app, "{{range .Config.Env}}{{println .}}{{end}}").splitlines()
    assert "DB_PORT=1" in app_env and f"DB_HOST={database}" in app_env, app_env
    assert not any(line.startswith("DB_PORT=") and line != "DB_PORT=1" for line in app_env), app_env
    url_variable = "REDIS_URL" if kind == "redis" else "DATABASE_URL"
    assert any(line.startswith(f"{url_variable}={kind}://") and f"@{database}:" in line for line in app_env)
    started = inspect(stack, database, "{{.Id}} {{.State.StartedAt}}")

    # A new release: the database is the same running container, with the same data.
    second = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second", project_env)), project_name,
                  "--db", kind)
    assert second.status == 0, str(second)
    assert page(stack, project_name) == "value: first"
    assert inspect(stack, database, "{{.Id}} {{.State.StartedAt}}") == started

    # rm takes the containers and the network, keeps the data and says how to delete it.
    removed = db_agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert removed.status == 0, str(removed)
    assert f"volume rm {volume}" in removed.stdout, str(removed)
    assert containers(stack, project_name) == []
    assert stack.podman("container", "exists", database, check=False).returncode != 0
    assert stack.podman("network", "exists", network, check=False).returncode != 0
    assert stack.podman("volume", "exists", volume, check=False).returncode == 0
    assert credentials.is_file()

    third = push(db_agent, upload(db_images.write_db_app(tmp_path / "v3", "third")), project_name, "--db", kind)
    assert third.status == 0, str(third)
    assert page(stack, project_name) == "value: first"

    # A new password reaches the running database, the app and the stored credentials; the old one stops working.
    changed = push(db_agent, upload(db_images.write_db_app(tmp_path / "v4", "fourth")), project_name, "--db", kind,
                   "--db-password", NEW_PASSWORD)
    assert changed.status == 0, str(changed)
    assert page(stack, project_name) == "value: first"
    assert login_works(stack, kind, database, project_name, NEW_PASSWORD, project_name)
    assert not login_works(stack, kind, database, project_name, first_password, project_name)
    assert f"password={NEW_PASSWORD}\n" in credentials.read_text()
    # Stored and reused: a push that does not repeat it keeps it.
    again = push(db_agent, upload(db_images.write_db_app(tmp_path / "v5", "fifth")), project_name, "--db", kind)
    assert again.status == 0, str(again)
    assert page(stack, project_name) == "value: first"
    assert "random one" not in again.stdout, str(again)


def test_mysql_user_and_database_changes_are_applied(db_stack, db_agent, upload, project_name, tmp_path):
    stack = db_stack
    database = f"{project_name}-mysql"
    first = push(db_agent, upload(db_images.write_db_app(tmp_path / "v1", "first")), project_name, "--db", "mysql",
                 "--db-port", str(free_port()), "--db-password", "one")
    assert first.status == 0, str(first)
    assert page(stack, project_name) == "value: first"
    # Another user and database: the app starts on an empty database of its own.
    moved = push(db_agent, upload(db_images.write_db_app(tmp_path / "v2", "second")), project_name, "--db", "mysql",
                 "--db-user", "shop_user", "--db-name", "shop")
    assert moved.status == 0, str(moved)
    assert page(stack, project_name) == "value: second"
    assert login_works(stack, "mysql", database, "shop_user", "one", "shop")


@pytest.mark.parametrize("args, message", [
    (["--db", "mongo"], "--db must be postgres, mysql or redis"),
    (["--db-user", "alice"], "need --db postgres, mysql or redis"),
    (["--db-password", "secret", "--db-port", "5544"], "need --db postgres, mysql or redis"),
    (["--db", "mysql", "--db-user", "root"], "The MySQL user cannot be root"),
    (["--db", "postgres", "--db-name", "bad name"], "may hold only letters"),
])
def test_database_options_are_refused_before_anything_changes(db_stack, db_agent, upload, project_name, tmp_path,
                                                               args, message):
    stack = db_stack
    run = push(db_agent, upload(db_images.write_db_app(tmp_path / "app", "value")), project_name, *args)
    assert run.status != 0, str(run)
    assert message in run.stderr, str(run)
    assert containers(stack, project_name) == []
    assert stack.podman("network", "exists", f"wrenlift-{project_name}", check=False).returncode != 0
    assert not (stack.state_root / "projects" / project_name / "releases" / "1").exists()
    assert not (stack.state_root / "databases" / project_name).exists()


def test_a_database_that_never_accepts_a_login_leaves_the_previous_release_serving(db_stack, db_agent, upload,
                                                                                    project_name, tmp_path):
    stack = db_stack
    live = push(db_agent, upload(write_web_app(tmp_path / "plain", "without a database\n")), project_name)
    assert live.status == 0, str(live)

    failed = push(db_agent, upload(db_images.write_db_app(tmp_path / "db", "value")), project_name, "--db",
                  "postgres", "--db-port", str(free_port()),
                  env={"WRENLIFT_SERVER_IMAGE_POSTGRES": db_images.NEVER_READY, "WRENLIFT_SERVER_DB_TIMEOUT": "6"})
    assert failed.status != 0, str(failed)
    assert f"{project_name}-postgres did not accept a login within 6 s" in failed.stderr, str(failed)
    assert page(stack, project_name) == "without a database"
    # Nothing of the failed push is left: no container, volume, network or credentials.
    assert containers(stack, project_name) == [f"{project_name}-1"]
    assert stack.podman("container", "exists", f"{project_name}-postgres", check=False).returncode != 0
    assert stack.podman("volume", "exists", f"{project_name}-postgres-data", check=False).returncode != 0
    assert stack.podman("network", "exists", f"wrenlift-{project_name}", check=False).returncode != 0
    assert not (stack.state_root / "databases" / project_name).exists()
