"""`wrenlift configure` and `configure --ssh` against the loopback sshd: the
whole dialogue through a pipe and through a terminal, the key found in the
workspace's ~/.ssh, the connection test and the saved config.json."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pexpect
import pytest

from conftest import project_version
from e2e_helpers import COLOUR_ENV, LIVENESS, paint

BRIGHT_GREEN, BRIGHT_RED, BRIGHT_YELLOW, BRIGHT_CYAN = "92", "91", "93", "96"
# The full setup must not find a configuration in the environment.
NO_ENV_CONFIG = {"WRENLIFT_IP": None, "WRENLIFT_USER": None, "WRENLIFT_SSH_KEY_PATH": None}
INPUT_ENDED = 'Error: "The input ended before the setup was complete; nothing was saved"\n'
NO_SERVER = ('Error: "No server configuration found. Please run \'wrenlift configure\' first to set up '
             'server connection."\n')

GREETING = "Welcome to Wrenlift! 🚀\nLet's get you set up...\n\n"
ADVICE = ("Before we begin you will need access to a linux server with a SSH key.\n"
          "If you do not have access to a server I can recommend Hetzner, and for the SSH key you can follow "
          "the instructions here: https://community.hetzner.com/tutorials/howto-ssh-key\n\n")
ASK_IP = "Please enter your server's IP address:\n"
ASK_USER = "Please enter your server's username:\n"
ROOT_WARNING = ("I see you are using root. I recommend you create a new user and use that instead.\n"
                "Do you want to use a different user instead? (y/n)\n")
ASK_NEW_USER = "Please enter the new user's username:\n"
NO_KEYS = "No SSH keys found in ~/.ssh/. Using default SSH agent.\n"
ASK_OVERWRITE = "Do you want to overwrite it? (y/n)\n"


def user_input(sandbox) -> str:
    """The answers that make the sandbox's user the user name: the user, and
    "n" to keep it should that be root."""
    return f"{sandbox.user}\n" + ("n\n" if sandbox.user == "root" else "")


def user_questions(sandbox) -> str:
    return ASK_USER + (ROOT_WARNING if sandbox.user == "root" else "")


def config_text(ip: str, user: str, key: str | None) -> str:
    """config.json exactly as the program writes it."""
    def word(value):
        return "null" if value is None else json.dumps(value, ensure_ascii=False)
    return f'{{\n  "ip": {word(ip)},\n  "user": {word(user)},\n  "ssh_key_path": {word(key)}\n}}'


@pytest.fixture(scope="module")
def host_keys(sandbox) -> str:
    """The server's host keys, scanned once for the module."""
    return sandbox.host_keys()


def trust_server(workspace, keys: str) -> None:
    """known_hosts that trusts the sandbox, as after an earlier connection."""
    (ssh_dir(workspace) / "known_hosts").write_text(keys + "\n", encoding="utf-8")


def config_file(workspace) -> Path:
    return workspace.home / ".wrenlift" / "config.json"


def save_config(workspace, text: str) -> Path:
    path = config_file(workspace)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def ssh_dir(workspace) -> Path:
    path = workspace.home / ".ssh"
    path.mkdir(mode=0o700, exist_ok=True)
    return path


def authorised_key(sandbox, workspace, name: str = "id_ed25519") -> Path:
    """The key the sandbox's server accepts, as home/.ssh/name with its .pub."""
    target = ssh_dir(workspace) / name
    shutil.copyfile(sandbox.client_key, target)
    target.chmod(0o600)
    shutil.copyfile(f"{sandbox.client_key}.pub", f"{target}.pub")
    return target


def unauthorised_key(workspace, name: str) -> Path:
    target = ssh_dir(workspace) / name
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "not-authorised", "-f", str(target)],
                   check=True, capture_output=True)
    return target


def menu(keys: list[Path]) -> str:
    return ("Multiple SSH keys found. Please select one:\n"
            + "".join(f"  {number}: {key.name}\n" for number, key in enumerate(keys, 1)))


def prompt(count: int) -> str:
    return f"Enter your choice (1-{count}): "


def invalid(count: int) -> str:
    return f"Invalid choice. Please enter a number between 1 and {count}\n"


def passed_lines(colour: bool = False) -> str:
    return "Testing SSH connection...\n" + paint(BRIGHT_GREEN, "✓ SSH connection test successful!", colour) + "\n"


def failed_lines(colour: bool = False) -> str:
    return ("Testing SSH connection...\n" + paint(BRIGHT_RED, "✗ SSH connection test failed!", colour) + "\n"
            + "You can try configuring a different SSH key with: "
            + paint(BRIGHT_YELLOW, "wrenlift configure --ssh", colour) + "\n")


def summary(workspace, ip: str, user: str, colour: bool = False) -> str:
    return ("\n" + paint(BRIGHT_GREEN, "Configuration saved successfully!", colour) + "\n"
            + f"IP: {paint(BRIGHT_CYAN, ip, colour)}\nUser: {paint(BRIGHT_CYAN, user, colour)}\n"
            + f"Config file: {paint(BRIGHT_YELLOW, str(config_file(workspace)), colour)}\n")


def existing_block(ip: str, user: str, key: str) -> str:
    return (f"Config file already exists.\nCurrent config:\nIP: {ip}\nUser: {user}\nSSH key path: {key}\n"
            f"Version: {project_version()}\n" + ASK_OVERWRITE)


def connection_test_argv(sandbox, key: Path | None) -> list[str]:
    return ["-o", "BatchMode=yes", "-o", "ConnectTimeout=5", *LIVENESS, *(["-i", str(key)] if key else []),
            sandbox.target, "exit"]


# Through a pipe


@pytest.mark.parametrize("colour", [False, True], ids=["plain", "colour"])
def test_full_setup_from_nothing(wrenlift, sandbox, workspace, colour, host_keys):
    trust_server(workspace, host_keys)
    key = authorised_key(sandbox, workspace)
    (ssh_dir(workspace) / "config").write_text("Host *\n  ServerAliveInterval 30\n")

    env = {**NO_ENV_CONFIG, **(COLOUR_ENV if colour else {})}
    result = wrenlift("configure", input=f"{sandbox.host}\n" + user_input(sandbox), env=env)

    assert result.status == 0, result
    assert result.stdout == (GREETING + ADVICE + ASK_IP + user_questions(sandbox) + f"Using SSH key: {key}\n"
                             + passed_lines(colour) + summary(workspace, sandbox.host, sandbox.user, colour))
    assert result.stderr == ""
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(key))
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, key)}]


def test_failed_connection_test_still_saves_the_chosen_key(wrenlift, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    key = unauthorised_key(workspace, "id_ed25519")

    result = wrenlift("configure", input=f"{sandbox.host}\n" + user_input(sandbox), env=NO_ENV_CONFIG)

    assert result.status == 0, result
    assert result.stdout == (GREETING + ADVICE + ASK_IP + user_questions(sandbox) + f"Using SSH key: {key}\n" + failed_lines()
                             + summary(workspace, sandbox.host, sandbox.user))
    # ssh shares the console: its own reason reaches the user.
    assert "Permission denied" in result.stderr
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(key))
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, key)}]


def test_menu_asks_again_until_the_answer_names_a_key(wrenlift, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    wrong = unauthorised_key(workspace, "Zeta")
    right = authorised_key(sandbox, workspace, "alpha")
    keys = [wrong, right]  # upper case sorts first

    answers = ["", "0", "3", "-1", "abc", "1.5", "18446744073709551616", " +02 "]
    result = wrenlift("configure", input=f"{sandbox.host}\n" + user_input(sandbox) + "\n".join(answers) + "\n",
                      env=NO_ENV_CONFIG)

    assert result.status == 0, result
    assert result.stdout == (GREETING + ADVICE + ASK_IP + user_questions(sandbox) + menu(keys)
                             + (prompt(2) + invalid(2)) * (len(answers) - 1) + prompt(2)
                             + passed_lines() + summary(workspace, sandbox.host, sandbox.user))
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(right))
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, right)}]


@pytest.mark.parametrize("answers, user, shown", [
    (["root", "y", "deploy"], "deploy", ROOT_WARNING + ASK_NEW_USER),
    (["root", "y", ""], "", ROOT_WARNING + ASK_NEW_USER),
    (["root", "y", "root"], "root", ROOT_WARNING + ASK_NEW_USER),  # asked once only
    (["  root\t", "Y"], "root", ROOT_WARNING),
    (["root", "n"], "root", ROOT_WARNING),
    (["root", "yes"], "root", ROOT_WARNING),
    (["Root"], "Root", ""),
], ids=["y", "y-empty", "y-root-again", "Y", "n", "yes", "Root"])
def test_root_warning(wrenlift, sandbox, workspace, answers, user, shown):
    # No address: the dialogue runs to the end, the connection test is left out.
    result = wrenlift("configure", input="\n".join(["", *answers]) + "\n", env=NO_ENV_CONFIG)

    assert result.status == 0, result
    assert result.stdout == (GREETING + ADVICE + ASK_IP + ASK_USER + shown + NO_KEYS + summary(workspace, "", user))
    assert config_file(workspace).read_text(encoding="utf-8") == config_text("", user, None)
    assert sandbox.calls() == []


SAVED = config_text("192.0.2.7", "old-user", "/keys/old")


@pytest.mark.parametrize("answer, kept", [("n", True), (" n ", True), ("N", False), ("no", False), ("", False)])
def test_existing_configuration_is_shown_and_kept_only_with_n(wrenlift, sandbox, workspace, answer, kept, host_keys):
    trust_server(workspace, host_keys)
    # Extra keys and another layout: a file left alone stays byte for byte.
    original = '{"user": "old-user", "ip": "192.0.2.7", "ssh_key_path": "/keys/old", "theme": 3}\n'
    path = save_config(workspace, original)

    result = wrenlift("configure", input=f"{answer}\n{sandbox.host}\n" + user_input(sandbox), env=NO_ENV_CONFIG)

    assert result.status == 0, result
    shown = GREETING + existing_block("192.0.2.7", "old-user", "/keys/old")
    if kept:
        assert result.stdout == shown + "Config file already exists. Exiting...\n"
        assert path.read_text(encoding="utf-8") == original
        assert sandbox.calls() == []
    else:
        assert result.stdout == (shown + ADVICE + ASK_IP + user_questions(sandbox) + NO_KEYS + passed_lines()
                                 + summary(workspace, sandbox.host, sandbox.user))
        assert path.read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, None)
        assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, None)}]


def test_existing_block_shows_the_environment_and_none_for_no_key(wrenlift, workspace):
    original = config_text("192.0.2.7", "old-user", None)
    path = save_config(workspace, original)

    result = wrenlift("configure", input="n\n", env={**NO_ENV_CONFIG, "WRENLIFT_USER": "from-env"})

    assert result.status == 0, result
    assert result.stdout == (GREETING + existing_block("192.0.2.7", "from-env", "None")
                             + "Config file already exists. Exiting...\n")
    assert path.read_text(encoding="utf-8") == original


def test_unloadable_existing_file_ends_the_setup_before_any_question(wrenlift, workspace):
    original = '{"ip": "192.0.2.7"}'
    path = save_config(workspace, original)

    result = wrenlift("configure", input="n\n", env={**NO_ENV_CONFIG, "WRENLIFT_USER": "from-env"})

    assert result.status == 1, result
    assert result.stdout == GREETING
    assert result.stderr.startswith("Error: invalid JSON: ") and "user" in result.stderr, result
    assert path.read_text(encoding="utf-8") == original


def test_environment_without_file_skips_the_existing_block(wrenlift, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    result = wrenlift("configure", input=f"{sandbox.host}\n" + user_input(sandbox),
                      env={"WRENLIFT_IP": "192.0.2.9", "WRENLIFT_USER": "env-user"})

    assert result.status == 0, result
    assert result.stdout == (GREETING + ADVICE + ASK_IP + user_questions(sandbox) + NO_KEYS + passed_lines()
                             + summary(workspace, sandbox.host, sandbox.user))
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, None)


# configure --ssh


@pytest.mark.parametrize("saved", [None, '{"ip": "192.0.2.7"}', config_text("", "someone", None)],
                         ids=["no-file", "unloadable", "empty-ip"])
def test_ssh_only_needs_a_saved_server(wrenlift, sandbox, workspace, saved):
    authorised_key(sandbox, workspace)
    if saved is not None:
        save_config(workspace, saved)

    result = wrenlift("configure", "--ssh", env=NO_ENV_CONFIG)

    assert result.status == 1, result
    assert result.stdout == "Configuring SSH key path...\n"
    assert result.stderr == NO_SERVER
    if saved is None:
        assert not config_file(workspace).exists()
    else:
        assert config_file(workspace).read_text(encoding="utf-8") == saved
    assert sandbox.calls() == []


def test_ssh_only_sets_the_found_key_and_keeps_the_server(wrenlift, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    key = authorised_key(sandbox, workspace)
    save_config(workspace, '{"ip": "127.0.0.1", "user": "%s", "ssh_key_path": null, "extra": true}' % sandbox.user)

    result = wrenlift("configure", "--ssh", env=NO_ENV_CONFIG)

    assert result.status == 0, result
    assert result.stdout == ("Configuring SSH key path...\n" + f"Using SSH key: {key}\n" + passed_lines()
                             + "SSH configuration updated successfully!\n" + f"SSH key path: {key}\n")
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(key))
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, key)}]


@pytest.mark.parametrize("colour", [False, True], ids=["plain", "colour"])
def test_ssh_only_agent_choice_drops_the_saved_key(wrenlift, sandbox, workspace, colour, host_keys):
    trust_server(workspace, host_keys)
    save_config(workspace, config_text(sandbox.host, sandbox.user, "/keys/gone"))

    result = wrenlift("configure", "--ssh", env={**NO_ENV_CONFIG, **(COLOUR_ENV if colour else {})})

    assert result.status == 0, result
    assert result.stdout == ("Configuring SSH key path...\n" + NO_KEYS + passed_lines(colour)
                             + paint(BRIGHT_GREEN, "SSH configuration updated successfully!", colour) + "\n"
                             + "SSH key path: " + paint(BRIGHT_CYAN, "None (using SSH agent)", colour) + "\n")
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, None)
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, None)}]


def test_ssh_only_writes_the_environment_to_a_new_file(wrenlift, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    wrong = unauthorised_key(workspace, "id_rsa_old")
    right = authorised_key(sandbox, workspace, "id_work")

    result = wrenlift("configure", "--ssh", input="2\n",
                      env={"WRENLIFT_IP": sandbox.host, "WRENLIFT_USER": sandbox.user})

    assert result.status == 0, result
    assert result.stdout == ("Configuring SSH key path...\n" + menu([wrong, right]) + prompt(2) + passed_lines()
                             + "SSH configuration updated successfully!\n" + f"SSH key path: {right}\n")
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(right))
    assert sandbox.calls() == [{"program": "ssh", "argv": connection_test_argv(sandbox, right)}]


# Failures that save nothing


# At the end of input every question but the key menu takes an empty answer and
# the dialogue goes on; the menu, which would ask for ever, stops it instead.
MENU_AT_END = "{menu}" + prompt(2) + "\n"


@pytest.mark.parametrize("args, answers, shown", [
    (["configure"], [], GREETING + ADVICE + ASK_IP + ASK_USER + MENU_AT_END),
    (["configure"], ["192.0.2.1"], GREETING + ADVICE + ASK_IP + ASK_USER + MENU_AT_END),
    (["configure"], ["192.0.2.1", "root"], GREETING + ADVICE + ASK_IP + ASK_USER + ROOT_WARNING + MENU_AT_END),
    (["configure"], ["192.0.2.1", "root", "y"],
     GREETING + ADVICE + ASK_IP + ASK_USER + ROOT_WARNING + ASK_NEW_USER + MENU_AT_END),
    (["configure"], ["192.0.2.1", "deploy"], GREETING + ADVICE + ASK_IP + ASK_USER + MENU_AT_END),
    (["configure"], ["192.0.2.1", "deploy", "9"],
     GREETING + ADVICE + ASK_IP + ASK_USER + "{menu}" + prompt(2) + invalid(2) + prompt(2) + "\n"),
    (["configure", "--ssh"], [], "Configuring SSH key path...\n" + MENU_AT_END),
], ids=["ip", "user", "other-user", "new-user", "menu", "menu-again", "ssh-menu"])
def test_end_of_input_stops_only_at_the_key_menu(wrenlift, sandbox, workspace, args, answers, shown):
    # Two keys, so that the menu waits for an answer.
    keys = [unauthorised_key(workspace, "a"), unauthorised_key(workspace, "b")]
    env = dict(NO_ENV_CONFIG)
    if "--ssh" in args:
        env.update({"WRENLIFT_IP": "192.0.2.1", "WRENLIFT_USER": "deploy"})
    stdin = "".join(f"{answer}\n" for answer in answers)

    result = wrenlift(*args, input=stdin, env=env)

    assert result.status == 1, result
    assert result.stdout == shown.replace("{menu}", menu(keys))
    assert result.stderr == INPUT_ENDED
    assert not config_file(workspace).exists()
    assert sandbox.calls() == []


def test_end_of_input_at_the_overwrite_question_overwrites_with_empty_answers(wrenlift, sandbox, workspace):
    save_config(workspace, SAVED)

    result = wrenlift("configure", input="", env=NO_ENV_CONFIG)

    assert result.status == 0, result
    assert result.stdout == (GREETING + existing_block("192.0.2.7", "old-user", "/keys/old") + ADVICE + ASK_IP
                             + ASK_USER + NO_KEYS + summary(workspace, "", ""))
    assert config_file(workspace).read_text(encoding="utf-8") == config_text("", "", None)
    assert sandbox.calls() == []


def test_ssh_missing_from_path_saves_nothing(wrenlift, sandbox, workspace):
    authorised_key(sandbox, workspace)
    empty_bin = workspace.tmpdir / "empty-bin"
    empty_bin.mkdir()

    result = wrenlift("configure", input="192.0.2.1\ndeploy\n", env={**NO_ENV_CONFIG, "PATH": str(empty_bin)})

    assert result.status == 1, result
    assert result.stdout.endswith("Testing SSH connection...\n"), result
    assert result.stderr == "Error: No such file or directory (os error 2, not found)\n"
    assert not config_file(workspace).exists()


# Through a terminal


@pytest.fixture
def terminal(wrenlift_bin, sandbox, workspace, dist):
    """start(*args, env overrides) -> a pexpect child on a pseudo-terminal in the workspace."""
    children = []

    def start(*args: str, env=None) -> pexpect.spawn:
        environment = sandbox.env(workspace.home, tmpdir=workspace.tmpdir, dist_url=dist.url,
                                  extra={**NO_ENV_CONFIG, **(env or {})})
        child = pexpect.spawn(str(wrenlift_bin), list(args), env=environment, cwd=str(workspace.project_dir),
                              encoding="utf-8", timeout=60, dimensions=(50, 300))
        children.append(child)
        return child

    yield start
    for child in children:
        child.close(force=True)


def finish(child: pexpect.spawn) -> tuple[int, str]:
    """The exit status and what the terminal showed after the last expect, line breaks as "\\n"."""
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before.replace("\r\n", "\n")


def test_full_setup_through_a_terminal(terminal, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    wrong = unauthorised_key(workspace, "id_a")
    right = authorised_key(sandbox, workspace, "id_b")

    child = terminal("configure")
    child.expect_exact(ASK_IP.replace("\n", "\r\n"))
    child.sendline(sandbox.host)
    child.expect_exact(ASK_USER.replace("\n", "\r\n"))
    child.sendline("root")
    child.expect_exact("Do you want to use a different user instead? (y/n)\r\n")
    child.sendline("y")
    child.expect_exact(ASK_NEW_USER.replace("\n", "\r\n"))
    child.sendline(sandbox.user)
    child.expect_exact(menu([wrong, right]).replace("\n", "\r\n") + prompt(2))
    child.sendline("x")
    child.expect_exact(invalid(2).replace("\n", "\r\n") + prompt(2))
    child.sendline("2")
    status, shown = finish(child)

    assert status == 0, shown
    # The answer's echo is the terminal's, before the program goes on.
    assert shown == "2\n" + passed_lines() + summary(workspace, sandbox.host, sandbox.user)
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(right))


@pytest.mark.parametrize("answer", ["n", "N"])
def test_overwrite_question_through_a_terminal(terminal, sandbox, workspace, answer, host_keys):
    trust_server(workspace, host_keys)
    path = save_config(workspace, SAVED)

    child = terminal("configure")
    child.expect_exact(ASK_OVERWRITE.replace("\n", "\r\n"))
    child.sendline(answer)
    if answer == "N":
        child.expect_exact(ASK_IP.replace("\n", "\r\n"))
        child.sendline(sandbox.host)
        child.expect_exact(ASK_USER.replace("\n", "\r\n"))
        child.sendline(sandbox.user)
        if sandbox.user == "root":
            child.expect_exact(ROOT_WARNING.replace("\n", "\r\n"))
            child.sendline("n")
    status, shown = finish(child)

    assert status == 0, shown
    if answer == "n":
        assert shown == "n\nConfig file already exists. Exiting...\n"
        assert path.read_text(encoding="utf-8") == SAVED
    else:
        assert shown == ("n" if sandbox.user == "root" else sandbox.user) + "\n" + NO_KEYS + passed_lines() + summary(workspace, sandbox.host, sandbox.user)
        assert path.read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, None)


def test_connection_test_failure_is_shown_on_the_terminal(terminal, sandbox, workspace, host_keys):
    trust_server(workspace, host_keys)
    key = unauthorised_key(workspace, "id_ed25519")
    save_config(workspace, config_text(sandbox.host, sandbox.user, None))

    child = terminal("configure", "--ssh")
    status, shown = finish(child)

    assert status == 0, shown
    # ssh writes its own reason to the same terminal, between our lines.
    ours = "Configuring SSH key path...\n" + f"Using SSH key: {key}\n" + "Testing SSH connection...\n"
    assert shown.startswith(ours), shown
    reason, _, rest = shown[len(ours):].partition("\n")
    assert "Permission denied" in reason
    assert rest == (failed_lines()[len("Testing SSH connection...\n"):]
                    + f"SSH configuration updated successfully!\nSSH key path: {key}\n")
    assert config_file(workspace).read_text(encoding="utf-8") == config_text(sandbox.host, sandbox.user, str(key))


def test_end_of_input_at_the_menu_through_a_terminal(terminal, sandbox, workspace):
    keys = [unauthorised_key(workspace, "a"), unauthorised_key(workspace, "b")]

    child = terminal("configure", "--ssh", env={"WRENLIFT_IP": "192.0.2.1", "WRENLIFT_USER": "deploy"})
    child.expect_exact(menu(keys).replace("\n", "\r\n") + prompt(2))
    child.sendeof()
    status, shown = finish(child)

    assert status == 1, shown
    # On a terminal the error line shares the screen with standard output.
    assert shown == "\n" + INPUT_ENDED
    assert not config_file(workspace).exists()
