"""Registering the server's host keys before the first connection."""

from __future__ import annotations

import subprocess

import pytest

from e2e_helpers import KEY_TYPES, rm_stdout, write_project

REMOVAL = ("rm", "--project", "shop", "--domain", "shop.example")


def key_lines(text: str) -> list[str]:
    return sorted(line for line in text.splitlines() if line.strip())


def scanned_name(sandbox) -> str:
    return f"[{sandbox.host}]:{sandbox.port}"


def test_keys_are_registered_once_in_a_fresh_home(wrenlift, workspace, agent, agent_download, sandbox):
    known_hosts = workspace.home / ".ssh" / "known_hosts"
    assert not known_hosts.exists()

    first = wrenlift(*REMOVAL)

    # Every later connection checks the host key strictly, so success means the keys were right.
    assert first.status == 0, first
    assert first.stdout == rm_stdout(sandbox, "shop", [])
    written = known_hosts.read_text(encoding="utf-8")
    assert written.endswith("\n") and not written.endswith("\n\n")
    assert key_lines(written) == key_lines(sandbox.host_keys())
    assert {line.split()[0] for line in written.splitlines()} == {scanned_name(sandbox)}

    second = wrenlift(*REMOVAL)

    assert second.status == 0, second
    assert second.stdout == rm_stdout(sandbox, "shop", [], host_keys="")
    assert known_hosts.read_text(encoding="utf-8") == written
    assert len(agent.records()) == 2


def other_host_entries(sandbox, name: str) -> str:
    """The server's keys filed under another host name, as a file would hold them for that host."""
    return "".join(f"{name} {line.split(maxsplit=1)[1]}\n" for line in sandbox.host_keys().splitlines())


@pytest.mark.parametrize("existing", [
    lambda sb: other_host_entries(sb, "127.0.0.10"),
    lambda sb: other_host_entries(sb, f"[{sb.host}]:1"),
    lambda sb: other_host_entries(sb, f"[{sb.host}]:{sb.port}0"),
    lambda sb: other_host_entries(sb, f"{sb.host}.example.org"),
    lambda sb: f"# keys for [{sb.host}]:{sb.port} were removed\n",
    lambda sb: other_host_entries(sb, "other.example").rstrip("\n"),
], ids=["longer address", "other port", "longer port", "longer name", "comment", "no final line break"])
def test_keys_are_appended_when_the_server_is_not_yet_known(wrenlift, workspace, agent, agent_download,
                                                            sandbox, existing):
    before = existing(sandbox)
    ssh_dir = workspace.home / ".ssh"
    ssh_dir.mkdir()
    (ssh_dir / "known_hosts").write_text(before, encoding="utf-8")

    run = wrenlift(*REMOVAL)

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", [])
    after = (ssh_dir / "known_hosts").read_text(encoding="utf-8")
    kept = before if before.endswith("\n") else before + "\n"
    assert after.startswith(kept)
    appended = after[len(kept):]
    assert appended.endswith("\n") and not appended.endswith("\n\n")
    assert key_lines(appended) == key_lines(sandbox.host_keys())


def hash_known_hosts(path) -> None:
    done = subprocess.run(["ssh-keygen", "-H", "-f", str(path)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    path.with_name(path.name + ".old").unlink()


@pytest.mark.parametrize("form", ["hashed", "list of names", "single key type"])
def test_a_present_entry_in_another_form_is_recognised(wrenlift, workspace, agent, agent_download, sandbox,
                                                       form):
    ssh_dir = workspace.home / ".ssh"
    ssh_dir.mkdir()
    known_hosts = ssh_dir / "known_hosts"
    keys = sandbox.host_keys().splitlines()
    if form == "hashed":
        known_hosts.write_text("\n".join(keys) + "\n", encoding="utf-8")
        hash_known_hosts(known_hosts)
        assert scanned_name(sandbox) not in known_hosts.read_text(encoding="utf-8")
    elif form == "list of names":
        known_hosts.write_text("".join(f"other.example,{line}\n" for line in keys), encoding="utf-8")
    else:
        # One key per line is all ssh needs: an entry for one key type makes the host present.
        [ed25519] = [line for line in keys if " ssh-ed25519 " in line]
        known_hosts.write_text(f"# a comment\n\n{ed25519}\n", encoding="utf-8")
    before = known_hosts.read_text(encoding="utf-8")

    run = wrenlift(*REMOVAL)

    assert run.status == 0, run
    assert run.stdout == rm_stdout(sandbox, "shop", [], host_keys="")
    assert known_hosts.read_text(encoding="utf-8") == before


@pytest.mark.parametrize("command, stdout_head, error", [
    (REMOVAL, "Removing deployment for project: shop\n", 'Error: "Failed to detect server architecture"\n'),
    (("push", "--domain", "site.example"), "Deploying to {name} domain: site.example\n",
     'Error: "Cannot make the working directory /tmp/{name} on the server"\n'),
], ids=["rm", "push"])
def test_an_unreachable_server_only_earns_a_warning(wrenlift, workspace, agent, sandbox, command, stdout_head,
                                                    error):
    write_project(workspace.project_dir, {"index.html": "hi"})

    run = wrenlift(*command, env={"WRENLIFT_IP": "127.0.0.2"})

    assert run.status == 1, run
    # Nothing listens there, so the scanner fails and says so by its exit status.
    assert run.stdout == (stdout_head.format(name=workspace.name)
                          + "⚠️  Warning: Could not scan host keys for 127.0.0.2\n")
    if command[0] == "rm":
        assert run.stderr == error
    else:
        # The directory is made with the console's own streams, so ssh's complaint shows up before the error.
        assert run.stderr.endswith(error.format(name=workspace.name)), run
    assert [call["argv"] for call in sandbox.calls("ssh-keyscan")] == [["-t", KEY_TYPES, "127.0.0.2"]]
    assert not (workspace.home / ".ssh" / "known_hosts").exists()
    assert agent.records() == []
