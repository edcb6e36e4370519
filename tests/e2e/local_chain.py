"""The whole chain for the client's tests: an ostrel-server and an
ostrel-local in front of it (both the built binaries), and the targets that
real applications fetch from through them: an HTTP file server that logs
every request, and an HTTPS one (openssl s_server)."""

import functools
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import harness

PASSWORD = "chain-secret"


def local_bin():
    """$OSTREL_LOCAL_BIN, else ostrel-local beside the server binary under test."""
    return os.environ.get("OSTREL_LOCAL_BIN") or str(Path(harness.server_bin()).with_name("ostrel-local"))


def need(tool):
    path = shutil.which(tool)
    if path is None:
        pytest.fail(f"{tool} not found: scripts/install-deps installs it")
    return path


class Chain:
    """A server on `server_port` and a client on `port` (SOCKS5 and HTTP),
    with the client's extra arguments; stop() ends both. Without a server,
    the client dials `server_port` (a free port unless given)."""

    def __init__(self, method="aes-256-cfb", server_args=(), local_args=(), server=True,
                 password=PASSWORD, server_password=PASSWORD, server_port=None):
        self.server_port = server_port or harness.free_port()
        self.port = harness.free_port()
        self.server = None
        if server:
            self.server = harness.Server(["-p", self.server_port, "-k", server_password, "-m", method,
                                          *server_args])
            self.server.wait_for_line(r"listening port")
        self.local = harness.Server(["-s", "127.0.0.1", "-p", self.server_port, "-k", password,
                                     "-m", method, "-l", self.port, *local_args], binary=local_bin())
        self.local.wait_for_line(r"listening on 127\.0\.0\.1:\d+ ")
        # Every tunnel's line too, so that each listens when the test starts.
        at = 0
        for _ in range(sum(1 for a in local_args if a == "-L")):
            found = self.local.stdout.wait_for(r" tunnel ", harness.DEFAULT_TIMEOUT, at)
            if found is None:
                pytest.fail(f"a tunnel did not open\n{self.local.output()}")
            at = found[0] + 1

    def stop(self):
        self.local.stop()
        if self.server:
            self.server.stop()


@pytest.fixture
def chain():
    """chain(method=..., server_args=(), local_args=(), server=True) -> Chain, stopped at the end."""
    made = []

    def make(*a, **kw):
        c = Chain(*a, **kw)
        made.append(c)
        return c
    yield make
    for c in made:
        c.stop()


class SilentPort:
    """A loopback port that never answers a connect: it listens with a
    backlog of 0 and one connection that nobody accepts fills its queue, so
    the kernel drops every later SYN and the connecting side waits until it
    gives up. close() frees it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        # Proof that it is silent: a connect that does not complete.
        probe = socket.socket()
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.port))
            pytest.fail("a full accept queue still answered a connect")
        except TimeoutError:
            pass
        finally:
            probe.close()

    def close(self):
        self.filler.close()
        self.listener.close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    log = None  # set per server
    headers_log = None

    def log_message(self, fmt, *args):
        self.log.append((self.client_address, self.requestline))
        self.headers_log.append(dict(getattr(self, "headers", None) or {}))


class FileServer:
    """An HTTP server on loopback over a directory; `requests` lists
    (peer, request line) of every request, `headers` their headers."""

    def __init__(self, directory):
        self.requests = []
        self.headers = []
        handler = type("Handler", (_QuietHandler,), {"log": self.requests, "headers_log": self.headers})
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(handler, directory=str(directory)))
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        return [line.split(" ")[1] for _, line in list(self.requests)]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TlsFileServer:
    """openssl s_server -WWW over a directory, with a fresh self-signed key."""

    def __init__(self, directory):
        openssl = need("openssl")
        self.dir = Path(directory)
        key, cert = self.dir / "key.pem", self.dir / "cert.pem"
        subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=30)
        self.port = harness.free_port()
        self.proc = subprocess.Popen([openssl, "s_server", "-quiet", "-WWW", "-accept", str(self.port),
                                      "-cert", cert, "-key", key], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        pytest.fail("openssl s_server did not listen")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def curl(args, out, timeout=60):
    """Runs curl (silent, failing on HTTP errors) writing the body to out;
    returns the CompletedProcess."""
    return subprocess.run([need("curl"), "-sS", "--fail", "--max-time", str(timeout), "-o", str(out), *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout + 5)


def sha256_file(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_data_dir():
    """A directory with big.bin (200 MB) and small.bin (4 MB) of random bytes
    and their digests."""
    d = Path(tempfile.mkdtemp(prefix="ostrel-local-data-"))
    digests = {}
    for name, size in (("big.bin", 200 << 20), ("small.bin", 4 << 20)):
        import hashlib
        h = hashlib.sha256()
        with open(d / name, "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 8 << 20))
                h.update(block)
                f.write(block)
                left -= len(block)
        digests[name] = h.hexdigest()
    return d, digests
