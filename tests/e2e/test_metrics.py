"""The server's own /metrics (-metrics-address) after traffic of known size and
kind, read with the Prometheus client library's parser and checked with
promtool; a real Prometheus scraping the server and ostrel-ctl export, asked
the README's queries."""

import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import harness
import ostrel_client as oc
from manage import ManagerPeer, ctl_bin, eventually
from targets import EchoTarget, UdpEchoTarget, free_port as closed_port

parser = pytest.importorskip("prometheus_client.parser",
                             reason="python3-prometheus-client is missing (scripts/install-deps)")

METHOD = "aes-256-cfb"
PASSWORD = "metrics-pw"


def fetch(port, path="/metrics"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return r.read().decode()


def samples(text):
    """{(sample name, sorted label tuple): value}, through the client library's parser."""
    out = {}
    for family in parser.text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def promtool_check(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), text


def start_metrics_server(start_server, config_file, free_port, extra=()):
    """A server with -u, a 1 s read time-out, a manager and metrics on an
    address the kernel picks; returns (server, port, metrics port, manager port)."""
    port, mport = free_port(), free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD, "method": METHOD})
    server = start_server(["-c", cfg, "-u", "-t", "1", "-manager-address", f"127.0.0.1:{mport}",
                           "-metrics-address", "127.0.0.1:0", *extra])
    m = server.wait_for_line(r"metrics listening tcp addr 127\.0\.0\.1:(\d+) \.\.\.$")
    server.wait_for_line(r"manager listening udp addr")
    return server, port, int(m.group(1)), mport


@harness.needs_netns  # invalid headers, and a name that is looked up
def test_scrape_after_known_traffic(start_server, config_file, free_port, targets):
    server, port, metrics, mport = start_metrics_server(start_server, config_file, free_port)
    p = str(port)
    echo = targets(EchoTarget)
    udp_echo = UdpEchoTarget()
    try:
        # One relayed stream: 1000 bytes up, echoed: 1000 down.
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x" * 600)
            c.send(b"y" * 400)
            assert c.recv_exact(1000) == b"x" * 600 + b"y" * 400
            active = samples(fetch(metrics))[("ostrel_connections_active", (("port", p),))]
            assert active == 1
        # Each handshake failure once: an invalid type byte under the right
        # key; nothing until the 1 s time-out; a client gone mid-header.
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port, type_byte=0x05))
            c.wait_closed()
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.wait_closed()
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port)[:3])
        server.wait_for_line(rf"error getting request \S+ 127\.0\.0\.1:{port} unexpected EOF$")
        # Dial failures: a port nobody listens on, a name that does not resolve.
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", closed_port()))
            c.wait_closed()
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_domain(b"no-such-host.invalid", 80))
            c.wait_closed()
        # A datagram there and back (one association), and one with an invalid header.
        with oc.DatagramClient(port, METHOD, PASSWORD) as d:
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port), b"d" * 123)
            assert d.recv()[1] == b"d" * 123
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port, type_byte=0x05), b"lost")

            want = {
                ("ostrel_build_info", (("version", "1.2.2"),)): 1,
                ("ostrel_relayed_bytes_total", (("direction", "up"), ("port", p), ("proto", "tcp"))): 1000,
                ("ostrel_relayed_bytes_total", (("direction", "down"), ("port", p), ("proto", "tcp"))): 1000,
                ("ostrel_relayed_bytes_total", (("direction", "up"), ("port", p), ("proto", "udp"))): 123,
                ("ostrel_relayed_bytes_total", (("direction", "down"), ("port", p), ("proto", "udp"))): 123,
                ("ostrel_connections_total", (("port", p),)): 6,
                ("ostrel_connections_active", (("port", p),)): 0,
                ("ostrel_handshake_failures_total", (("port", p), ("reason", "header"))): 1,
                ("ostrel_handshake_failures_total", (("port", p), ("reason", "timeout"))): 1,
                ("ostrel_handshake_failures_total", (("port", p), ("reason", "closed"))): 1,
                ("ostrel_dial_failures_total", (("port", p), ("reason", "lookup"))): 1,
                ("ostrel_dial_failures_total", (("port", p), ("reason", "connect"))): 1,
                ("ostrel_ports_open", (("proto", "tcp"),)): 1,
                ("ostrel_ports_open", (("proto", "udp"),)): 1,
                ("ostrel_udp_associations", ()): 1,
                ("ostrel_udp_dropped_datagrams_total", (("reason", "header"),)): 1,
                ("ostrel_udp_dropped_datagrams_total", (("reason", "lookup"),)): 0,
            }

            def matches():
                got = samples(fetch(metrics))
                return all(got.get(k) == v for k, v in want.items())
            assert eventually(matches, timeout=10), {k: samples(fetch(metrics)).get(k) for k in want}

        text = fetch(metrics)
        got = samples(text)
        for name in ("process_open_fds", "process_max_fds", "process_resident_memory_bytes",
                     "process_start_time_seconds"):
            assert got[(name, ())] > 0, name
        assert abs(got[("process_start_time_seconds", ())] - time.time()) < 120
        # The scrape's own connection was open while it counted.
        assert abs(got[("process_open_fds", ())] - len(os.listdir(f"/proc/{server.pid}/fd"))) <= 2
        promtool_check(text)

        # A removed port's series go away with it.
        with ManagerPeer(mport) as peer:
            assert peer.ask(f'remove: {{"server_port": {port}}}') == b"ok"
        server.wait_for_line(rf"closing port {port}$")

        def gone():
            got = samples(fetch(metrics))
            return (not [k for k in got if ("port", p) in k[1]]
                    and got[("ostrel_ports_open", (("proto", "tcp"),))] == 0
                    and got[("ostrel_ports_open", (("proto", "udp"),))] == 0)
        assert eventually(gone, timeout=10), fetch(metrics)
    finally:
        udp_echo.stop()


def test_metrics_address_problems(start_server, config_file, free_port):
    """Off by default; an address that is taken or malformed ends start-up with status 1."""
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    plain = start_server(["-c", cfg])
    plain.wait_for_line(rf"server listening port {port}")
    assert not any("metrics" in line for line in plain.lines())
    plain.stop()

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        for address, why in ((f"127.0.0.1:{busy}", rf"listen tcp 127\.0\.0\.1:{busy}: .+"),
                             ("nohost", r"listen tcp nohost: address nohost: missing port in address"),
                             ("[::1]:0", r"listen tcp \[::1\]:0: the HTTP server has no IPv6 support; "
                                         r"give an IPv4 address")):
            s = start_server(["-c", cfg, "-metrics-address", address])
            assert s.wait_exit(10) == 1, s.output()
            assert s.lines("stderr")[0].startswith("Error listening metrics: "), s.output()
            assert re.fullmatch(r"Error listening metrics: " + why, s.lines("stderr")[0]), \
                s.output()
            assert not any("server listening port" in line for line in s.lines())
