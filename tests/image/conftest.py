"""The image under podman, with runc as the runtime. tests/image/run builds
the image (scripts/image) and runs this suite as root; each container's
network is a namespace the suite made (ip netns add), so the server listens
on that namespace's loopback alone, and the test clients and targets run
there too (probe.py under ip netns exec)."""

import json
import os
import resource
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PROBE = Path(__file__).with_name("probe.py")
# The image's metrics endpoint (its CMD's -metrics-address) and health paths.
METRICS_PORT = 9465
# runc, which runs containers on these machines (crun does not).
RUNTIME = "runc"


def podman(*args, check=True, timeout=60, input=None):
    r = subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: status {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def limits():
    """Resource options that fit this machine: podman's default descriptor
    and process limits are above what an unprivileged root (no
    CAP_SYS_RESOURCE) may set, and runc then refuses to start."""
    nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 16384)
    nproc = min(resource.getrlimit(resource.RLIMIT_NPROC)[1], 4096)
    return ["--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", f"nproc={nproc}:{nproc}"]


def probe(enter, *args):
    """probe.py's answer, run under `enter` (a command that runs the rest
    in the network namespace under test)."""
    env = {**os.environ, "PYTHONPATH": str(REPO / "tests" / "e2e")}
    r = subprocess.run([*enter, sys.executable, str(PROBE), *map(str, args)],
                       capture_output=True, text=True, timeout=30, env=env)
    return r.stdout.strip()


class Netns:
    """A network namespace with loopback up, and probe.py run inside it."""

    def __init__(self):
        self.name = f"ostrel-image-{uuid.uuid4().hex[:8]}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.path = f"/run/netns/{self.name}"

    def probe(self, *args):
        return probe(["ip", "netns", "exec", self.name], *args)

    def relays(self, kind, port, password, method="chacha20-ietf"):
        return self.probe(kind, port, method, password) == "relayed"

    def http_status(self, path, port=METRICS_PORT):
        return int(self.probe("http", f"http://127.0.0.1:{port}{path}"))

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


@pytest.fixture(scope="session")
def image():
    tag = os.environ.get("OSTREL_IMAGE")
    if not tag:
        pytest.fail("run through tests/image/run (make image-test)")
    return tag


@pytest.fixture(scope="module")
def netns():
    n = Netns()
    yield n
    n.close()


def wait_log(name, text, timeout=20):
    """The container's log once it holds `text` (the log is polled: podman
    has no event for a line)."""
    deadline = time.monotonic() + timeout
    while True:
        r = podman("logs", name, check=False)
        log = r.stdout + r.stderr
        if text in log:
            return log
        state = podman("inspect", name, "--format", "{{.State.Status}}", check=False).stdout.strip()
        if state not in ("running", "created", "configured") or time.monotonic() > deadline:
            raise AssertionError(f"{name}: no {text!r} in the log ({state})\n{log}")
        time.sleep(0.1)


def inspect(name):
    return json.loads(podman("inspect", name).stdout)[0]
