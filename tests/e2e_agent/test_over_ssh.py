"""`wrenlift push` and `wrenlift rm` through the loopback sshd with the real
agent: the server's curl fetches it from a static distribution tree on
loopback, and the page comes back through caddy."""

from __future__ import annotations

import functools
import json
import os
import subprocess
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import containers, images
from server_stack import OWNER_PAGE, write_web_app
from sandbox import Sandbox

# A path on the server, whose /tmp is its own.
AGENT_INSTALL_PATH = "/tmp/wrenlift-server"


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


@pytest.fixture
def dist_tree_url():
    tree = os.environ.get("WRENLIFT_DIST_TREE")
    if not tree or not (Path(tree) / "api" / "latest").is_file():
        pytest.fail("WRENLIFT_DIST_TREE must name the built distribution tree (ctest sets it)", pytrace=False)
    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=tree))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


def test_push_and_rm_over_ssh_with_the_agent_from_the_distribution_tree(stack, dist_tree_url, project_name,
                                                                         tmp_path):
    wrenlift = os.environ["WRENLIFT_BIN"]
    project = write_web_app(tmp_path / "project", "deployed over ssh\n")
    domain = f"{project_name}.localhost"
    (project / "wrenlift.json").write_text(json.dumps({"domain": domain, "project": project_name}))
    home = tmp_path / "home"
    home.mkdir()
    # The agent's podman store and state root are the stack's: the server sees them.
    with Sandbox(tmp_path / "sandbox", server_env=stack.env, shared_dirs=[stack.workdir]) as sandbox:
        env = sandbox.env(home, tmpdir=tmp_path, dist_url=dist_tree_url)
        pushed = subprocess.run([wrenlift, "push"], cwd=project, env=env, capture_output=True, text=True,
                                timeout=300, stdin=subprocess.DEVNULL)
        assert pushed.returncode == 0, pushed
        assert f"Release 1 of {project_name} is live" in pushed.stdout, pushed.stdout
        assert stack.fetch(domain) == (200, "deployed over ssh\n")
        # The agent came from the tree, fetched by the server's curl: the
        # published, stripped one.
        served_agent = (Path(os.environ["WRENLIFT_DIST_TREE"]) / "api" / "download" / "server" / "linux-amd64" /
                        "index.html").read_bytes()
        assert sandbox.files.read_bytes(AGENT_INSTALL_PATH) == served_agent

        removed = subprocess.run([wrenlift, "rm", "--project", project_name, "--domain", domain], cwd=project,
                                 env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        assert removed.returncode == 0, removed
        assert containers(stack, project_name) == [] and images(stack, project_name) == []
        assert not sandbox.files.exists(f"/tmp/{project_name}")
        assert stack.fetch(domain) == (200, OWNER_PAGE)
