"""Helpers for the tests of live port updates: a manager client on loopback,
a probe that tells whether a port serves a password, the ostrel-ctl binary."""

import fcntl
import os
import re
import select
import socket
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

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


class HeldStdout:
    """A server whose standard output is a one-page pipe that the test reads
    only when it asks. hold() fills the pipe: the server's next log line then
    waits in its write, and so does the thread that writes it, until
    release(). A reload is held at its first line this way for as long as the
    test wishes (the configuration file itself is always a regular file)."""

    F_SETPIPE_SZ, F_GETPIPE_SZ = 1031, 1032

    def __init__(self, args):
        self._r, self._w = os.pipe()  # the test keeps the write end to fill it
        fcntl.fcntl(self._w, self.F_SETPIPE_SZ, 4096)
        self._capacity = fcntl.fcntl(self._w, self.F_GETPIPE_SZ)
        self.proc = subprocess.Popen([harness.server_bin(), *map(str, args)],
                                     stdin=subprocess.DEVNULL, stdout=self._w,
                                     stderr=subprocess.DEVNULL)
        self._pending = b""
        self._skip = 0  # filler bytes still ahead in the pipe
        self.lines = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        os.close(self._r)
        os.close(self._w)

    def _unread(self):
        return struct.unpack("i", fcntl.ioctl(self._r, termios.FIONREAD, b"\0" * 4))[0]

    def _read_some(self, timeout):
        ready, _, _ = select.select([self._r], [], [], timeout)
        if not ready:
            return
        data = os.read(self._r, 65536)
        cut = min(self._skip, len(data))
        self._skip -= cut
        self._pending += data[cut:]
        *done, self._pending = self._pending.split(b"\n")
        self.lines += [line.decode("utf-8", "replace") for line in done]

    def wait_line(self, pattern, start=0, timeout=harness.DEFAULT_TIMEOUT):
        """Reads until a line at index >= start matches; returns its index."""
        deadline = time.monotonic() + timeout
        while True:
            for i in range(start, len(self.lines)):
                if re.search(pattern, self.lines[i]):
                    return i
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"no line matching {pattern!r} within {timeout}s: {self.lines}")
            self._read_some(left)

    def wait_main_thread(self, channel, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until the main thread sleeps in a kernel function whose name
        holds `channel` ("sigtimedwait": the hang-up wait; "pipe_write")."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"server ended: {self.proc.returncode} {self.lines}"
            with open(f"/proc/{self.proc.pid}/wchan") as f:
                if channel in f.read():
                    return
            time.sleep(0.01)
        pytest.fail(f"main thread not in {channel} after {timeout}s: {self.lines}")

    def hold(self):
        """Reads what the server wrote so far, then fills the pipe."""
        while self._unread() > 0:
            self._read_some(0)
        assert self._unread() == 0
        self._skip += self._capacity
        os.write(self._w, b"-" * self._capacity)  # fits exactly: does not block

    def release(self):
        """Lets the held write through (the filler is read and dropped)."""
        while self._skip > 0:
            self._read_some(harness.DEFAULT_TIMEOUT)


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
