"""Replays refused: a stream or datagram whose initialisation vector the port
has seen under its key (received, or sent by the server itself) is not
relayed. The suite's client sends chosen vectors (ostrel_client, iv=...).

Replays make the server decrypt what it decrypted before, and a reflected
stream makes it decrypt its own output: the module runs only in the private
network namespace."""

import os
import random
import re
import socket
import time

import pytest

import harness
import ostrel_client as oc
from manage import ManagerPeer, scrape, wait_in_order
from targets import EchoTarget, SinkTarget, UdpEchoTarget
from test_udp import wait_udp_bound

pytestmark = harness.needs_netns

PASSWORD = "replay-test-pw"
METHOD = "aes-256-cfb"
LOG = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


@pytest.fixture
def relay(start_server, config_file, free_port):
    """relay(flags=[...]) -> (server, port): streams and datagrams on one port."""
    def start(flags=(), password=PASSWORD):
        port = free_port()
        cfg = config_file({"server_port": port, "password": password, "method": METHOD})
        server = start_server(["-c", cfg, "-u", "-d", *flags])
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        wait_udp_bound(port)
        return server, port
    return start


def first_flight(port, iv, data, password=PASSWORD):
    """Sends one client's first flight with the given vector; returns the client."""
    c = oc.Client(port, METHOD, password, iv=iv, timeout=5)
    c.send(data)
    return c


def metrics_port(server):
    return int(server.wait_for_line(r"metrics listening tcp addr 127\.0\.0\.1:(\d+) \.\.\.$").group(1))


def test_a_repeated_first_flight_reaches_the_target_once(relay, targets):
    sink = targets(SinkTarget)
    server, port = relay(flags=["-metrics-address", "127.0.0.1:0"])
    metrics = metrics_port(server)
    iv = os.urandom(16)
    flight = oc.header_ipv4("127.0.0.1", sink.port) + b"transfer 100 to mallory"
    with first_flight(port, iv, flight) as honest:
        assert sink.wait_bytes(0, len(flight) - 7) == b"transfer 100 to mallory"
        mark = server.mark()
        with first_flight(port, iv, flight) as replayed:
            # Closed as a bad header is: no byte back, not even a vector.
            assert replayed.wait_closed() == b""
            line = server.wait_for_line(r"replayed initialisation vector from (\S+) on port (\d+)$",
                                        start=mark)
            assert line.group(1) == "%s:%d" % replayed.sock.getsockname()[:2]
            assert line.group(2) == str(port)
            said = [l for l in server.lines()[mark:] if "replayed initialisation vector" in l]
            assert len(said) == 1 and re.match(LOG, said[0]), said
        # The same header behind a fresh vector is served.
        with first_flight(port, os.urandom(16), flight):
            assert sink.wait_bytes(1, len(flight) - 7) == b"transfer 100 to mallory"
        assert sink.accepted == 2
        assert not any("error getting request" in l for l in server.lines()[mark:])
        honest.close()
    got = scrape(metrics)
    assert got[("ostrel_handshake_failures_total", (("port", str(port)), ("reason", "replay")))] == 1
    assert got[("ostrel_handshake_failures_total", (("port", str(port)), ("reason", "header")))] == 0


def test_the_replay_line_anonymises_the_client(relay, echo):
    server, port = relay(flags=["-A"])
    iv = os.urandom(16)
    flight = oc.header_ipv4("127.0.0.1", echo.port) + b"x"
    with first_flight(port, iv, flight) as c:
        assert c.recv_exact(1) == b"x"
    with first_flight(port, iv, flight) as c:
        assert c.wait_closed() == b""
    server.wait_for_line(rf"replayed initialisation vector from x\.x\.x\.x:zzzz on port {port}$")


def test_the_servers_own_reply_stream_reflected_dials_nothing(relay, targets):
    """The echo sends back a target header; the server's reply stream
    (its own vector, then that header encrypted) sent to it as a client's
    stream would decrypt to that header and be relayed to the sink."""
    echo = targets(EchoTarget)
    sink = targets(SinkTarget)
    server, port = relay()
    inner = oc.header_ipv4("127.0.0.1", sink.port) + b"reflected"
    c = oc.Client(port, METHOD, PASSWORD, timeout=5)
    c.send(oc.header_ipv4("127.0.0.1", echo.port) + inner)
    raw = c._read_raw_exact(16 + len(inner))  # the server's vector and ciphertext
    assert c.cipher.decryptor(raw[:16]).decrypt(raw[16:]) == inner
    mark = server.mark()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as back:
        back.sendall(raw)
        server.wait_for_line(rf"replayed initialisation vector from \S+ on port {port}$", start=mark)
        back.settimeout(5)
        try:
            assert back.recv(100) == b""
        except ConnectionResetError:
            pass  # closed with its bytes unread, as a bad header is
    assert not any(l for l in server.lines()[mark:] if f"connecting 127.0.0.1:{sink.port}" in l)
    assert sink.accepted == 0
    c.close()


def test_with_the_defence_off_a_repeat_is_served(relay, targets):
    sink = targets(SinkTarget)
    server, port = relay(flags=["-replay-window", "0"])
    iv = os.urandom(16)
    flight = oc.header_ipv4("127.0.0.1", sink.port) + b"twice"
    for i in range(2):
        with first_flight(port, iv, flight):
            assert sink.wait_bytes(i, 5) == b"twice"
    assert not any("replayed" in l for l in server.lines())


def test_a_rekeyed_port_serves_a_vector_seen_under_its_old_key(start_server, config_file, free_port,
                                                               targets):
    sink = targets(SinkTarget)
    port, manager = free_port(), free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD, "method": METHOD})
    server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{manager}"])
    server.wait_for_line(rf"manager listening udp addr 127\.0\.0\.1:{manager} \.\.\.$")
    iv = os.urandom(16)
    flight = oc.header_ipv4("127.0.0.1", sink.port) + b"old key"
    with first_flight(port, iv, flight):
        assert sink.wait_bytes(0, 7) == b"old key"
    mark = server.mark()
    with ManagerPeer(manager) as m:
        assert m.ask(f'add: {{"server_port": {port}, "password": "new-{PASSWORD}"}}') == b"ok"
    wait_in_order(server, [rf"closing port {port} to update password$",
                           rf"server listening port {port} \.\.\.$"], start=mark)
    flight = oc.header_ipv4("127.0.0.1", sink.port) + b"new key"
    with first_flight(port, iv, flight, password=f"new-{PASSWORD}"):
        assert sink.wait_bytes(1, 7) == b"new key"
    # And under the new key the vector is now seen.
    with first_flight(port, iv, flight, password=f"new-{PASSWORD}") as again:
        assert again.wait_closed() == b""
    server.wait_for_line(rf"replayed initialisation vector from \S+ on port {port}$", start=mark)


def test_a_repeated_datagram_reaches_the_target_once(relay, targets):
    echo = targets(UdpEchoTarget)
    server, port = relay(flags=["-metrics-address", "127.0.0.1:0"])
    metrics = metrics_port(server)
    head = oc.header_ipv4("127.0.0.1", echo.port)
    iv = os.urandom(16)
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=5) as c:
        c.send(head, b"once", iv=iv)
        assert c.recv() == (head, b"once")
        mark = server.mark()
        c.send(head, b"once", iv=iv)
        server.wait_for_line(
            rf"^\[DEBUG\].*\[udp\]replayed initialisation vector from {re.escape(c.local_addr())} "
            rf"on port {port}, dropped$", start=mark)
        # A fresh vector after it is relayed, and its reply is the next one.
        c.send(head, b"fresh")
        assert c.recv() == (head, b"fresh")
    assert [d for d, _ in echo.received] == [b"once", b"fresh"]
    # Only a debug line for a dropped repeat.
    assert not any(re.match(LOG, l) and "replayed" in l for l in server.lines())
    assert scrape(metrics)[("ostrel_udp_dropped_datagrams_total", (("reason", "replay"),))] == 1


def test_a_reply_datagram_reflected_is_dropped(relay, targets):
    """The UDP echo returns the payload, here a header naming the echo
    itself: reflected, the server's reply would decrypt to a datagram for it."""
    echo = targets(UdpEchoTarget)
    server, port = relay()
    head = oc.header_ipv4("127.0.0.1", echo.port)
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=5) as c:
        c.send(head, head + b"bounce")
        reply = c.recv_raw()
        assert c.open(reply) == head + head + b"bounce"
        mark = server.mark()
        c.send_raw(reply)
        server.wait_for_line(r"\[udp\]replayed initialisation vector from", start=mark)
    assert len(echo.received) == 1


JUNK_WINDOW = 4  # -replay-window for the junk tests: two windows are 8 vectors


def junk(count, seed):
    """`count` bodies as a flood without the key would send them: random
    bytes (a vector alone, or with up to 64 bytes behind it), keeping only
    those that decrypt to no target header under the port's key, so that
    none of them could be a client's."""
    rng = random.Random(seed)
    cipher = oc.StreamCipher(METHOD, PASSWORD)
    out = []
    while len(out) < count:
        body = rng.randbytes(16 + rng.choice([0, 1, 7, 19, 64]))
        plain = cipher.decryptor(body[:16]).decrypt(body[16:]) if len(body) > 16 else b""
        if plain and plain[0] & 0x0F in (1, 3, 4):
            continue
        out.append(body)
    return out


def test_junk_streams_do_not_push_a_recorded_flight_out_of_the_window(relay, targets):
    """Ten windows of junk connections after a refused replay: the flight
    is still refused, since a vector is remembered only once its header
    names a target."""
    sink = targets(SinkTarget)
    server, port = relay(flags=["-replay-window", str(JUNK_WINDOW)])
    iv = os.urandom(16)
    flight = oc.header_ipv4("127.0.0.1", sink.port) + b"pay once"
    with first_flight(port, iv, flight):
        assert sink.wait_bytes(0, 8) == b"pay once"
    for body in junk(10 * JUNK_WINDOW, seed=1):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(body)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            try:
                assert s.recv(100) == b""  # closed by the server: read and refused
            except ConnectionResetError:
                pass
    mark = server.mark()
    with first_flight(port, iv, flight) as replayed:
        assert replayed.wait_closed() == b""
    server.wait_for_line(rf"replayed initialisation vector from \S+ on port {port}$", start=mark)
    assert sink.accepted == 1


def test_junk_datagrams_do_not_push_a_recorded_datagram_out_of_the_window(relay, targets):
    echo = targets(UdpEchoTarget)
    server, port = relay(flags=["-replay-window", str(JUNK_WINDOW), "-metrics-address", "127.0.0.1:0"])
    metrics = metrics_port(server)
    head = oc.header_ipv4("127.0.0.1", echo.port)
    iv = os.urandom(16)
    header_drops = ("ostrel_udp_dropped_datagrams_total", (("reason", "header"),))
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=5) as c:
        c.send(head, b"once", iv=iv)
        assert c.recv() == (head, b"once")
        bodies = junk(10 * JUNK_WINDOW, seed=2)
        for body in bodies:
            c.send_raw(body)
        # Each was read, and dropped for its header.
        deadline = time.monotonic() + 10
        while (scrape(metrics) or {}).get(header_drops) != len(bodies):
            assert time.monotonic() < deadline, scrape(metrics)
            time.sleep(0.05)
        mark = server.mark()
        c.send(head, b"once", iv=iv)
        server.wait_for_line(rf"\[udp\]replayed initialisation vector from {re.escape(c.local_addr())} "
                             rf"on port {port}, dropped$", start=mark)
    assert [d for d, _ in echo.received] == [b"once"]


def test_two_copies_of_a_first_flight_at_once_are_relayed_once(relay, targets):
    """Both copies pass the first look-up before either header is read; the
    second to be remembered is refused then. Several rounds, each with both
    copies sent before either is read."""
    sink = targets(SinkTarget)
    echo = targets(UdpEchoTarget)
    server, port = relay()
    rounds = 20
    for i in range(rounds):
        iv = os.urandom(16)
        flight = oc.header_ipv4("127.0.0.1", sink.port) + b"copy %02d" % i
        copies = [oc.Client(port, METHOD, PASSWORD, iv=iv, timeout=5) for _ in range(2)]
        for c in copies:
            c.send(flight)
        closed = 0
        for c in copies:
            c.sock.settimeout(0.3)
            try:
                if c.sock.recv(1) == b"":
                    closed += 1
            except ConnectionResetError:
                closed += 1
            except socket.timeout:
                pass  # served: the relay keeps it open
        assert closed == 1, f"round {i}: {closed} copies refused"
        for c in copies:
            c.close()
    assert sink.wait_ended(rounds)
    assert sorted(bytes(r) for r in sink.received) == [b"copy %02d" % i for i in range(rounds)]

    head = oc.header_ipv4("127.0.0.1", echo.port)
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=5) as c:
        for i in range(rounds):
            datagram = c.seal(head + b"twin %02d" % i)
            c.send_raw(datagram)
            c.send_raw(datagram)
        c.send(head, b"last")
        got = [c.recv()[1] for _ in range(rounds + 1)]
    assert got == [b"twin %02d" % i for i in range(rounds)] + [b"last"]
