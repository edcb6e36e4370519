"""Faults a relay on the open internet meets: peers that stop reading while
the other side floods, and names that cannot be resolved. None of them may
grow the server's memory without bound or delay another client."""

import hashlib
import os
import select
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
import ostrel_client as oc
from targets import EchoTarget, SilentNameServer, SinkTarget, _Target

PASSWORD = "faults-pw"
# Room for the relay's own buffers and allocator slack, far below what a
# server that queued the flood would hold (the floods push about 60 MB).
# An ASan build pads every block and its coroutine frames: about 1.3 MB per
# stalled connection there against some 30 KB in a normal build.
RSS_MARGIN_KIB = (24 if "ASAN_OPTIONS" in os.environ else 8) * 1024
STALLED = 8  # stalled connections per test: enough to show a per-connection hoard


class FloodTarget(_Target):
    """Writes to each connection as fast as it is let; `sent` counts the
    bytes the kernel took, so it stops growing once the path is full."""

    def __init__(self, *a, **kw):
        self.sent = 0
        super().__init__(*a, **kw)

    def serve(self, conn):
        chunk = os.urandom(65536)
        while True:
            n = conn.send(chunk)
            with self._cond:
                self.sent += n


class DeafTarget(_Target):
    """Accepts and never reads; holds each connection until stopped."""

    def serve(self, conn):
        with self._cond:
            self._cond.wait_for(lambda: self._stopped)


def wait_still(read, quiet=0.5, timeout=10.0):
    """Waits until read() has stayed the same for `quiet` seconds and returns
    it; fails when it still grows after `timeout` (the flood is not held back)."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            pytest.fail(f"still growing after {timeout}s: {value}")
        time.sleep(0.02)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


def flood_until_blocked(c, quiet=0.5, limit=512 << 20):
    """Sends encrypted bytes on client c until a send makes no progress for
    `quiet` seconds; returns the bytes sent. Fails past `limit`."""
    c.send(b"")  # the vector; the header went before
    c.sock.settimeout(quiet)
    chunk, pending, total = os.urandom(65536), b"", 0
    while total < limit:
        if not pending:
            pending = c._enc.encrypt(chunk)
        try:
            n = c.sock.send(pending)
        except TimeoutError:
            return total
        total += n
        pending = pending[n:]
    pytest.fail(f"the server took {total} bytes from a client whose target does not read")


def echo_check(port, echo, size=1 << 20):
    """One client relays `size` bytes through the echo target in full."""
    data = os.urandom(size)
    with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port))
        t = threading.Thread(target=c.send, args=(data,), daemon=True)
        t.start()
        got = c.recv_exact(size)
        t.join(5)
    assert got == data


@pytest.fixture
def stalled_clients():
    """stalled_clients(port, target_port) -> STALLED clients that have sent
    their header for the target; every one is closed when the test ends."""
    opened = []

    def open_batch(port, target_port):
        batch = []
        for _ in range(STALLED):
            c = oc.Client(port, "aes-256-cfb", PASSWORD, timeout=5)
            opened.append(c)
            c.send(oc.header_ipv4("127.0.0.1", target_port))
            batch.append(c)
        return batch
    yield open_batch
    for c in opened:
        c.close()


@pytest.fixture
def relay(start_server, config_file, free_port):
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD, "timeout": 300})
    server = start_server(["-c", cfg, "-core", "2"])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    echo = EchoTarget()
    echo_check(port, echo)  # every buffer pool and worker made before the baseline
    yield server, port, echo
    echo.stop()


def test_client_that_stops_reading_while_its_target_floods(relay, targets, stalled_clients):
    server, port, echo = relay
    flood = targets(FloodTarget)
    before = harness.rss_kib(server.pid)
    stalled_clients(port, flood.port)  # which never read
    assert flood.wait_accepted(STALLED)
    sent = wait_still(lambda: flood.sent)
    after = harness.rss_kib(server.pid)
    print(f"\nstalled readers: target pushed {sent >> 10} KiB into {STALLED} connections; "
          f"server RSS {before} -> {after} KiB")
    assert after - before < RSS_MARGIN_KIB
    echo_check(port, echo)
    assert server.alive()


def test_target_that_stops_reading_while_its_client_floods(relay, targets, stalled_clients):
    server, port, echo = relay
    deaf = targets(DeafTarget)
    before = harness.rss_kib(server.pid)
    clients = stalled_clients(port, deaf.port)
    with ThreadPoolExecutor(STALLED) as pool:
        sent = sum(pool.map(flood_until_blocked, clients))
    assert deaf.wait_accepted(STALLED)
    after = harness.rss_kib(server.pid)
    print(f"\nstalled target: {STALLED} clients pushed {sent >> 10} KiB; "
          f"server RSS {before} -> {after} KiB")
    assert after - before < RSS_MARGIN_KIB
    echo_check(port, echo)
    assert server.alive()


@harness.needs_netns
def test_unresolvable_names_do_not_delay_other_clients(relay):
    """In the private namespace no name server is reachable, so these
    lookups fail rather than hang; the other clients still must not wait
    behind them."""
    server, port, echo = relay
    base = harness.settled_descriptors(server.pid)
    lost = []
    for i in range(40):
        c = oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10)
        c.send(oc.header_domain(f"never-resolves-{i}.invalid", 80))
        lost.append(c)
    start = time.monotonic()
    with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=5) as c:
        c.send(oc.header_domain("localhost", echo.port) + b"by name")
        assert c.recv_exact(7) == b"by name"
    by_name = time.monotonic() - start
    echo_check(port, echo, 65536)
    for c in lost:  # each ends with its failed lookup
        assert c.wait_closed() == b""
        c.close()
    print(f"\n40 unresolvable names: a localhost client served in {by_name * 1000:.0f} ms")
    assert harness.settled_descriptors(server.pid) == base
    assert server.alive()


def still_open(c):
    """True while the server has neither closed nor answered c."""
    c.sock.setblocking(False)
    try:
        return c.sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        c.sock.setblocking(True)


@harness.needs_netns
def test_silent_name_server_frees_its_port_when_stopped():
    """Back-to-back tests each bind 127.0.0.1:53: the next one must find the
    port free as soon as stop() returned (a reader still inside recv() would
    hold it for a moment; about one stop in ten did before it was joined)."""
    for _ in range(100):
        SilentNameServer().stop()
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 53))
        finally:
            probe.close()


@harness.needs_netns
@pytest.mark.parametrize("slow", [8, 40, 200])
def test_slow_names_do_not_delay_other_clients(server_bin, config_file, free_port, tmp_path, slow):
    """Lookups that hang on a silent name server (3 s each: room for a
    sanitizer build to open 200 clients before the first one fails) while a
    client asks for a name from /etc/hosts: that one is served while every
    slow lookup is still pending, and the slow ones fail after their own
    time-out rather than queueing behind each other."""
    dns = SilentNameServer()
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:3 attempts:1\n")
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD, "timeout": 300})
    # The server gets the silent name server in a mount namespace of its own.
    server = harness.Server(["--mount", "sh", "-c",
                             'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv),
                             server_bin, "-c", cfg, "-core", "2"], binary="unshare")
    echo, waiting = EchoTarget(), []
    try:
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        first = time.monotonic()
        for i in range(slow):
            c = oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10)
            c.send(oc.header_domain(f"slow-{i}.test", 80))
            waiting.append(c)
        assert dns.wait(lambda: dns.total() >= slow, 5.0), server.output()
        start = time.monotonic()
        with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10) as c:
            c.send(oc.header_domain("localhost", echo.port) + b"by name")
            assert c.recv_exact(7) == b"by name"
        by_name = time.monotonic() - start
        pending = sum(still_open(w) for w in waiting)
        for w in waiting:  # each ends once its lookup fails
            assert w.wait_closed() == b""
        all_failed = time.monotonic() - first
        print(f"\n{slow} hanging lookups: localhost served in {by_name * 1000:.0f} ms with "
              f"{pending} still pending; all {slow} failed {all_failed:.1f} s after the first")
        assert pending == slow
        assert server.alive()
    finally:
        for w in waiting:
            w.close()
        server.stop()
        echo.stop()
        dns.stop()


# -- How relayed connections end: stalled writes, lost tails, hang-ups.

IDLE_SECONDS = 3  # the server's -t in the tests below


@pytest.fixture
def quick_relay(start_server, config_file, free_port):
    """A server with a short idle time-out, warmed up like `relay`, with its
    settled descriptor count."""
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    server = start_server(["-c", cfg, "-t", str(IDLE_SECONDS), "-core", "2"])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    echo = EchoTarget()
    echo_check(port, echo)
    yield server, port, echo, harness.settled_descriptors(server.pid)
    echo.stop()


def wait_descriptors(pid, want, timeout):
    """Waits until the process holds `want` descriptors (then checks that the
    count stays there); returns the seconds it took. Fails with the count
    when it has not come down in time."""
    start = time.monotonic()
    count = harness.descriptors(pid)
    while count != want:
        if time.monotonic() - start > timeout:
            pytest.fail(f"{count} descriptors after {timeout}s, {want} at the start")
        time.sleep(0.05)
        count = harness.descriptors(pid)
    took = time.monotonic() - start
    assert harness.settled_descriptors(pid) == want
    return took


def flood_until_ended(c):
    """flood_until_blocked for a server that may end the connection meanwhile."""
    try:
        return flood_until_blocked(c)
    except OSError:
        return 0


@pytest.mark.parametrize("stalled", ["target", "client"])
def test_a_stalled_write_ends_with_the_idle_time_out(quick_relay, targets, stalled_clients, stalled):
    """A target that never reads while its clients push until blocked and
    hang up, or clients that never read while their target floods: each
    stalled write fails once it has made no progress for -t, so both sockets
    of every connection go back within a few seconds of the time-out."""
    server, port, echo, base = quick_relay
    target = targets(DeafTarget if stalled == "target" else FloodTarget)
    clients = stalled_clients(port, target.port)
    assert target.wait_accepted(STALLED)
    if stalled == "target":
        with ThreadPoolExecutor(STALLED) as pool:
            sent = sum(pool.map(flood_until_ended, clients))
        for c in clients:
            c.close()
    else:
        sent = wait_still(lambda: target.sent)
    took = wait_descriptors(server.pid, base, IDLE_SECONDS + 6)
    print(f"\nstalled {stalled}: {sent >> 10} KiB pushed; every descriptor back "
          f"{took:.1f} s after the push stalled (-t {IDLE_SECONDS})")
    if stalled == "client":
        clients[0].wait_closed()  # it sees its end: what came, then EOF or a reset
    echo_check(port, echo)
    assert server.alive()


REPLY_SIZE = 3 << 20
CHATTER = 1024  # bytes the still-talking side sends every 2 ms


def chatter(send, stop):
    """Calls send(CHATTER bytes) every 2 ms until stop is set or it fails."""
    chunk = os.urandom(CHATTER)
    while not stop.is_set():
        try:
            send(chunk)
        except OSError:
            return
        time.sleep(0.002)


class FinishingTarget(_Target):
    """Sends `data`, shuts its write side and discards what comes until the
    server ends the connection: a target that finishes as it should."""

    def __init__(self, data, *a, **kw):
        self.data = data
        super().__init__(*a, **kw)

    def serve(self, conn):
        conn.sendall(self.data)
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(10)
        while conn.recv(65536):
            pass


class ChattyTarget(SinkTarget):
    """A sink that sends CHATTER bytes every 2 ms until the server ends the
    connection."""

    def serve(self, conn):
        buf, stop = bytearray(), threading.Event()
        with self._cond:
            self.received.append(buf)
        talk = threading.Thread(target=chatter, args=(conn.sendall, stop), daemon=True)
        talk.start()
        conn.settimeout(10)
        try:
            while data := conn.recv(65536):
                buf += data
        finally:
            stop.set()
            talk.join(5)
            with self._cond:
                self.ended += 1
                self._cond.notify_all()


def recv_to_end(c):
    """Everything c receives until the end of its stream; a reset ends it too."""
    out = bytearray()
    try:
        while chunk := c.recv_some():
            out += chunk
    except ConnectionResetError:
        pass
    return bytes(out)


@pytest.mark.parametrize("finisher", ["target", "client"])
def test_the_tail_reaches_a_peer_that_is_still_sending(relay, targets, finisher):
    """One side sends 3 MB and finishes while the other keeps sending 1 KB
    every 2 ms: the server closes the talking side's socket only after it
    has taken that side's end (or a short while), so no reset throws away
    the part of the 3 MB that was still on its way."""
    server, port, echo = relay
    data = os.urandom(REPLY_SIZE)
    stop = threading.Event()
    with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10) as c:
        if finisher == "target":
            target = targets(FinishingTarget, data)
            c.send(oc.header_ipv4("127.0.0.1", target.port))
            talk = threading.Thread(target=chatter, args=(c.send, stop), daemon=True)
            talk.start()
            got = recv_to_end(c)
            stop.set()
            talk.join(5)
        else:
            target = targets(ChattyTarget)
            c.send(oc.header_ipv4("127.0.0.1", target.port) + data)
            c.shutdown_write()
            recv_to_end(c)
            assert target.wait_ended(1)
            got = bytes(target.received[0])
    print(f"\n{finisher} finished: {len(got)} of {len(data)} bytes arrived")
    assert len(got) == len(data) and got == data
    assert server.alive()


STORM = 200  # clients that hang up mid-transfer
STEADY = 4   # byte-verified streams that run through the storm


def steady_stream(port, echo_port, storm_over):
    """Streams random bytes through the echo target until the storm is over
    (and a little longer); returns (bytes sent, whether all came back intact)."""
    with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo_port))
        sent_hash, sent = hashlib.sha256(), [0, False]  # count, done

        def send():
            chunk = os.urandom(16384)
            end = None
            while end is None or time.monotonic() < end:
                if end is None and storm_over.is_set():
                    end = time.monotonic() + 0.2
                c.send(chunk)
                sent_hash.update(chunk)
                sent[0] += len(chunk)
            sent[1] = True

        t = threading.Thread(target=send, daemon=True)
        t.start()
        got_hash, got = hashlib.sha256(), 0
        while not (sent[1] and got >= sent[0]):
            # Waits in select, not recv: the last bytes may be back before
            # the sender has said it is done.
            if not select.select([c.sock], [], [], 0.1)[0]:
                continue
            chunk = c.recv_some()
            if not chunk:
                break
            got_hash.update(chunk)
            got += len(chunk)
        t.join(10)
        return sent[0], got == sent[0] and got_hash.digest() == sent_hash.digest()


def hang_up(c, i):
    """Ends client c abruptly: a reset (SO_LINGER 0) for even i, else a plain
    close with the echo's bytes still unread (which resets as well)."""
    if i % 2 == 0:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def test_a_hang_up_storm_during_traffic(relay):
    """STORM clients that are mid-transfer hang up at once while other
    streams run: those streams lose nothing, the server stays up, and every
    descriptor of the storm goes back."""
    server, port, echo = relay
    base = harness.settled_descriptors(server.pid)
    storm_over = threading.Event()
    with ThreadPoolExecutor(STEADY) as pool:
        steady = [pool.submit(steady_stream, port, echo.port, storm_over) for _ in range(STEADY)]
        storm = []
        for _ in range(STORM):
            c = oc.Client(port, "aes-256-cfb", PASSWORD, timeout=10)
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + os.urandom(65536))
            storm.append(c)
        for c in storm:
            c.recv_exact(1024)  # the echo is flowing back
        for i, c in enumerate(storm):
            hang_up(c, i)
        storm_over.set()
        results = [f.result(timeout=60) for f in steady]
    took = wait_descriptors(server.pid, base, 10)
    print(f"\nhang-up storm: {STORM} clients; steady streams {[n >> 10 for n, _ in results]} KiB "
          f"intact {[ok for _, ok in results]}; descriptors back after {took:.1f} s")
    assert all(ok for _, ok in results)
    echo_check(port, echo)
    assert server.alive()
