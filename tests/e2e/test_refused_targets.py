"""Targets the relay refuses: the server's own control endpoints (a client
must not reach the manager through the relay), multicast and broadcast
addresses, and the operator's -deny ranges, for streams and datagrams,
checked on the resolved address.

The tests send targets the server must refuse, and one that must reach the
manager if the refusal failed: the module runs only in the private network
namespace."""

import ipaddress
import json
import re
import socket
import subprocess

import pytest

import harness
import netns
import ostrel_client as oc
from manage import eventually, refused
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


MC_LINK = "ostrel-mc0"
MC_PEER = "ostrel-mc1"
MC_NET = "10.79.0.1/24"
MC_BROADCAST = "10.79.0.255"
MULTICAST = "a multicast address"
BROADCAST = "a broadcast address"


def _ip(*argv):
    r = subprocess.run(["ip", *argv], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, f"ip {' '.join(argv)}: {r.stderr.strip()}"
    return r.stdout


def _reaches_a_wildcard_socket(group):
    """Whether a datagram sent to the group from a dual-stack socket (as the
    server's outbound ones are) arrives at a socket on the wildcard address
    of the group's family."""
    v4 = ipaddress.IPv6Address(group).ipv4_mapped is not None
    with socket.socket(socket.AF_INET if v4 else socket.AF_INET6, socket.SOCK_DGRAM) as rx, \
            socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as tx:
        rx.bind(("0.0.0.0" if v4 else "::", 0))
        rx.settimeout(0.2)
        tx.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        tx.bind(("::", 0))
        try:
            tx.sendto(b"probe", (group, rx.getsockname()[1]))
            return rx.recv(16) == b"probe"
        except OSError:
            return False


@pytest.fixture
def multicast_link():
    """A veth pair up in the test's namespace (only in the private one that
    scripts/e2e makes), so that the host has joined the usual groups on it
    (ff01::1, ff02::1, a solicited-node group, 224.0.0.1), with a route for
    IPv4 groups and the address 10.79.0.1/24 with its broadcast. Gives the
    groups; the link goes when the test ends."""
    netns.skip_unless_possible()
    _ip("link", "add", MC_LINK, "type", "veth", "peer", "name", MC_PEER)
    try:
        _ip("addr", "add", MC_NET, "brd", "+", "dev", MC_LINK)
        _ip("link", "set", MC_PEER, "up")
        _ip("link", "set", MC_LINK, "up")
        _ip("route", "add", "224.0.0.0/4", "dev", MC_LINK)

        def link_local():
            for a in json.loads(_ip("-j", "-6", "addr", "show", "dev", MC_LINK))[0].get("addr_info", []):
                if a.get("scope") == "link" and "tentative" not in a:
                    return a["local"]
            return None
        assert eventually(lambda: link_local() is not None, timeout=10), _ip("addr", "show", "dev", MC_LINK)
        low = ipaddress.IPv6Address(link_local()).packed[-3:]
        solicited = str(ipaddress.IPv6Address(bytes.fromhex("ff02") + bytes(9) + b"\x01\xff" + low))
        groups = ["ff02::1", "ff01::1", solicited, "::ffff:224.0.0.1"]
        # The hole this guards against is open here: a wildcard socket
        # receives what is sent to each group.
        for g in groups:
            assert eventually(lambda: _reaches_a_wildcard_socket(g), timeout=10), g
        yield groups
    finally:
        subprocess.run(["ip", "link", "del", MC_LINK], capture_output=True, timeout=10)


@pytest.mark.parametrize("bind", ["", "0.0.0.0"])
def test_multicast_and_broadcast_never_reach_the_manager(relay, free_port, multicast_link, bind):
    """A manager on every local address (an empty host, or 0.0.0.0) receives
    what is sent to the host's groups: neither a datagram nor a stream is
    sent to a group or a broadcast address, without any -deny."""
    manager = free_port()
    taken = free_port()
    server, port = relay(flags=["-manager-address", f"{bind}:{manager}"])
    server.wait_for_line(rf"manager listening udp addr {re.escape(bind)}:{manager} \.\.\.$")
    add = f'add: {{"server_port":{taken},"password":"mine"}}'.encode()
    cases = [(g, MULTICAST) for g in multicast_link] + [
        ("224.0.0.1", MULTICAST), ("239.1.2.3", MULTICAST),
        (MC_BROADCAST, BROADCAST), ("255.255.255.255", BROADCAST), ("::ffff:255.255.255.255", BROADCAST)]
    for host, why in cases:
        a = ipaddress.ip_address(host)
        shown = str(a.ipv4_mapped) if a.version == 6 and a.ipv4_mapped else str(a)
        addr = f"[{shown}]:{manager}" if ":" in shown else f"{shown}:{manager}"
        head = oc.header_ipv6(host, manager) if a.version == 6 else oc.header_ipv4(host, manager)
        datagram_refused(server, port, head, addr, why, payload=add)
        stream_refused(server, port, head, addr, why)
    with oc.DatagramClient(port, METHOD, PASSWORD, timeout=1) as c:
        c.send(oc.header_ipv6("ff02::1", manager), b"ping")
        with pytest.raises(OSError):
            c.recv_raw()  # no pong came back through the relay
    assert not any(f"port {taken}" in l for l in server.lines())
    assert not any("error connecting to:" in l for l in server.lines())
    assert refused(taken)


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
