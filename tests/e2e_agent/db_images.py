"""The database test images, built from Debian's packages on this machine.

`tests/images/build-db-rootfs` makes (or finds in its cache) one root file
system with PostgreSQL, MariaDB, Redis and busybox; it is imported into the
test's podman store once, and small layers on top give it the official
images' shape: `tests/images/db-entrypoint` as the entrypoint and each
type's default command, so the agent passes the same command, variables and
data paths as with the real images. The test app is built on the same root
file system, so it has every client.
"""

from __future__ import annotations

import shutil
import subprocess
import tempfile
import textwrap
from pathlib import Path
from typing import Callable

IMAGES_DIR = Path(__file__).resolve().parents[1] / "images"
BASE = "localhost/dbtest-base:latest"
COMMON = "localhost/dbtest-common:latest"
IMAGES = {
    "postgres": "localhost/dbtest-postgres:latest",
    "mysql": "localhost/dbtest-mysql:latest",
    "redis": "localhost/dbtest-redis:latest",
}
# An image whose server never comes up: the agent must give up on it.
NEVER_READY = "localhost/dbtest-never-ready:latest"
# An image whose server stops at once, as one with a bad setting does: the
# agent must not wait for it.
EXITS_AT_ONCE = "localhost/dbtest-exits-at-once:latest"
EXIT_MESSAGE = "db-exits: unrecognized configuration parameter max_connectionz"
ROOTFS_BUILD_TIMEOUT = 1800


def rootfs_tarball() -> Path:
    done = subprocess.run([str(IMAGES_DIR / "build-db-rootfs")], capture_output=True, text=True,
                          timeout=ROOTFS_BUILD_TIMEOUT, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"build-db-rootfs failed ({done.returncode}):\n{done.stderr[-4000:]}")
    return Path(done.stdout.strip().splitlines()[-1])


def build_images(podman: Callable[..., subprocess.CompletedProcess]) -> None:
    """Imports the root file system and builds every test image into the store `podman` drives."""
    podman("import", "--change", 'CMD ["sh"]', str(rootfs_tarball()), BASE, timeout=600)
    context = Path(tempfile.mkdtemp(prefix="dbtest-images-"))
    try:
        shutil.copy(IMAGES_DIR / "db-entrypoint", context / "db-entrypoint")
        # mariadb-server-core ships no account for the server; the full
        # package's scripts would make this one.
        (context / "Containerfile").write_text(textwrap.dedent(f"""\
            FROM {BASE}
            RUN echo 'mysql:x:999:999:MariaDB:/nonexistent:/usr/sbin/nologin' >>/etc/passwd \\
             && echo 'mysql:x:999:' >>/etc/group
            COPY db-entrypoint /usr/local/bin/db-entrypoint
            ENTRYPOINT ["/usr/local/bin/db-entrypoint"]
            """), encoding="utf-8")
        build(podman, context, "Containerfile", COMMON)
        shapes = {
            "postgres": 'ENV PGDATA=/var/lib/postgresql/data\nCMD ["postgres"]',
            "mysql": 'CMD ["mysqld"]',
            "redis": 'WORKDIR /data\nCMD ["redis-server"]',
        }
        for kind, shape in shapes.items():
            (context / f"Containerfile.{kind}").write_text(f"FROM {COMMON}\n{shape}\n", encoding="utf-8")
            build(podman, context, f"Containerfile.{kind}", IMAGES[kind])
        (context / "Containerfile.never").write_text(f'FROM {BASE}\nENTRYPOINT ["sleep", "infinity"]\n',
                                                     encoding="utf-8")
        build(podman, context, "Containerfile.never", NEVER_READY)
        (context / "Containerfile.exits").write_text(
            f'FROM {BASE}\nENTRYPOINT ["sh", "-c", "echo \'{EXIT_MESSAGE}\' >&2; exit 3"]\n', encoding="utf-8")
        build(podman, context, "Containerfile.exits", EXITS_AT_ONCE)
    finally:
        shutil.rmtree(context, ignore_errors=True)


def build(podman, context: Path, containerfile: str, tag: str) -> None:
    podman("build", "--pull=never", "--network=none", "--file", str(context / containerfile), "--tag", tag,
           str(context), timeout=600)


# The test app reads and writes one value through DATABASE_URL or REDIS_URL
# with the database's own client. On its first start against an empty
# database it stores the value its release carries; `/` answers with what the
# database holds, or with the client's error.
APP_DB_SCRIPT = r"""#!/bin/sh
# db.sh init VALUE | db.sh read
# The URL is taken apart and the password handed to each client through its
# environment, as a well-behaved app does: a client's arguments are in every
# local user's process list.
set -eu
decode() { busybox httpd -d "$1"; }
url=${REDIS_URL:-$DATABASE_URL}
rest=${url#*://}
credentials=${rest%@*}
location=${rest##*@}
user=$(decode "${credentials%%:*}")
password=$(decode "${credentials#*:}")
hostport=${location%%/*}
host=${hostport%:*}
port=${hostport##*:}
name=$(decode "${location#*/}")
if [ -n "${REDIS_URL:-}" ]; then
    r() { REDISCLI_AUTH=$password redis-cli -h "$host" -p "$port" --user "$user" --no-auth-warning "$@"; }
    case "$1" in
    init) r SET note "$2" NX >/dev/null
          r GET note | grep -q . ;;
    read) out=$(r GET note 2>&1); echo "$out"
          case "$out" in *ERR*|*AUTH*|*denied*|*WRONGPASS*) exit 1 ;; esac ;;
    esac
    exit 0
fi
case "$url" in
postgres://*)
    q() { PGPASSWORD=$password psql -h "$host" -p "$port" -U "$user" -d "$name" -w -X -A -t -v ON_ERROR_STOP=1 -c "$1"; }
    insert="INSERT INTO notes (v) SELECT '${2:-}' WHERE NOT EXISTS (SELECT 1 FROM notes)" ;;
mysql://*)
    q() { MYSQL_PWD=$password mysql -h "$host" -P "$port" -u "$user" -N -B -e "$1" "$name"; }
    insert="INSERT INTO notes (v) SELECT '${2:-}' FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM notes)" ;;
esac
case "$1" in
init) q "CREATE TABLE IF NOT EXISTS notes (v VARCHAR(200))" && q "$insert" >/dev/null ;;
read) q "SELECT v FROM notes" ;;
esac
"""

APP_START = """#!/bin/sh
# The database may still be starting after a reboot: retry, for a while.
tries=0
until sh /app/db.sh init "$(cat /app/value)"; do
    tries=$((tries + 1))
    [ "$tries" -ge 30 ] && exit 1
    sleep 1
done
exec busybox httpd -f -p 8080 -h /app/www
"""

APP_PAGE = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
sh /app/db.sh read 2>&1 | sed 's/^/value: /'
"""


def write_db_app(directory: Path, value: str, env_production: str | None = None) -> Path:
    (directory / "app" / "www" / "cgi-bin").mkdir(parents=True, exist_ok=True)
    (directory / "app" / "db.sh").write_text(APP_DB_SCRIPT, encoding="utf-8")
    (directory / "app" / "start.sh").write_text(APP_START, encoding="utf-8")
    page = directory / "app" / "www" / "cgi-bin" / "index.cgi"
    page.write_text(APP_PAGE, encoding="utf-8")
    page.chmod(0o755)
    (directory / "app" / "value").write_text(value, encoding="utf-8")
    if env_production is not None:
        (directory / ".env.production").write_text(env_production, encoding="utf-8")
    (directory / "Dockerfile").write_text(
        f'FROM {BASE}\nCOPY app /app\nCMD ["sh", "/app/start.sh"]\n', encoding="utf-8")
    return directory
