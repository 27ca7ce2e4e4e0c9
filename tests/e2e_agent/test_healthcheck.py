"""Health as the application defines it: an image's HEALTHCHECK decides
whether a release is healthy, in place of the request for "/", and a
release whose check never passes fails naming the check and what it said."""

from __future__ import annotations

import re
import time
from pathlib import Path

import pytest

from conftest import containers, image_tags
from server_stack import write_web_app


def api_app(directory, healthcheck: str):
    """An API: nothing at "/" (busybox httpd answers 404), a health file."""
    app = write_web_app(directory, "unused\n", extra_dockerfile=f"{healthcheck}\n")
    (app / "public" / "index.html").unlink()
    (app / "public" / "api").mkdir()
    (app / "public" / "api" / "status").write_text("ok\n")
    return app


def test_an_api_whose_root_answers_404_is_deployed_by_its_healthcheck(stack, agent, upload, project_name, tmp_path):
    app = api_app(tmp_path / "api", 'HEALTHCHECK --interval=2s CMD ["sh", "-c", "test -f /www/api/status"]')
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "30"})
    assert run.status == 0, str(run)
    assert "HEALTHCHECK" in run.stdout, str(run)
    assert stack.fetch(f"{project_name}.localhost", "/api/status") == (200, "ok\n")
    assert stack.fetch(f"{project_name}.localhost")[0] == 404


def test_a_failing_healthcheck_is_named_with_what_it_last_said(stack, agent, upload, project_name, tmp_path):
    good = write_web_app(tmp_path / "good", "good release\n")
    assert agent("push", "--project", upload(good), "--domain", f"{project_name}.localhost").status == 0
    # "/" answers 200: only the image's own check can tell this release is not ready.
    bad = write_web_app(tmp_path / "bad", "looks fine\n",
                        extra_dockerfile='HEALTHCHECK --interval=1s CMD sh -c "echo database unreachable; exit 1"\n')
    run = agent("push", "--project", upload(bad), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "4"})
    assert run.status == 1, str(run)
    assert f"The container {project_name}-2 did not pass its image's HEALTHCHECK" in run.stderr, str(run)
    assert "echo database unreachable; exit 1" in run.stderr, str(run)
    assert 'exit 1, output "database unreachable' in run.stderr, str(run)
    assert stack.fetch(f"{project_name}.localhost") == (200, "good release\n")
    assert containers(stack, project_name) == [f"{project_name}-1"]
    assert image_tags(stack, project_name) == ["1"]


def test_without_a_healthcheck_the_failure_names_the_request_and_its_answer(stack, agent, upload, project_name,
                                                                           tmp_path):
    app = api_app(tmp_path / "api", "")
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "3"})
    assert run.status == 1, str(run)
    assert (f"did not answer with success within 3 s to GET / with Host {project_name}.localhost "
            "(last: HTTP 404)") in run.stderr, str(run)
    # An answer, even a 404, shows the app listens where it should.
    assert "--port" not in run.stderr, str(run)


def processes_naming(marker: str) -> list[str]:
    """The command lines of this machine's processes that contain `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        line = " ".join(word.decode("utf-8", "replace") for word in words if word)
        if marker in line:
            found.append(f"{entry.name}: {line}")
    return found


# `sleep` is not the shell's last command, so the shell forks it: killing the
# shell alone would leave it running inside the container.
HANGING_CHECK = "HEALTHCHECK --interval=1s --timeout=2s CMD echo checking; sleep {marker}; true"


def test_a_healthcheck_that_never_ends_fails_the_push_in_time_and_frees_the_project(stack, agent, upload,
                                                                                     project_name, tmp_path):
    marker = "86397"
    app = write_web_app(tmp_path / "hangs", "fine\n", extra_dockerfile=HANGING_CHECK.format(marker=marker) + "\n")
    started = time.monotonic()
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "6"}, timeout=60)
    took = time.monotonic() - started
    assert run.status == 1, str(run)
    assert took < 30, f"{took:.0f} s\n{run}"
    assert f"The container {project_name}-1 did not pass its image's HEALTHCHECK" in run.stderr, str(run)
    # Each run is held to the image's --timeout=2s (the last one to what the wait had left).
    assert re.search(r"its last run: it was still running after [12] s and was stopped$", run.stderr,
                     re.MULTILINE), str(run)
    assert processes_naming(marker) == []
    assert processes_naming(f"healthcheck run {project_name}") == []
    # The project's lock went with the push: the next one does not wait.
    good = write_web_app(tmp_path / "good", "good release\n")
    again = agent("push", "--project", upload(good), "--domain", f"{project_name}.localhost", timeout=60)
    assert again.status == 0, str(again)
    assert "waiting for it to finish" not in again.stdout, str(again)
    assert stack.fetch(f"{project_name}.localhost") == (200, "good release\n")


def test_a_run_stopped_at_its_timeout_leaves_nothing_running_in_the_live_container(stack, agent, upload,
                                                                                    project_name, tmp_path):
    marker = "86398"
    # The first run hangs, the next ones pass.
    check = ("HEALTHCHECK --interval=1s --timeout=2s CMD if [ -e /tmp/once ]; then exit 0; fi; "
             f": > /tmp/once; echo checking; sleep {marker}; true")
    app = write_web_app(tmp_path / "once", "live\n", extra_dockerfile=check + "\n")
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "20"}, timeout=60)
    assert run.status == 0, str(run)
    assert stack.fetch(f"{project_name}.localhost") == (200, "live\n")
    assert containers(stack, project_name, running_only=True) == [f"{project_name}-1"]
    assert processes_naming(marker) == []


@pytest.mark.parametrize("command, hint", [
    (["httpd", "-f", "-p", "3000", "-h", "/www"],
     "nothing listens on port 8080 in the container, the app listens on port 3000: "
     "is the app listening on 0.0.0.0:8080? see --port"),
    (["httpd", "-f", "-p", "127.0.0.1:8080", "-h", "/www"],
     "the app listens on port 8080 of the container's own loopback only, which the published port does not "
     "reach: make it listen on 0.0.0.0:8080"),
    (["sleep", "1000"], "nothing listens on a TCP port in the container: is the app listening on 0.0.0.0:8080? "
                        "see --port"),
], ids=["another port", "loopback only", "no port"])
def test_no_answer_on_the_expected_port_says_where_the_app_listens(stack, agent, upload, project_name, tmp_path,
                                                                   command, hint):
    app = write_web_app(tmp_path / "app", "unreached\n", command=command)
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost",
                env={"WRENLIFT_SERVER_HEALTH_TIMEOUT": "3"})
    assert run.status == 1, str(run)
    assert "did not answer with success within 3 s" in run.stderr, str(run)
    assert hint in run.stderr, str(run)
