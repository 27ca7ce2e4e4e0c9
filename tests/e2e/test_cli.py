"""The command line as a user meets it: help screens, the version line and
usage errors, byte for byte, on the right stream and with the right status."""

import os
import subprocess

import pytest

from conftest import project_version

PROGRAM_HELP = """\
Deploy applications quickly to your server

Usage: wrenlift <COMMAND>

Commands:
  push
  rm
  configure
  update
  help       Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
"""

PUSH_HELP = """\
Usage: wrenlift push [OPTIONS]

Options:
      --domain <DOMAIN>            Domain for web access (optional for non-web containers)
      --path <PATH>                [default: .]
      --project <PROJECT>          Project name (defaults to directory name)
      --container <CONTAINER>      Container name within the project (defaults to project name)
      --port <PORT>                Port for the application (defaults to 8080)
      --db <DB>                    Database type to deploy (postgres, mysql, redis) -> the container name will be {project_name}-{db_type}
      --db-port <DB_PORT>          Database port (defaults: postgres=5432, mysql=3306, redis=6379)
      --db-user <DB_USER>          Database user (defaults to project name)
      --db-password <DB_PASSWORD>  Database password (defaults to project name)
      --db-name <DB_NAME>          Database name (defaults to project name)
      --detach                     Run deployment in background (don't wait for completion)
  -h, --help                       Print help
"""

RM_HELP = """\
Usage: wrenlift rm [OPTIONS]

Options:
      --project <PROJECT>  Project name to remove
      --domain <DOMAIN>    Domain to remove
  -h, --help               Print help
"""

CONFIGURE_HELP = """\
Usage: wrenlift configure [OPTIONS]

Options:
      --ssh   Configure only path to the SSH key
  -h, --help  Print help
"""

UPDATE_HELP = """\
Usage: wrenlift update

Options:
  -h, --help  Print help
"""


@pytest.fixture(scope="module")
def wrenlift():
    path = os.environ.get("WRENLIFT_BIN")
    if not path:
        pytest.fail("WRENLIFT_BIN must name the built wrenlift executable")
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "CLICOLOR_FORCE")}
    env.update(NO_COLOR="1", TERM="dumb")

    def run(*args):
        return subprocess.run([path, *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    return run


HELP_CASES = [
    (["--help"], PROGRAM_HELP),
    (["-h"], PROGRAM_HELP),
    (["help"], PROGRAM_HELP),
    (["help", "push"], PUSH_HELP),
    (["push", "--help"], PUSH_HELP),
    (["push", "--domain", "example.com", "-h"], PUSH_HELP),
    (["rm", "--help"], RM_HELP),
    (["help", "rm"], RM_HELP),
    (["configure", "--help"], CONFIGURE_HELP),
    (["help", "configure"], CONFIGURE_HELP),
    (["update", "--help"], UPDATE_HELP),
    (["help", "update"], UPDATE_HELP),
    (["--version"], f"wrenlift {project_version()}\n"),
    (["-V"], f"wrenlift {project_version()}\n"),
]


def case_id(args):
    return " ".join(args) if isinstance(args, list) else ""


@pytest.mark.parametrize("args, expected", HELP_CASES, ids=case_id)
def test_help_and_version_go_to_stdout(wrenlift, args, expected):
    result = wrenlift(*args)
    assert result.stdout.decode() == expected
    assert result.stderr == b""
    assert result.returncode == 0


def test_no_arguments_shows_help_on_stderr_as_usage_error(wrenlift):
    result = wrenlift()
    assert result.stdout == b""
    assert result.stderr.decode() == PROGRAM_HELP
    assert result.returncode == 2


def usage_error(text, usage, tip=None):
    tip_lines = f"  tip: {tip}\n\n" if tip else ""
    return (f"error: {text}\n\n{tip_lines}Usage: {usage}\n\n"
            "For more information, try '--help'.\n")


PUSH_USAGE = "wrenlift push [OPTIONS]"


ERROR_CASES = [
    (["push", "--domian", "x"],
     "error: unexpected argument '--domian' found\n\n  tip: a similar argument exists: '--domain'\n\n"
     "Usage: wrenlift push [OPTIONS]\n\nFor more information, try '--help'.\n"),
    (["push", "-p"],
     "error: unexpected argument '-p' found\n\nUsage: wrenlift push [OPTIONS]\n\n"
     "For more information, try '--help'.\n"),
    (["update", "extra"], usage_error("unexpected argument 'extra' found", "wrenlift update")),
    (["push", "-V"], usage_error("unexpected argument '-V' found", PUSH_USAGE)),
    (["push", "--", "--detach"], usage_error("unexpected argument '--detach' found", PUSH_USAGE)),
    (["pusj"], usage_error("unrecognized subcommand 'pusj'", "wrenlift <COMMAND>",
                           "a similar subcommand exists: 'push'")),
    (["deploy"], usage_error("unrecognized subcommand 'deploy'", "wrenlift <COMMAND>")),
    (["help", "nosuch"], usage_error("unrecognized subcommand 'nosuch'", "wrenlift <COMMAND>")),
    (["push", "--port", "65536"],
     usage_error("invalid value '65536' for '--port <PORT>': number not in 0..65535", PUSH_USAGE)),
    (["push", "--port", "-1"],
     usage_error("invalid value '-1' for '--port <PORT>': not a decimal number", PUSH_USAGE)),
    (["push", "--db-port=abc"],
     usage_error("invalid value 'abc' for '--db-port <DB_PORT>': not a decimal number", PUSH_USAGE)),
    (["push", "--port="],
     usage_error("equal sign is needed when assigning values to '--port <PORT>'", PUSH_USAGE)),
    (["push", "--domain", "--detach"],
     usage_error("a value is required for '--domain <DOMAIN>' but none was supplied", PUSH_USAGE)),
    (["rm", "--project"],
     usage_error("a value is required for '--project <PROJECT>' but none was supplied",
                 "wrenlift rm [OPTIONS]")),
    (["push", "--detach=yes"], usage_error("unexpected value 'yes' for '--detach' found", PUSH_USAGE)),
    (["push", "--domain", "a", "--domain", "b"],
     usage_error("the argument '--domain <DOMAIN>' cannot be used multiple times", PUSH_USAGE)),
    (["--"], usage_error("'wrenlift' requires a subcommand but one was not provided\n"
                         "  [subcommands: push, rm, configure, update, help]", "wrenlift <COMMAND>")),
]


@pytest.mark.parametrize("args, expected", ERROR_CASES, ids=case_id)
def test_usage_errors_go_to_stderr_with_status_2(wrenlift, args, expected):
    result = wrenlift(*args)
    assert result.stdout == b""
    assert result.stderr.decode() == expected
    assert result.returncode == 2
