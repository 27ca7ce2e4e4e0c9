"""Names and domains as podman and the proxy take them: names podman cannot
tag are refused before anything, two projects never share an image,
domains have no case, names without a public suffix stay plain HTTP, a
domain belongs to one project, and rm says which route it removed."""

from __future__ import annotations

import pytest

from agent_uploads import tar_gz_of, unique, uploaded
from conftest import containers, image_tags
from server_stack import OWNER_PAGE, write_web_app


def push(agent, folder, domain: str, **kwargs):
    return agent("push", "--project", str(folder), "--domain", domain, **kwargs)


@pytest.mark.parametrize("pattern", ["{u}-", "a..{u}", "{u}___y", "{u}._x"])
def test_names_podman_cannot_tag_are_refused_before_anything(stack, agent, tmp_path, pattern):
    name = pattern.format(u=unique())
    with uploaded(name, tar_gz_of(write_web_app(tmp_path / "app", "x\n"))) as folder:
        run = push(agent, folder, "untaggable.localhost")
    assert run.status == 1, str(run)
    assert run.stderr.startswith(f'Error: Invalid project name "{name}"'), str(run)
    assert "Building image" not in run.stdout
    assert not (stack.state_root / "projects" / name).exists()
    assert not (stack.state_root / "locks" / f"{name}.lock").exists()


def test_projects_whose_names_differ_in_case_keep_their_own_images(stack, agent, tmp_path):
    base = unique("hap")
    lower, mixed = base, "HaP" + base[3:]
    for name in (lower, mixed):
        app = write_web_app(tmp_path / name, f"I am {name}\n")
        with uploaded(name, tar_gz_of(app)) as folder:
            run = push(agent, folder, f"{name.lower()}-{'m' if name != lower else 'l'}.localhost")
        assert run.status == 0, str(run)
    assert stack.fetch(f"{lower}-l.localhost") == (200, f"I am {lower}\n")
    assert stack.fetch(f"{lower}-m.localhost") == (200, f"I am {mixed}\n")
    # Each project's release is still tagged: the other's build took nothing.
    assert image_tags(stack, lower) == ["1"]
    assert image_tags(stack, mixed) == ["1"]
    removed = agent("rm", "--project", mixed, "--domain", f"{lower}-m.localhost")
    assert removed.status == 0, str(removed)
    assert image_tags(stack, lower) == ["1"]
    assert stack.fetch(f"{lower}-l.localhost") == (200, f"I am {lower}\n")


def test_a_domain_in_capitals_is_served_as_the_same_plain_http_name(stack, agent, upload, project_name, tmp_path):
    run = push(agent, upload(write_web_app(tmp_path / "app", "capitals\n")), f"{project_name}.LOCALHOST".upper())
    assert run.status == 0, str(run)
    assert stack.fetch(f"{project_name}.localhost") == (200, "capitals\n")
    site = (stack.state_root / "proxy" / "sites" / f"{project_name}.caddy").read_text()
    assert site.startswith(f"http://{project_name}.localhost "), site


def test_a_one_label_domain_is_served_over_plain_http(stack, agent, tmp_path):
    name = unique()
    with uploaded(name, tar_gz_of(write_web_app(tmp_path / "app", "intranet page\n"))) as folder:
        run = push(agent, folder, f"intranet{name}")
    assert run.status == 0, str(run)
    assert stack.fetch(f"intranet{name}") == (200, "intranet page\n")


def test_another_projects_domain_is_refused_before_building(stack, agent, tmp_path):
    owner, claimant = unique(), unique()
    domain = f"{owner}.localhost"
    with uploaded(owner, tar_gz_of(write_web_app(tmp_path / "owner", "owner\n"))) as folder:
        assert push(agent, folder, domain).status == 0
    with uploaded(claimant, tar_gz_of(write_web_app(tmp_path / "claimant", "claimant\n"))) as folder:
        run = push(agent, folder, domain.upper())
    assert run.status == 1, str(run)
    assert f"The domain {domain} is already routed to the project {owner}" in run.stderr, str(run)
    assert "Building image" not in run.stdout, str(run)
    assert containers(stack, claimant) == []
    assert image_tags(stack, claimant) == []
    assert stack.fetch(domain) == (200, "owner\n")


def test_rm_says_which_route_it_really_removed(stack, agent, tmp_path):
    first, second = unique(), unique()
    for name in (first, second):
        with uploaded(name, tar_gz_of(write_web_app(tmp_path / name, f"{name}\n"))) as folder:
            assert push(agent, folder, f"{name}.localhost").status == 0
    run = agent("rm", "--project", second, "--domain", f"{first}.localhost")
    assert run.status == 0, str(run)
    assert f"Removed the route for {second}.localhost ({first}.localhost is not routed to {second} and was " \
           f"left as it is)" in run.stdout, str(run)
    assert f"Removed the route for {first}.localhost" not in run.stdout, str(run)
    assert stack.fetch(f"{first}.localhost") == (200, f"{first}\n")
    # No project serves it now: it falls through to the owner's site.
    assert stack.fetch(f"{second}.localhost") == (200, OWNER_PAGE)


# The database's container name is the host name the app reaches it by, and
# the clients read a name that begins with "-" as an option: both refused
# before anything is made, not found out at the database's timeout.
@pytest.mark.parametrize("case", ["host name too long", "database name like an option", "user like an option"])
def test_database_names_the_app_or_its_client_could_not_use_are_refused_before_anything(stack, agent, tmp_path,
                                                                                        case):
    name = unique() if case != "host name too long" else unique("p" * 48)
    options = {
        "host name too long": ["--db", "postgres"],
        "database name like an option": ["--db", "mysql", "--db-name=-dash"],
        "user like an option": ["--db", "postgres", "--db-user=-U"],
    }[case]
    assert case != "host name too long" or len(f"{name}-postgres") > 63
    with uploaded(name, tar_gz_of(write_web_app(tmp_path / "app", "x\n"))) as folder:
        run = agent("push", "--project", str(folder), "--domain", f"{name[:20]}.localhost", *options, timeout=60)
    assert run.status == 1, str(run)
    assert "nothing was changed" in run.stderr, str(run)
    assert "Building image" not in run.stdout and "Starting the database" not in run.stdout, str(run)
    made = stack.podman("ps", "--all", "--format", "{{.Names}}").stdout.split() + \
        stack.podman("volume", "ls", "--format", "{{.Name}}").stdout.split() + \
        stack.podman("network", "ls", "--format", "{{.Name}}").stdout.split()
    assert [thing for thing in made if name in thing] == []
    assert not (stack.state_root / "databases" / name).exists()
