"""Targets the relay refuses: the server's own control endpoints (a client
must not reach the manager through the relay) and the operator's -deny
ranges, for streams and datagrams, checked on the resolved address.

The tests send targets the server must refuse, and one that must reach the
manager if the refusal failed: the module runs only in the private network
namespace."""

import re

import pytest

import harness
import ostrel_client as oc
from manage import refused
from targets import EchoTarget, UdpEchoTarget
from test_udp import wait_udp_bound

pytestmark = harness.needs_netns

PASSWORD = "guard-test-pw"
METHOD = "aes-256-cfb"
OWN = "the server's own control address"


@pytest.fixture
def relay(start_server, config_file, free_port):
    """relay(flags=[...]) -> (server, port): streams and datagrams on one port, -d."""
    def start(flags=()):
        port = free_port()
        cfg = config_file({"server_port": port, "password": PASSWORD, "method": METHOD})
        server = start_server(["-c", cfg, "-u", "-d", *flags])
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        wait_udp_bound(port)
        return server, port
    return start


def stream_refused(server, port, header, addr, why):
    """A stream to header is closed without a byte, with the refusal line."""
    mark = server.mark()
    with oc.Client(port, METHOD, PASSWORD, timeout=5) as c:
        c.send(header + b"hello")
        assert c.wait_closed() == b""
    server.wait_for_line(rf"^\d{{4}}/.* refusing target {re.escape(addr)}: {why}$", start=mark)


def datagram_refused(server, port, header, addr, why, payload=b"hello"):
    mark = server.mark()
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=1) as c:
        c.send(header, payload)
        server.wait_for_line(rf"^\[DEBUG\].*\[udp\]refusing target {re.escape(addr)}: {why}, dropped$",
                             start=mark)


@pytest.mark.parametrize("bind", ["127.0.0.1", "0.0.0.0"])
def test_a_datagram_to_the_manager_adds_nothing(relay, free_port, bind):
    manager = free_port()
    taken = free_port()
    server, port = relay(flags=["-manager-address", f"{bind}:{manager}"])
    server.wait_for_line(rf"manager listening udp addr {re.escape(bind)}:{manager} \.\.\.$")
    add = f'add: {{"server_port":{taken},"password":"mine"}}'.encode()
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=1) as c:
        for host in ("127.0.0.1", "::ffff:127.0.0.1", "0.0.0.0"):
            mark = server.mark()
            head = (oc.header_ipv6(host, manager) if ":" in host else oc.header_ipv4(host, manager))
            c.send(head, add)
            server.wait_for_line(rf"\[udp\]refusing target \S+:{manager}: {OWN}, dropped$", start=mark)
        if bind == "0.0.0.0":
            # Every local address counts for a wildcard endpoint: a name too.
            mark = server.mark()
            c.send(oc.header_domain("localhost", manager), add)
            server.wait_for_line(rf"\[udp\]refusing target \S+:{manager}: {OWN}, dropped$", start=mark)
        # No reply came back through the relay, and no port was opened.
        with pytest.raises(OSError):
            c.recv_raw()
    assert not any(f"port {taken}" in l for l in server.lines())
    assert refused(taken)


def test_a_stream_to_a_control_address_is_refused(relay, free_port):
    manager = free_port()
    server, port = relay(flags=["-manager-address", f"0.0.0.0:{manager}"])
    server.wait_for_line(rf"manager listening udp addr 0\.0\.0\.0:{manager} \.\.\.$")
    stream_refused(server, port, oc.header_ipv4("127.0.0.1", manager), f"127.0.0.1:{manager}", OWN)
    stream_refused(server, port, oc.header_ipv6("::1", manager), f"[::1]:{manager}", OWN)
    # Not "error connecting to:": nothing was dialled.
    assert not any("error connecting to:" in l for l in server.lines())


@pytest.mark.parametrize("bind", ["127.0.0.1", "0.0.0.0"])
def test_a_stream_to_the_metrics_address_is_refused(relay, bind):
    server, port = relay(flags=["-metrics-address", f"{bind}:0"])
    metrics = int(server.wait_for_line(rf"metrics listening tcp addr {re.escape(bind)}:(\d+) \.\.\.$").group(1))
    stream_refused(server, port, oc.header_ipv4("127.0.0.1", metrics), f"127.0.0.1:{metrics}", OWN)
    stream_refused(server, port, oc.header_domain("localhost", metrics), f"127.0.0.1:{metrics}", OWN)
    datagram_refused(server, port, oc.header_ipv4("127.0.0.1", metrics), f"127.0.0.1:{metrics}", OWN)
    assert not any("error connecting to:" in l for l in server.lines())


def test_deny_refuses_addresses_and_names_inside_and_serves_the_rest(relay, targets):
    echo4 = targets(EchoTarget)
    echo6 = targets(EchoTarget, "::1", __import__("socket").AF_INET6)
    udp4 = targets(UdpEchoTarget)
    udp6 = targets(UdpEchoTarget, "::1")
    server, port = relay(flags=["-deny", "10.0.0.0/8,127.0.0.0/8"])
    # An address inside, in both its forms, and a name that resolves into it
    # ("localhost" has 127.0.0.1 among its addresses).
    stream_refused(server, port, oc.header_ipv4("127.0.0.1", echo4.port), f"127.0.0.1:{echo4.port}",
                   "denied")
    stream_refused(server, port, oc.header_ipv6("::ffff:127.0.0.1", echo4.port),
                   f"127.0.0.1:{echo4.port}", "denied")
    stream_refused(server, port, oc.header_domain("localhost", echo6.port), f"127.0.0.1:{echo6.port}",
                   "denied")
    datagram_refused(server, port, oc.header_ipv4("127.0.0.1", udp4.port), f"127.0.0.1:{udp4.port}",
                     "denied")
    datagram_refused(server, port, oc.header_domain("localhost", udp6.port), f"127.0.0.1:{udp6.port}",
                     "denied")
    assert echo4.accepted == 0 and not udp4.received
    # Outside the ranges: served.
    with oc.Client(port, METHOD, PASSWORD, timeout=5) as c:
        c.send(oc.header_ipv6("::1", echo6.port) + b"outside")
        assert c.recv_exact(7) == b"outside"
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=5) as c:
        head = oc.header_ipv6("::1", udp6.port)
        c.send(head, b"outside")
        assert c.recv() == (head, b"outside")


def test_a_bad_deny_list_is_a_command_line_error(start_server, config_file, free_port):
    cfg = config_file({"server_port": free_port(), "password": PASSWORD})
    for bad in ("10.0.0.0/33", "10.0.0.0/8,", "example.com"):
        server = start_server(["-c", cfg, "-deny", bad])
        assert server.wait_exit() == 2
        assert server.lines("stderr")[0].startswith(f'invalid value "{bad}" for flag -deny: ')
        assert any(l.startswith("  -deny string") for l in server.lines("stderr"))
