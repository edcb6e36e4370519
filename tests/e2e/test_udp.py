"""The datagram relay (-u) end to end: the real binary between the suite's
own datagram client (ostrel_client.DatagramClient, on pycryptodome) and UDP
echo targets on loopback.

A server with -u decrypts whatever reaches its datagram port and sends the
payload where the decrypted header says, so the whole module runs only in the
private network namespace."""

import re
import socket
import time

import pytest

import harness
import ostrel_client as oc
from targets import EchoTarget, UdpEchoTarget

pytestmark = harness.needs_netns

PASSWORD = "udp-test-pw"


@pytest.fixture
def udp_targets(targets):
    return lambda *args, **kw: targets(UdpEchoTarget, *args, **kw)


@pytest.fixture
def udp_relay(start_server, config_file, free_port):
    """udp_relay(method=..., flags=[...]) -> (server, port): -u -d on one port."""
    def start(method="aes-256-cfb", flags=(), password=PASSWORD, port=None):
        port = port or free_port()
        cfg = config_file({"server_port": port, "password": password, "method": method})
        server = start_server(["-c", cfg, "-u", "-d", *flags])
        server.wait_for_line(rf"listening udp port {port}$")
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        wait_udp_bound(port)
        return server, port
    return start


def wait_udp_bound(port, timeout=5.0):
    """The line comes before the bind: wait until a socket of this network
    namespace holds the port (read from the kernel's table, so as not to
    race the server's bind with one of our own)."""
    suffix = f":{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for table in ("/proc/net/udp6", "/proc/net/udp"):
            try:
                with open(table) as f:
                    next(f)
                    if any(line.split()[1].endswith(suffix) for line in f):
                        return
            except OSError:
                pass
        time.sleep(0.01)
    pytest.fail(f"datagram port {port} not bound after {timeout}s")


def dclient(port, method="aes-256-cfb", host="127.0.0.1", password=PASSWORD):
    return oc.DatagramClient(port, method, password, host=host)


@pytest.mark.parametrize("method", ["aes-256-cfb", "chacha20-ietf", "rc4-md5-6", "salsa20"])
def test_ipv4_echo_and_reply_header(udp_relay, udp_targets, method):
    echo = udp_targets()
    server, port = udp_relay(method=method)
    with dclient(port, method) as c:
        head = oc.header_ipv4("127.0.0.1", echo.port)
        for payload in (b"first", bytes(range(256)) * 4):
            c.send(head, payload)
            assert c.recv() == (head, payload)
        # The sender's address prints dotted although it arrives IPv4-mapped.
        server.wait_for_line(rf"\[udp\]new client {re.escape(c.local_addr())}->127\.0\.0\.1:{echo.port} via ")


def test_ipv6_echo_and_reply_header(udp_relay, udp_targets):
    echo = udp_targets("::1")
    server, port = udp_relay()
    with dclient(port, host="::1") as c:
        head = oc.header_ipv6("::1", echo.port)
        c.send(head, b"over six")
        assert c.recv() == (head, b"over six")
        server.wait_for_line(rf"\[udp\]new client \[::1\]:\d+->\[::1\]:{echo.port} via ")


def test_domain_header_is_kept_in_replies(udp_relay, udp_targets):
    echo = udp_targets()
    _, port = udp_relay()
    with dclient(port) as c:
        head = oc.header_domain("localhost", echo.port)
        c.send(head, b"by name")
        # localhost resolves to 127.0.0.1 (the first IPv4 address); the reply
        # carries the name header exactly as sent.
        assert c.recv() == (head, b"by name")


def test_one_outbound_socket_for_two_targets(udp_relay, udp_targets):
    a, b = udp_targets(), udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", a.port), b"to a")
        assert c.recv()[1] == b"to a"
        c.send(oc.header_ipv4("127.0.0.1", b.port), b"to b")
        assert c.recv() == (oc.header_ipv4("127.0.0.1", b.port), b"to b")
        me = re.escape(c.local_addr())
        server.wait_for_line(rf"\[udp\]using cached client {me}->127\.0\.0\.1:{b.port} via ")
    assert a.peers()[0][1] == b.peers()[0][1]


def test_header_cache_is_shared_by_clients(udp_relay, udp_targets):
    echo = udp_targets()
    _, port = udp_relay()
    named = oc.header_domain("localhost", echo.port)
    with dclient(port) as first, dclient(port) as second:
        first.send(named, b"A")
        assert first.recv() == (named, b"A")
        second.send(oc.header_ipv4("127.0.0.1", echo.port), b"B")
        assert second.recv() == (named, b"B")


def test_reply_from_an_unnamed_sender_gets_its_own_header(udp_relay, udp_targets):
    echo = udp_targets()
    _, port = udp_relay()
    with dclient(port) as c, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
        c.send(oc.header_ipv4("127.0.0.1", echo.port), b"hello")
        c.recv()
        outbound = echo.peers()[0]
        stranger.bind(("127.0.0.1", 0))
        stranger.sendto(b"unasked", ("127.0.0.1", outbound[1]))
        assert c.recv() == (oc.header_ipv4("127.0.0.1", stranger.getsockname()[1]), b"unasked")


def test_type_byte_high_bits(udp_relay, udp_targets):
    echo = udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        head = oc.header_ipv4("127.0.0.1", echo.port, type_byte=0x11)
        c.send(head, b"high bits")
        assert c.recv() == (head, b"high bits")  # the cached header keeps 0x11
        c.send(oc.header_ipv4("127.0.0.1", echo.port, type_byte=0x25), b"no")
        server.wait_for_line(r"\[udp\]addrType 37 not supported$")


def test_short_and_empty_datagrams(udp_relay, udp_targets):
    echo = udp_targets()
    server, port = udp_relay()
    head = oc.header_ipv4("127.0.0.1", echo.port)
    with dclient(port) as c:
        c.send(head)  # exactly its header: an empty datagram to the target
        assert c.recv() == (head, b"")
        assert echo.received[0][0] == b""
        c.send(head[:5])
        server.wait_for_line(r"\[udp\]invalid received message\.$")
        c.send(oc.header_domain(b"bad\0name", echo.port), b"x")
        server.wait_for_line(r"^\[udp\]invalid domain name\.$")  # bare, always
        c.send(oc.header_domain("no-such-host.invalid", echo.port), b"x")
        server.wait_for_line(r"\[udp\]failed to resolve domain name: no-such-host\.invalid$", timeout=15)
        c.send(head, b"still served")
        assert c.recv() == (head, b"still served")


def test_empty_name_is_dropped_like_an_invalid_header(udp_relay, udp_targets):
    # An empty name used to be sent to the server's own host.
    echo = udp_targets()
    server, port = udp_relay()
    head = oc.header_ipv4("127.0.0.1", echo.port)
    with dclient(port) as c:
        for datagram in (oc.header_domain(b"", echo.port) + b"to myself", bytes([0x03, 0])):
            mark = server.mark()
            c.send_raw(c.seal(datagram))
            server.wait_for_line(r"\[udp\]invalid received message\.$", start=mark)
        c.send(head, b"still served")
        assert c.recv() == (head, b"still served")
    assert [data for data, _ in echo.received] == [b"still served"]
    assert not any("to myself" in line or "resolve" in line for line in server.lines())


def test_control_bytes_of_a_name_are_escaped_in_log_lines(udp_relay, udp_targets):
    echo = udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        c.send(oc.header_domain(b"no-such\nforged\x1b.invalid", echo.port), b"x")
        server.wait_for_line(r"\[udp\]failed to resolve domain name: no-such\\x0aforged\\x1b\.invalid$",
                             timeout=15)
    assert not any(line.startswith("forged") for line in server.lines()), server.output()


def test_datagram_shorter_than_vector_does_not_end_the_relay(udp_relay, udp_targets):
    echo = udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        c.send_raw(b"\x01" * (c.iv_len - 1))
        server.wait_for_line(r"udp read error: \[udp\]read error: cannot decrypt, "
                             r"received packet is smaller than ivLen$")
        c.send_raw(b"\x02" * c.iv_len)  # a vector and nothing else: an empty datagram
        server.wait_for_line(r"\[udp\]invalid received message\.$")
        head = oc.header_ipv4("127.0.0.1", echo.port)
        c.send(head, b"after the stray ones")
        assert c.recv() == (head, b"after the stray ones")


def test_failed_send_ends_the_association(udp_relay, udp_targets):
    echo = udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        head = oc.header_ipv4("127.0.0.1", echo.port)
        c.send(head, b"one")
        c.recv()
        me = re.escape(c.local_addr())
        mark = server.mark()
        c.send(oc.header_ipv4("127.0.0.1", 0), b"port zero")  # the kernel refuses port 0
        server.wait_for_line(r"\[udp\]error connecting to: 127\.0\.0\.1:0 ", start=mark)
        server.wait_for_line(rf"\[udp\]closed pipe {me}<-", start=mark)
        mark = server.mark()
        c.send(head, b"two")
        assert c.recv() == (head, b"two")
        server.wait_for_line(rf"\[udp\]new client {me}->", start=mark)


def test_unopenable_datagram_port_keeps_its_stream_side(start_server, config_file, free_port):
    port = free_port()
    target = EchoTarget()
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        holder.bind(("0.0.0.0", port))
        cfg = config_file({"server_port": port, "password": PASSWORD})
        server = start_server(["-c", cfg, "-u"])
        server.wait_for_line(rf"error listening udp port {port}: .*(?i:address already in use)")
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        with oc.Client(port, "aes-256-cfb", PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", target.port) + b"streams go on")
            assert c.recv_exact(13) == b"streams go on"
        assert server.alive()
    finally:
        holder.close()
        target.stop()


def test_association_flood_is_capped(config_file, free_port, server_bin, udp_targets):
    """Past the association cap (half of the descriptors the process does not
    need for itself: 128 - 32 - 4 x 2 workers, halved, gives 44) datagrams
    are dropped, and the stream side keeps accepting."""
    echo = udp_targets()
    target = EchoTarget()
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    server = harness.Server(["--nofile=128:128", server_bin, "-c", cfg, "-u", "-d", "-core", "2"],
                            binary="/usr/bin/prlimit")
    try:
        server.wait_for_line(rf"listening udp port {port}$")
        wait_udp_bound(port)
        head = oc.header_ipv4("127.0.0.1", echo.port)
        sealer = dclient(port)
        for _ in range(120):  # every socket is a new client address
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                s.sendto(sealer.seal(head + b"flood"), ("127.0.0.1", port))
        server.wait_for_line(r"\[udp\]too many associations, dropped a datagram from 127\.0\.0\.1:\d+$",
                             timeout=10)
        assert len(set(echo.peers())) <= 44  # one outbound socket per association
        with oc.Client(port, "aes-256-cfb", PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", target.port) + b"stream")
            assert c.recv_exact(6) == b"stream"
        sealer.close()
    finally:
        server.stop()
        target.stop()


def test_idle_association_ends_after_30_seconds(udp_relay, udp_targets):
    """The one test that waits out the 30 s idle limit."""
    echo = udp_targets()
    server, port = udp_relay()
    with dclient(port) as c:
        head = oc.header_ipv4("127.0.0.1", echo.port)
        # Before the send: the association's last activity is later still,
        # so a line reader slowed by a loaded machine cannot shorten the wait.
        started = time.monotonic()
        c.send(head, b"once")
        c.recv()
        me = re.escape(c.local_addr())
        first = server.wait_for_line(rf"\[udp\]new client {me}->127\.0\.0\.1:\d+ via (\S+)$")
        server.wait_for_line(rf"\[udp\]closed pipe {me}<-{re.escape(first.group(1))}$", timeout=40)
        assert time.monotonic() - started >= 29
        mark = server.mark()
        c.send(head, b"again")
        assert c.recv() == (head, b"again")
        again = server.wait_for_line(rf"\[udp\]new client {me}->127\.0\.0\.1:\d+ via (\S+)$", start=mark)
        assert again.group(1) != first.group(1)
