"""The program's entry: how a command's outcome becomes the exit status and
the one "Error: " line, and what happens when the runtime cannot be built."""

from __future__ import annotations

import os
import resource
import subprocess
import tempfile

import pytest

from e2e_helpers import SANITIZED


@pytest.fixture
def run(wrenlift_bin, dist):
    # The service answers the program's own version, so the update check
    # that push, rm and configure begin with lets them go on.
    home = tempfile.TemporaryDirectory(prefix="wrenlift-entry-")

    def run(*args: str, env: dict[str, str] | None = None, preexec_fn=None) -> subprocess.CompletedProcess:
        environment = {"PATH": os.environ.get("PATH", os.defpath), "HOME": home.name, "NO_COLOR": "1",
                       "WRENLIFT_IP": "192.0.2.1", "WRENLIFT_USER": "deploy", "WRENLIFT_DIST_URL": dist.url,
                       "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
        environment.update(env or {})
        return subprocess.run([str(wrenlift_bin), *args], env=environment, cwd=home.name, capture_output=True,
                              text=True, timeout=60, preexec_fn=preexec_fn)

    yield run
    home.cleanup()


@pytest.mark.parametrize("project, shown", [
    ('say "hi"/x', r'''"Invalid project name 'say \"hi\"/x': it must be a single path component"'''),
    ("back\\slash/x", r'''"Invalid project name 'back\\slash/x': it must be a single path component"'''),
    ("two\nlines/x", r'''"Invalid project name 'two\nlines/x': it must be a single path component"'''),
    ("..", r'''"Invalid project name '..': it must be a single path component"'''),
])
def test_message_error_is_quoted_and_escaped_on_one_line(run, project, shown):
    result = run("push", "--project", project)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == f"Error: {shown}\n"


def test_system_error_shows_code_kind_and_message(run):
    result = run("push", "--path", "does-not-exist")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "Error: No such file or directory (os error 2, not found)\n"


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space for its shadow "
                    "memory before main, so under any limit that starves the runtime it cannot start at all")
def test_runtime_that_cannot_be_built_ends_with_101(run):
    # Thread stacks as large as the stack limit, and less address space
    # than one of them: the worker threads cannot be started.
    def starve_threads():
        resource.setrlimit(resource.RLIMIT_STACK, (4 << 30, 4 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    result = run("--version", preexec_fn=starve_threads)
    assert result.returncode == 101
    assert result.stdout == ""
    assert result.stderr.startswith("Failed building the Runtime: ")
    assert result.stderr.count("\n") == 1


@pytest.mark.parametrize("env, colored", [
    ({}, False),
    ({"CLICOLOR_FORCE": "1"}, True),
    ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False),
    ({"CLICOLOR_FORCE": "0"}, False),
])
def test_colour_follows_the_environment(run, env, colored):
    # The announcement paints the project name; the push then stops at the
    # missing host tools, which are not on this PATH.
    environment = {"NO_COLOR": "", "PATH": "/nonexistent"}
    environment.update(env)
    with tempfile.TemporaryDirectory(prefix="site-") as site:
        result = run("push", "--path", site, "--project", "site", env=environment)
    assert result.returncode == 1
    first = result.stdout.splitlines()[0]
    if colored:
        assert first == "Deploying container \x1b[96msite\x1b[0m (no domain)"
    else:
        assert first == "Deploying container site (no domain)"
    assert result.stderr == "Error: No such file or directory (os error 2, not found)\n"
