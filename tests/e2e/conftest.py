import os

import pytest

import harness
from targets import EchoTarget


@pytest.fixture(scope="session")
def server_bin():
    path = harness.server_bin()
    if not os.access(path, os.X_OK):
        pytest.fail(f"server binary {path} not found; build first (make build) or set OSTREL_BIN")
    return path


@pytest.fixture
def config_file(tmp_path):
    """config_file(content, name="config.json") -> path of a fresh file in tmp_path."""
    def make(content, name="config.json"):
        return harness.write_config(tmp_path, content, name)
    return make


@pytest.fixture
def start_server(server_bin):
    """start_server(args, cwd=None, env=None, wrapper=()) -> harness.Server;
    every server started through it is stopped when the test ends."""
    servers = []

    def start(args, cwd=None, env=None, wrapper=()):
        s = harness.Server(args, cwd=cwd, env=env, binary=server_bin, wrapper=wrapper)
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def free_port():
    """free_port(udp_too=True) -> a port free on all addresses, another one at
    every call within a test (the kernel may offer a port it just offered)."""
    given = set()

    def take(udp_too=True):
        for _ in range(100):
            port = harness.free_port(udp_too)
            if port not in given:
                given.add(port)
                return port
        raise RuntimeError("no new free port found")
    return take


@pytest.fixture
def targets():
    """targets(cls, *args) -> a target of that class, stopped when the test ends."""
    made = []

    def make(cls, *args, **kw):
        t = cls(*args, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.stop()


@pytest.fixture
def echo(targets):
    """A TCP echo target on loopback for the test."""
    return targets(EchoTarget)
