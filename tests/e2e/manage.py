"""Helpers for the tests of live port updates: a manager client on loopback,
a probe that tells whether a port serves a password, the ostrel-ctl binary."""

import json
import os
import socket
import threading
from pathlib import Path

import harness
import ostrel_client as oc

LOG = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "  # the standard log's date and time


def ctl_bin():
    """ostrel-ctl, built beside the server binary."""
    return str(Path(harness.server_bin()).parent / "ostrel-ctl")


class ManagerPeer:
    """A UDP socket on loopback that talks to a manager address."""

    def __init__(self, port, host="127.0.0.1"):
        self.to = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def send(self, data):
        self.sock.sendto(data if isinstance(data, bytes) else data.encode(), self.to)

    def recv(self, timeout=2.0):
        """The next datagram from the manager, or None after timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data, sender = self.sock.recvfrom(65536)
                if sender[:2] == self.to:
                    return data
        except socket.timeout:
            return None

    def ask(self, data, timeout=2.0):
        self.send(data)
        return self.recv(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def serves(port, password, echo_port, method="aes-256-cfb", timeout=5.0):
    """True when a client with this password gets its bytes echoed through the
    port. A wrong password feeds the server garbage: callers that probe one
    run inside the private network namespace (harness.needs_netns)."""
    try:
        with oc.Client(port, method, password, timeout=timeout) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo_port) + b"probe")
            return c.recv_exact(5) == b"probe"
    except (OSError, EOFError):
        return False


def refused(port):
    """True when nothing accepts TCP connections on the port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def new_lines(server, start, stream="stdout"):
    return server.lines(stream)[start:]


class FifoConfig:
    """A configuration "file" that is a named pipe: the server's read of it
    blocks until the test hands over the next content, which holds a reload
    at its start for as long as the test wishes."""

    def __init__(self, directory):
        self.path = str(Path(directory) / "config.fifo")
        os.mkfifo(self.path, 0o600)

    def feed(self, content, background=False):
        """Writes one content for one read (blocks until the server opens it,
        unless background)."""
        data = content if isinstance(content, str) else json.dumps(content)

        def write():
            with open(self.path, "w") as f:
                f.write(data)
        if not background:
            write()
            return None
        t = threading.Thread(target=write, daemon=True)
        t.start()
        return t


def wait_in_order(server, patterns, start=0, timeout=harness.DEFAULT_TIMEOUT):
    """Waits for stdout lines matching the patterns one after another from
    line `start` on; returns the index after the last one."""
    i = start
    for pattern in patterns:
        found = server.stdout.wait_for(pattern, timeout, i)
        if found is None:
            import pytest
            pytest.fail(f"no stdout line matching {pattern!r} after line {i}\n{server.output()}")
        i = found[0] + 1
    return i


def eventually(check, timeout=5.0):
    """Polls check() until it is true or timeout seconds have passed: for
    effects that write no line, such as the close that follows a manager's
    "closing port" line (the reply does not wait for it)."""
    import time
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def scrape(port, timeout=5):
    """/metrics of `ostrel-ctl export` on 127.0.0.1:port -> {(name, labels): value},
    labels a sorted tuple of (key, value); None while nothing answers there."""
    import re
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
            text = r.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return None
    samples = {}
    for line in text.splitlines():
        m = re.fullmatch(r"(\w+)(?:\{(.*)\})? (\S+)", line)
        if not m or line.startswith("#"):
            continue
        labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples
