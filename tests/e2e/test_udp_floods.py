"""Hostile datagram loads: floods that must not take the name resolver, the
header cache or the datagram budget from the server's other clients. The
server decrypts what reaches it, so the module runs only in the private
network namespace."""

import os

import pytest

import harness
import ostrel_client as oc
from targets import EchoTarget, SilentNameServer, UdpEchoTarget
from test_udp import wait_udp_bound

pytestmark = harness.needs_netns

PASSWORD = "udp-flood-pw"
LOOKUP_SECONDS = 3  # how long the silent name server lets each lookup hang


@pytest.fixture
def silent_dns():
    dns = SilentNameServer()
    yield dns
    dns.stop()


@pytest.fixture
def slow_names_server(start_server, server_bin, config_file, free_port, tmp_path):
    """Two datagram ports of one server whose lookups go to the silent name
    server, with 2,048 descriptors (so a quarter of them, 512, is the
    resolver's thread cap): -> (server, flooded port, other port)."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver 127.0.0.1\noptions timeout:{LOOKUP_SECONDS} attempts:1\n")
    flooded, other = free_port(), free_port()
    cfg = config_file({"port_password": {str(flooded): PASSWORD, str(other): PASSWORD},
                       "timeout": 300})
    wrapper = ("unshare", "--mount", "sh", "-c",
               'ulimit -n 2048 && mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv))
    server = start_server(["-c", cfg, "-u", "-d", "-core", "2"], wrapper=wrapper)
    for port in (flooded, other):
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        wait_udp_bound(port)
    return server, flooded, other


def test_a_flood_of_slow_names_leaves_lookups_and_datagrams_to_others(
        slow_names_server, silent_dns, targets):
    """4,096 datagrams naming distinct names that hang in the name server:
    meanwhile a stream to `localhost` on the other port is served, and the
    flooded port's datagrams to an IP address keep their round trips, each
    before the first hanging lookup could have failed."""
    server, flooded, other = slow_names_server
    echo, udp_echo = targets(EchoTarget), targets(UdpEchoTarget)
    with oc.DatagramClient(flooded, "aes-256-cfb", PASSWORD) as flood:
        for i in range(4096):
            flood.send(oc.header_domain(f"flood-{i}.test", 53), b"q")
    assert silent_dns.wait(lambda: silent_dns.total() >= 32), server.output()

    with oc.Client(other, "aes-256-cfb", PASSWORD, timeout=LOOKUP_SECONDS - 0.5) as c:
        c.send(oc.header_domain("localhost", echo.port) + b"by name")
        assert c.recv_exact(7) == b"by name", server.output()

    with oc.DatagramClient(flooded, "aes-256-cfb", PASSWORD,
                           timeout=LOOKUP_SECONDS - 0.5) as steady:
        header = oc.header_ipv4("127.0.0.1", udp_echo.port)
        for i in range(10):
            steady.send(header, b"round %d" % i)
            assert steady.recv() == (header, b"round %d" % i), f"round trip {i}"
    assert server.alive()
    # The flood's lookups were held to a share of the resolver.
    assert silent_dns.total() < 4096


def test_a_failed_name_is_remembered(slow_names_server, silent_dns):
    """Once a name's lookup has failed, the same name sent again at once
    costs no second lookup."""
    server, flooded, _ = slow_names_server
    with oc.DatagramClient(flooded, "aes-256-cfb", PASSWORD) as c:
        c.send(oc.header_domain("gone.test", 53), b"1")
        server.wait_for_line(r"failed to resolve domain name: gone\.test$",
                             timeout=LOOKUP_SECONDS * 4)
        asked = silent_dns.queries("gone.test")
        assert asked > 0
        for i in range(20):
            c.send(oc.header_domain("gone.test", 53), b"again")
        # A later name's query shows the repeats have been handled.
        c.send(oc.header_domain("later.test", 53), b"2")
        assert silent_dns.wait(lambda: silent_dns.queries("later.test") > 0)
        assert silent_dns.queries("gone.test") == asked


class BigReplyTarget(UdpEchoTarget):
    """Echoes every datagram, except that b"big" is answered with 5,000 bytes
    (more than the relay's reply buffer)."""

    def reply(self, data):
        return b"B" * 5000 if data == b"big" else data


def test_datagrams_too_large_for_the_relay_are_dropped_whole(start_server, config_file,
                                                              free_port, targets):
    """A request or a reply larger than the relay's buffers is dropped, never
    relayed cut; the datagrams after it go through as ever."""
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    server = start_server(["-c", cfg, "-u", "-d"])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    wait_udp_bound(port)
    target = targets(BigReplyTarget)
    header = oc.header_ipv4("127.0.0.1", target.port)
    with oc.DatagramClient(port, "aes-256-cfb", PASSWORD) as c:
        c.send(header, os.urandom(65507 - 16 - len(header)))
        server.wait_for_line(r"\[udp\]datagram of 65507 bytes from .* is larger than 4096, dropped$")
        c.send(header, b"small")
        assert c.recv() == (header, b"small")
        assert [data for data, _ in target.received] == [b"small"]

        c.send(header, b"big")
        server.wait_for_line(r"\[udp\]reply of 5000 bytes from .* is larger than 4108, dropped$")
        c.send(header, b"after")
        assert c.recv() == (header, b"after")  # the big reply never came, cut or whole
