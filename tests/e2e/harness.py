"""Helpers for black-box tests of the built ostrel-server binary.

Start the real binary with a temporary configuration, read its standard output
and standard error line by line while it runs, wait for lines and for its exit,
and stop it. Every wait is bounded by a timeout.
"""

import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DEFAULT_TIMEOUT = 5.0


def version():
    """The version of the top-level VERSION file, the one the binaries print."""
    return re.search(r"^version=(\S+)$", (REPO / "VERSION").read_text(), re.M).group(1)


def server_bin():
    """Path of the binary under test: $OSTREL_BIN, else build/bin/ostrel-server."""
    return os.environ.get("OSTREL_BIN") or str(REPO / "build" / "bin" / "ostrel-server")


# Tests that make the server decrypt garbage (wrong password, random bytes)
# could make it connect to an address taken from those bytes: they run only
# inside the private network namespace that scripts/e2e sets up.
needs_netns = pytest.mark.skipif(
    os.environ.get("OSTREL_NETNS") != "1",
    reason="feeds garbage to the server; needs the private network namespace (run via scripts/e2e)")


def write_config(directory, content, name="config.json"):
    """Writes a configuration file (mode 0600) and returns its path.

    content is a dict (written as JSON) or a str/bytes written as is, so
    that malformed files can be made too."""
    path = Path(directory) / name
    if isinstance(content, dict):
        content = json.dumps(content)
    data = content.encode() if isinstance(content, str) else content
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return str(path)


def _first_ephemeral_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(udp_too=True):
    """A port that is free for TCP on all addresses of both families (and for
    UDP too, unless udp_too is False) at the time of the call.

    It is drawn at random from below the kernel's ephemeral range, which the
    kernel never hands out on its own: a port found free here cannot be taken
    by a client socket before the test binds it (or while a test that closed
    it checks that it is free again).

    Checking a number and handing it on is safe here, though in general
    another process could take it in between: scripts/e2e runs the suite
    serially inside a private network namespace of its own, where nothing
    but the test and the server it starts binds a port."""
    high = _first_ephemeral_port()
    low = max(1024, high - 10000)
    for _ in range(200):
        port = random.randrange(low, high)
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
                if udp_too:
                    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u:
                        u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                        u.bind(("::", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port found")


class _LineReader:
    """Reads one pipe on its own thread and keeps every line (as str, with
    its line end removed)."""

    def __init__(self, pipe, name):
        self.name = name
        self.lines = []
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        pipe.close()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout, start):
        """First line at index >= start that matches (re.search); returns
        (index, match) or None on timeout or when the pipe closed first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i])
                    if m:
                        return i, m
                    i += 1
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self._cond.wait(left)

    def join(self, timeout):
        self._thread.join(timeout)

    def text(self):
        with self._cond:
            return "".join(line + "\n" for line in self.lines)


class Server:
    """A running ostrel-server. Use as a context manager or call stop().

    s = Server(["-c", cfg]); s.wait_for_line(r"listening port (\\d+)")

    wrapper is a command prefix that execs the server, such as nsenter's, so
    that the process started is still the server's.
    """

    def __init__(self, args, cwd=None, env=None, binary=None, wrapper=()):
        self.args = [*wrapper, binary or server_bin()] + [str(a) for a in args]
        self.proc = subprocess.Popen(self.args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.stdout = _LineReader(self.proc.stdout, "stdout")
        self.stderr = _LineReader(self.proc.stderr, "stderr")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _stream(self, stream):
        return {"stdout": self.stdout, "stderr": self.stderr}[stream]

    def mark(self, stream="stdout"):
        """The number of lines read so far: pass as start= to wait only for later lines."""
        with self._stream(stream)._cond:
            return len(self._stream(stream).lines)

    def wait_for_line(self, pattern, timeout=DEFAULT_TIMEOUT, stream="stdout", start=0):
        """Waits for a line matching the regex (re.search) on stdout or stderr
        and returns the re.Match; fails the test with everything read so far
        when none comes in time or the stream closes first."""
        found = self._stream(stream).wait_for(pattern, timeout, start)
        if found is None:
            pytest.fail(f"no {stream} line matching {pattern!r} within {timeout}s\n{self.output()}")
        return found[1]

    def lines(self, stream="stdout"):
        with self._stream(stream)._cond:
            return list(self._stream(stream).lines)

    def output(self):
        return (f"--- stdout ---\n{self.stdout.text()}--- stderr ---\n{self.stderr.text()}"
                f"--- status: {self.proc.poll()}")

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            self.proc.send_signal(sig)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its status (negative: killed
        by that signal). Fails the test when it runs on."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"server still running after {timeout}s\n{self.output()}")
        self.stdout.join(timeout)
        self.stderr.join(timeout)
        return status

    def wait_signal_wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the main thread sleeps in its hang-up wait (start-up
        done). Linux only: reads the kernel's wait channel of the process."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                pytest.fail(f"server ended during start-up\n{self.output()}")
            try:
                wchan = Path(f"/proc/{self.pid}/wchan").read_text()
            except OSError:
                wchan = ""
            if "sigtimedwait" in wchan:
                return
            time.sleep(0.01)
        pytest.fail(f"server not in its signal wait after {timeout}s\n{self.output()}")

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Terminates the server (SIGTERM, then SIGKILL) and returns its status."""
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self.stdout.join(timeout)
        self.stderr.join(timeout)
        return self.proc.returncode


def run_server(args, cwd=None, timeout=DEFAULT_TIMEOUT, binary=None):
    """Runs the server to its exit; returns subprocess.CompletedProcess with
    text stdout/stderr. For command lines that are expected to end by themselves."""
    cmd = [binary or server_bin()] + [str(a) for a in args]
    return subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, text=True)


def signal_name(status):
    """For messages: 'SIGTERM' for -15, else the number."""
    return signal.Signals(-status).name if status < 0 else str(status)


def descriptors(pid):
    """The number of descriptors the process holds now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(check, timeout, what):
    """Polls check() until it is true; fails the test, naming what it waited
    for, after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.02)


def settled_descriptors(pid, quiet=0.3, timeout=5.0):
    """The process's descriptor count once it has stayed the same for `quiet`
    seconds: a log line of a closing connection comes just before its
    sockets close, so a count read right after the line can be one high.
    Fails the test when the count still moves after `timeout`."""
    deadline = time.monotonic() + timeout
    count, since = descriptors(pid), time.monotonic()
    while True:
        now = time.monotonic()
        if now - since >= quiet:
            return count
        if now > deadline:
            pytest.fail(f"descriptor count of {pid} still changing after {timeout}s")
        time.sleep(0.02)
        current = descriptors(pid)
        if current != count:
            count, since = current, time.monotonic()


def rss_kib(pid):
    """The process's resident set size in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")
