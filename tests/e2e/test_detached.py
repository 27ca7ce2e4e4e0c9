"""`wrenlift push --detach`: the agent keeps running on the server with its output in a log file."""

from __future__ import annotations

import pytest

from e2e_helpers import (AGENT, BLUE, BRIGHT_CYAN, COLOUR_ENV, CYAN, FIXED_OPTIONS, GREEN, YELLOW, arch_line,
                         download_command, known_hosts_added, paint, wait_for_server_text, write_project)
from sandbox import shell_word, stderr_line, stdout_line


@pytest.mark.parametrize("with_key, colour", [(False, False), (True, True)],
                         ids=["default keys, plain", "key path set, coloured"])
def test_detached_push_leaves_the_agent_running_with_a_log(wrenlift, workspace, agent, agent_download,
                                                            sandbox, dist, with_key, colour):
    write_project(workspace.project_dir, {"index.html": "hi"})
    name = workspace.name
    log = f"/tmp/wrenlift-{name}.log"
    sandbox.files.write_text(log, "left over from an earlier run\n")
    agent.configure(steps=[stdout_line("Unpacking archive"), stderr_line("warning: no Dockerfile"),
                           stdout_line("Container started")])
    env = dict(COLOUR_ENV) if colour else {}
    if with_key:
        env["WRENLIFT_SSH_KEY_PATH"] = str(sandbox.client_key)

    run = wrenlift("push", "--detach", "--domain", "site.example", env=env)

    assert run.status == 0, run
    target = sandbox.target
    assert run.stdout == (
        f"Deploying to {paint(BRIGHT_CYAN, name, colour)} "
        f"domain: {paint(BRIGHT_CYAN, 'site.example', colour)}\n"
        + known_hosts_added()
        + arch_line()
        + f"{paint(BLUE, '🚀', colour)} Starting server-side deployment in background...\n"
        f"{paint(YELLOW, '🔄', colour)} Deployment will continue on {target}\n"
        "\n"
        f"{paint(GREEN, '✅', colour)} Background deployment started successfully!\n"
        f"{paint(CYAN, '💡', colour)} Check logs with: ssh {target} 'tail -f /tmp/wrenlift-{name}.log'\n")
    assert run.stderr == ""

    key = ["-i", str(sandbox.client_key)] if with_key else []
    agent_command = f"{AGENT} push --project {shell_word(f'/tmp/{name}')} --domain 'site.example'"
    ssh_calls = [call["argv"] for call in sandbox.calls("ssh")]
    assert ssh_calls[0][:-1] == [*FIXED_OPTIONS, *key, target]
    assert f"d={shell_word(f'/tmp/{name}')};" in ssh_calls[0][-1]
    assert ssh_calls[-2:] == [
        [*FIXED_OPTIONS, *key, target, download_command(dist.url)],
        [*FIXED_OPTIONS, *key, target, f"nohup {agent_command} > '/tmp/wrenlift-{name}.log' 2>&1 &"],
    ]
    prefix = [*FIXED_OPTIONS, *key, target]
    assert all(call[:len(prefix)] == prefix for call in ssh_calls)
    [scp] = [call["argv"] for call in sandbox.calls("scp")]
    assert scp[:1 + len(FIXED_OPTIONS) + len(key)] == ["-q", *FIXED_OPTIONS, *key]
    assert scp[-1] == f"{target}:/tmp/{name}/{name}.tar.gz"

    [record] = agent.wait_for_records(1)
    assert record["argv"][1:] == ["push", "--project", f"/tmp/{name}", "--domain", "site.example"]
    assert record["archive"]["entries"] == ["index.html"]
    # Both of the agent's streams end up in the log, which starts afresh.
    expected_log = "Unpacking archive\nwarning: no Dockerfile\nContainer started\n"
    assert wait_for_server_text(sandbox, log, expected_log) == expected_log
