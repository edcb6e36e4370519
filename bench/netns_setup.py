"""Network namespaces of the bench cases that need a real path between
client, relay and targets (bench/loss_cases.py, bench/fair_cases.py).

Three namespaces, client, relay and target, with names unique to this run
(TAG + pid + role letter), the relay joined to each of the others by a veth
pair:

    client c0 10.77.1.1 -- r0 10.77.1.2 relay r1 10.77.2.1 -- t0 10.77.2.2 target

Optionally nftables rules drop a share of the packets where they arrive.
delete() removes only the namespaces this object made.
"""

import ctypes
import json
import os
import subprocess
import time

import relay_cases as rc

CLIENT_ADDR, RELAY_ADDR = "10.77.1.1", "10.77.1.2"
RELAY_TARGET_SIDE, TARGET_ADDR = "10.77.2.1", "10.77.2.2"
CLONE_NEWNET = 0x40000000


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=True, **kw)


class Namespaces:
    """client, relay and target namespaces (names unique to this run)."""

    def __init__(self, tag, loss=0):
        tag = "%s%d" % (tag, os.getpid())
        self.client, self.relay, self.target = tag + "c", tag + "r", tag + "t"
        self.loss = loss
        self.made = []

    def by_role(self, role):
        return {"client": self.client, "relay": self.relay, "target": self.target,
                "targets": self.target}[role]

    def make(self):
        for ns in (self.client, self.relay, self.target):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", self.client, "link", "add", "c0", "type", "veth", "peer", "name", "r0",
            "netns", self.relay)
        run("ip", "-n", self.relay, "link", "add", "r1", "type", "veth", "peer", "name", "t0",
            "netns", self.target)
        for ns, dev, addr in ((self.client, "c0", CLIENT_ADDR), (self.relay, "r0", RELAY_ADDR),
                              (self.relay, "r1", RELAY_TARGET_SIDE), (self.target, "t0", TARGET_ADDR)):
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
        if self.loss > 0:
            # Dropped where each packet arrives: a packet dropped in the
            # sender's own output hook is a local failure that TCP simply
            # sends again, not a loss on the wire.
            rules = ("table inet loss {\n"
                     "  chain in {\n    type filter hook input priority 0; policy accept;\n"
                     "    iifname != \"lo\" numgen random mod 100 < %d drop\n  }\n"
                     "}\n" % self.loss)
            for ns in (self.client, self.relay, self.target):
                run("ip", "netns", "exec", ns, "nft", "-f", "-", input=rules)

    def delete(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []

    def exec(self, role, cmd):
        """cmd run in the namespace of role."""
        return ["ip", "netns", "exec", self.by_role(role)] + cmd

    def listening(self, role, port):
        """Whether a TCP socket listens on port in the namespace of role."""
        out = subprocess.run(self.exec(role, ["ss", "-Htln"]), capture_output=True, text=True).stdout
        return any(len(f) > 3 and f[3].endswith(":%d" % port) for f in (l.split() for l in out.splitlines()))

    def enter_client(self):
        """This process (and what it starts from now on) into the client's namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.client, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)


def start_targets(cmd, tmp):
    """Starts relay_bench serve (cmd, already placed in its namespace) under
    rc.PROCS; returns its ports by kind, read from its first line."""
    path = os.path.join(tmp, "targets.log")
    p = rc.PROCS.start(cmd, open(path, "w"))
    rc.wait_for(lambda: os.path.getsize(path) > 0 or p.poll() is not None, 10, "relay_bench serve")
    time.sleep(0.05)
    with open(path) as f:
        first = f.readline()
    try:
        return json.loads(first)
    except ValueError:
        raise RuntimeError("relay_bench serve%s: %s" % (
            " ended" if p.poll() is not None else "", rc.tail(path) or "no output")) from None
