"""Random values given to `wrenlift push` reach the agent unchanged, byte for
byte, through the real ssh, the loopback sshd and the server's shell."""

from __future__ import annotations

import random

import pytest

from e2e_helpers import write_project

# The agent's order, which is also the order the program writes them in.
TEXT_OPTIONS = ["--domain", "--container", "--db", "--db-user", "--db-password", "--db-name"]
SHELL_BYTES = b"'\"\\$`!*?[]{}()<>|&;#~=%^ \t\n\r-"


def random_value(rng: random.Random) -> bytes:
    """Any bytes but NUL, half of them ones that mean something to a shell."""
    length = rng.choice([0, 1, 2, 5, 12, 40, 300])
    return bytes(rng.choice(SHELL_BYTES) if rng.random() < 0.5 else rng.randint(1, 255) for _ in range(length))


@pytest.mark.parametrize("seed", range(3))
def test_random_values_reach_the_agent_unchanged(wrenlift, workspace, agent, agent_download, seed):
    rng = random.Random(20261216 + seed)
    values = [random_value(rng) for _ in TEXT_OPTIONS]
    # One that the agent's parser could take for an option of its own.
    values[seed] = b"-" + values[seed]
    write_project(workspace.project_dir, {"index.html": "hi"})
    # "--option=value", so that a value beginning with "-" stays a value;
    # an empty value can only be a word of its own.
    args = []
    for option, value in zip(TEXT_OPTIONS, values):
        args += [option.encode() + b"=" + value] if value else [option.encode(), b""]
    run = wrenlift("push", *args)
    assert run.status == 0, run
    [record] = agent.records()
    received = [bytes.fromhex(argument) for argument in record["argv_hex"][1:]]
    expected = [b"push", b"--project", f"/tmp/{workspace.name}".encode()]
    for option, value in zip(TEXT_OPTIONS, values):
        # A value that begins with "-" comes joined to its option.
        expected += [option.encode() + b"=" + value] if value.startswith(b"-") else [option.encode(), value]
    assert received == expected
