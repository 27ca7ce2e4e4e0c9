"""The agent's errors read as the lines they are: podman's complaint about a
Dockerfile in a line or two, a bad domain named whole."""

from __future__ import annotations

from server_stack import write_web_app


def test_a_dockerfile_mistake_is_told_in_plain_lines(stack, agent, upload, project_name, tmp_path):
    app = write_web_app(tmp_path / "app", "x\n", extra_dockerfile="RUNN echo hello\n")
    run = agent("push", "--project", upload(app), "--domain", f"{project_name}.localhost")
    assert run.status == 1, str(run)
    assert run.stderr.startswith("Error: The image build failed:\n"), str(run)
    assert 'Unknown instruction: "RUNN"' in run.stderr, str(run)
    assert "imagebuilder.Step" not in run.stderr, str(run)
    assert "\\n" not in run.stderr and '\\"' not in run.stderr, str(run)
    assert len(run.stderr.splitlines()) <= 3, str(run)


def test_an_invalid_domain_is_named_whole_on_one_line(stack, agent, upload, project_name, tmp_path):
    uploaded_dir = upload(write_web_app(tmp_path / "app", "x\n"))
    for domain in ("test {", "a.localhost\n}\nevil.localhost {"):
        run = agent("push", "--project", uploaded_dir, "--domain", domain)
        assert run.status == 1, str(run)
        shown = domain.replace("\n", "\\n")
        assert run.stderr == f'Error: Invalid domain "{shown}"\n', str(run)
        uploaded_dir = upload(write_web_app(tmp_path / "app", "x\n"))
