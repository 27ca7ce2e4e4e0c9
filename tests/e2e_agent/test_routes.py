"""The proxy never routes a domain to a container that is gone: a push
without --domain keeps the project's domain on the new release, and rm
removes the route before anything else, so that a proxy that cannot be
reached leaves the project whole and serving."""

from __future__ import annotations

from conftest import containers, images
from helpers import host_port, site_file
from server_stack import OWNER_PAGE, free_port, write_web_app


def test_a_push_without_a_domain_moves_the_projects_existing_domain_to_the_new_release(
        stack, agent, upload, project_name, tmp_path):
    first = agent("push", "--project", upload(write_web_app(tmp_path / "v1", "v1\n")), "--domain",
                  f"{project_name}.localhost")
    assert first.status == 0, str(first)

    second = agent("push", "--project", upload(write_web_app(tmp_path / "v2", "v2\n")))

    assert second.status == 0, str(second)
    assert stack.fetch(f"{project_name}.localhost") == (200, "v2\n")
    assert containers(stack, project_name) == [f"{project_name}-2"]
    port = host_port(stack, f"{project_name}-2")
    assert f"127.0.0.1:{port}" in site_file(stack, project_name).read_text()
    assert f"keeps its domain {project_name}.localhost" in second.stdout, str(second)


def test_rm_with_the_proxy_unreachable_removes_nothing_and_a_second_rm_finishes(
        stack, agent, upload, project_name, tmp_path):
    pushed = agent("push", "--project", upload(write_web_app(tmp_path / "app", "still here\n")), "--domain",
                   f"{project_name}.localhost")
    assert pushed.status == 0, str(pushed)
    unreachable = {"WRENLIFT_SERVER_CADDY_ADMIN": f"127.0.0.1:{free_port()}"}

    failed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost", env=unreachable)

    assert failed.status == 1, str(failed)
    assert stack.fetch(f"{project_name}.localhost") == (200, "still here\n")
    assert containers(stack, project_name, running_only=True) == [f"{project_name}-1"]
    assert site_file(stack, project_name).is_file()
    assert (stack.state_root / "projects" / project_name / "live").is_file()
    # Caught by the check of what the server needs, before anything changes.
    assert "does not answer on its admin address" in failed.stderr, str(failed)

    removed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert removed.status == 0, str(removed)
    # The domain falls through to the owner's own site.
    assert stack.fetch(f"{project_name}.localhost") == (200, OWNER_PAGE)
    assert containers(stack, project_name) == [] and images(stack, project_name) == []


def test_rm_loads_the_proxy_configuration_even_when_the_site_file_is_already_gone(
        stack, agent, upload, project_name, tmp_path):
    pushed = agent("push", "--project", upload(write_web_app(tmp_path / "app", "x\n")), "--domain",
                   f"{project_name}.localhost")
    assert pushed.status == 0, str(pushed)
    # What an rm that lost the proxy half way left: the proxy still routes
    # the domain to a container that is gone.
    site_file(stack, project_name).unlink()
    stack.podman("rm", "--force", f"{project_name}-1")
    assert stack.fetch(f"{project_name}.localhost")[0] == 502

    removed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")

    assert removed.status == 0, str(removed)
    # The domain falls through to the owner's own site.
    assert stack.fetch(f"{project_name}.localhost") == (200, OWNER_PAGE)


def test_rm_that_caddy_refuses_removes_nothing_and_a_later_rm_finishes(stack, agent, upload, project_name,
                                                                      tmp_path):
    pushed = agent("push", "--project", upload(write_web_app(tmp_path / "app", "still here\n")), "--domain",
                   f"{project_name}.localhost")
    assert pushed.status == 0, str(pushed)
    # The owner breaks their own Caddyfile: no configuration without this
    # project's site can be loaded until they mend it.
    owners = stack.caddyfile.read_text()
    stack.caddyfile.write_text(owners + "\nbroken {\n")
    try:
        failed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    finally:
        stack.caddyfile.write_text(owners)

    assert failed.status == 1, str(failed)
    assert "could not be removed, so nothing was" in failed.stderr, str(failed)
    assert stack.fetch(f"{project_name}.localhost") == (200, "still here\n")
    assert containers(stack, project_name, running_only=True) == [f"{project_name}-1"]
    assert site_file(stack, project_name).is_file()

    removed = agent("rm", "--project", project_name, "--domain", f"{project_name}.localhost")
    assert removed.status == 0, str(removed)
    assert stack.fetch(f"{project_name}.localhost") == (200, OWNER_PAGE)
    assert containers(stack, project_name) == [] and images(stack, project_name) == []
