"""Health as the application defines it: an image's HEALTHCHECK decides
whether a release is healthy, in place of the request for "/", and a
release whose check never passes fails naming the check and what it said."""

from __future__ import annotations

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
