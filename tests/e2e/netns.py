"""Hosts of their own for tests that run several servers on the same ports:
each host is a network namespace joined to the test's namespace by a veth
pair on one bridge, subnet 10.77.0.0/24, the test's side at 10.77.0.1.

These addresses exist only inside the private namespace that scripts/e2e
makes, which has no other interface than loopback and no route out; the
hosts have no default route either. Nothing sent to them, or from them,
leaves the machine."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from manage import eventually

BRIDGE = "ostrel-br"
PREFIX = "10.77.0"
GATEWAY = f"{PREFIX}.1"  # the test's own address on the bridge


class NetError(RuntimeError):
    pass


def _run(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        raise NetError(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")


def skip_unless_possible():
    """Skips the test where its hosts could not be made, or would be made
    in the machine's own namespace."""
    if os.environ.get("OSTREL_NETNS") != "1":
        pytest.skip("makes network interfaces; only inside the private network namespace (scripts/e2e)")
    if os.geteuid() != 0:
        pytest.skip("making network namespaces needs root (scripts/e2e maps one)")
    for tool in ("ip", "unshare", "nsenter", "setpriv"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed (scripts/install-deps: iproute2, util-linux)")


class Host:
    """One network namespace, held open by a sleeping process, with
    `address` on the bridge. enter() is the command prefix that runs a
    program inside it."""

    def __init__(self, name, number):
        self.name = name
        self.address = f"{PREFIX}.{number}"
        # The holder dies with the test process even when no teardown runs,
        # and the namespace goes with the last process in it.
        self.holder = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "unshare", "--net",
                                        "sleep", "infinity"], stdin=subprocess.DEVNULL)
        try:
            self._join()
        except Exception:
            self.close()
            raise

    def _join(self):
        comm = Path(f"/proc/{self.holder.pid}/comm")

        def sleeping():  # the holder runs sleep only after unshare made its namespace
            try:
                return comm.read_text().strip() == "sleep"
            except OSError:
                return False
        if not eventually(lambda: self.holder.poll() is None and sleeping()):
            raise NetError(f"the namespace holder for {self.name} did not start")
        self.netns = f"/proc/{self.holder.pid}/ns/net"
        veth = f"ostrel-{self.name}"
        _run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0",
              "netns", str(self.holder.pid)])
        _run(["ip", "link", "set", veth, "master", BRIDGE, "up"])
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", f"{self.address}/24", "dev", "eth0"],
                     ["ip", "link", "set", "eth0", "up"]):
            _run(self.enter() + argv)

    def enter(self):
        return ["nsenter", f"--net={self.netns}", "--"]

    def close(self):
        # The veth pair goes with the namespace, but the kernel takes a
        # namespace down later, in the background: deleted here, a next
        # test can make a host of the same name at once.
        subprocess.run(["ip", "link", "del", f"ostrel-{self.name}"], capture_output=True, timeout=10)
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(10)


class Network:
    """The bridge and the hosts on it; close() takes all of it down."""

    def __init__(self):
        self.hosts = []
        _run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        try:
            _run(["ip", "addr", "add", f"{GATEWAY}/24", "dev", BRIDGE])
            _run(["ip", "link", "set", BRIDGE, "up"])
        except NetError:
            self.close()
            raise

    def host(self, name):
        h = Host(name, len(self.hosts) + 2)
        self.hosts.append(h)
        return h

    def close(self):
        for h in self.hosts:
            h.close()
        # The hosts' veth ends went with their namespaces; this ends the rest.
        subprocess.run(["ip", "link", "del", BRIDGE], capture_output=True, timeout=10)
