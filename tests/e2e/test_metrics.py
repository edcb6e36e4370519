"""The server's own /metrics (-metrics-address) after traffic of known size and
kind, read with the Prometheus client library's parser and checked with
promtool; a real Prometheus scraping the server and ostrel-ctl export, asked
the README's queries."""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.parse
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
        # A datagram there and back (one association), one with an invalid
        # header, and one shorter than the vector (twice).
        with oc.DatagramClient(port, METHOD, PASSWORD) as d:
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port), b"d" * 123)
            assert d.recv()[1] == b"d" * 123
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port, type_byte=0x05), b"lost")
            d.send_raw(b"\x01" * (d.iv_len - 1))
            d.send_raw(b"")

            want = {
                ("ostrel_build_info", (("version", harness.version()),)): 1,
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
                ("ostrel_udp_dropped_datagrams_total", (("reason", "too_short"),)): 2,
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
                             ("nohost", r"listen tcp nohost: address nohost: missing port in address")):
            s = start_server(["-c", cfg, "-metrics-address", address])
            assert s.wait_exit(10) == 1, s.output()
            assert s.lines("stderr")[0].startswith("Error listening metrics: "), s.output()
            assert re.fullmatch(r"Error listening metrics: " + why, s.lines("stderr")[0]), \
                s.output()
            assert not any("server listening port" in line for line in s.lines())



def fetch_from(host, port, path="/metrics"):
    url_host = f"[{host}]" if ":" in host else host
    with urllib.request.urlopen(f"http://{url_host}:{port}{path}", timeout=5) as r:
        return r.read().decode()


@pytest.mark.parametrize("listen, logged, reached_from", [
    ("[::1]:0", r"\[::1\]:(\d+)", ["::1"]),
    ("[::]:{port}", r"\[::\]:(\d+)", ["::1", "127.0.0.1"]),
    (":{port}", r"\[::\]:(\d+)", ["::1", "127.0.0.1"]),
])
def test_metrics_listen_on_ipv6(start_server, config_file, free_port, listen, logged, reached_from):
    """An IPv6 address is served, and every address ([::] or none) takes both families;
    the endpoint serves no series of its HTTP library (exposer_*)."""
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    s = start_server(["-c", cfg, "-metrics-address", listen.format(port=free_port())])
    m = s.wait_for_line(rf"metrics listening tcp addr {logged} \.\.\.$")
    s.wait_for_line(rf"server listening port {port}")
    for host in reached_from:
        text = fetch_from(host, int(m.group(1)))
        assert samples(text)[("ostrel_ports_open", (("proto", "tcp"),))] == 1
        assert "exposer_" not in text
        promtool_check(text) if shutil.which("promtool") else None


def test_idle_and_slow_connections_do_not_hold_up_a_scrape(start_server, config_file, free_port):
    """50 connections that send nothing, or their request one byte at a time, while
    a scrape comes in. The 5 s bound only guards against a hang (two threads with a
    10 s request time-out took 9.8 s here)."""
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD})
    s = start_server(["-c", cfg, "-metrics-address", "127.0.0.1:0"])
    mport = int(s.wait_for_line(r"metrics listening tcp addr 127\.0\.0\.1:(\d+) \.\.\.$").group(1))
    idle = [socket.create_connection(("127.0.0.1", mport), timeout=5) for _ in range(25)]
    slow = [socket.create_connection(("127.0.0.1", mport), timeout=5) for _ in range(25)]
    try:
        request = b"GET /metrics HTTP/1.1\r\nHost: slow\r\n\r\n"
        for i in range(10):  # a byte of each slow request, then the next
            for c in slow:
                c.sendall(request[i:i + 1])
            time.sleep(0.02)
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", mport), timeout=5) as c:
            c.sendall(b"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n")
            c.settimeout(5)
            assert c.recv(12).startswith(b"HTTP/1.")
        took = time.monotonic() - start
        assert took < 5, took
        print(f"scrape with 25 idle and 25 slow connections open: {took * 1000:.1f} ms")
    finally:
        for c in idle + slow:
            c.close()

README = harness.REPO / "README.md"


def readme_block(first_line):
    """The fenced block of the README whose first line is first_line (or, for a
    language such as "promql", whose fence names it), as text."""
    text = README.read_text()
    for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S):
        body = m.group(2)
        if m.group(1) == first_line or body.splitlines()[0] == first_line:
            return body
    pytest.fail(f"no block {first_line!r} in the README")


def api(port, path, **params):
    query = urllib.parse.urlencode(params)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/{path}?{query}", timeout=5) as r:
        body = json.loads(r.read())
    assert body["status"] == "success", body
    return body["data"]


def promtool(*args, cwd):
    r = subprocess.run(["promtool", *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


RULES = harness.REPO / "packaging" / "prometheus"


@harness.needs_netns  # invalid headers
def test_prometheus_scrapes_the_server_and_the_exporter(start_server, config_file, free_port, targets,
                                                          tmp_path):
    """The README's scrape configuration and queries, and the shipped alert rules, against a real
    Prometheus."""
    if not shutil.which("prometheus") or not shutil.which("promtool"):
        pytest.skip("Debian's prometheus (prometheus, promtool) is not installed: run scripts/install-deps")
    server, port, metrics, mport = start_metrics_server(start_server, config_file, free_port)
    p = str(port)
    export_port, web = free_port(), free_port()
    dead = f"127.0.0.1:{free_port()}"  # a manager that never answers
    live = f"127.0.0.1:{mport}"
    export = subprocess.Popen([ctl_bin(), "-a", live, "-a", dead, "export", "--listen",
                               f"127.0.0.1:{export_port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    shutil.copy(RULES / "ostrel-rules.yml", tmp_path / "ostrel-rules.yml")
    shutil.copy(RULES / "ostrel-rules.test.yml", tmp_path / "ostrel-rules.test.yml")
    config = (readme_block("# prometheus.yml")
              .replace("/usr/share/ostrel-server/prometheus/ostrel-rules.yml", "ostrel-rules.yml")
              .replace("127.0.0.1:9465", f"127.0.0.1:{metrics}")
              .replace("127.0.0.1:9464", f"127.0.0.1:{export_port}").replace("15s", "1s"))
    assert f"127.0.0.1:{metrics}" in config and f"127.0.0.1:{export_port}" in config and "1s" in config
    assert "- ostrel-rules.yml" in config
    (tmp_path / "prometheus.yml").write_text(config)
    promtool("check", "rules", "ostrel-rules.yml", cwd=tmp_path)
    promtool("check", "config", "prometheus.yml", cwd=tmp_path)
    promtool("test", "rules", "ostrel-rules.test.yml", cwd=tmp_path)
    queries = [q for q in readme_block("promql").splitlines() if q and not q.startswith("#")]
    assert len(queries) == 7

    prom = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{web}"], cwd=tmp_path,
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "w"))
    echo = targets(EchoTarget)
    udp_echo = UdpEchoTarget()
    try:
        def both_up():
            try:
                result = api(web, "query", query="up == 1")["result"]
            except (OSError, ValueError):
                return False
            return sorted(r["metric"]["job"] for r in result) == ["ostrel", "ostrel-ctl"]
        assert eventually(both_up, timeout=30), (tmp_path / "prometheus.log").read_text()[-3000:]
        promtool_check(fetch(export_port))

        # Traffic after the first scrapes, so that every rate has a start.
        with oc.Client(port, METHOD, PASSWORD) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"z" * 5000)
            assert c.recv_exact(5000) == b"z" * 5000
        for _ in range(25):
            with oc.Client(port, METHOD, PASSWORD) as c:
                c.send(oc.header_ipv4("127.0.0.1", echo.port, type_byte=0x05))
                c.wait_closed()
        with oc.DatagramClient(port, METHOD, PASSWORD) as d:
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port), b"u" * 50)
            assert d.recv()[1] == b"u" * 50

        def answers():
            """Every query has a result, and the ones this traffic moved show it."""
            got = {q: api(web, "query", query=q)["result"] for q in queries}
            if not all(got.values()):
                return False
            by = lambda q, **labels: [float(r["value"][1]) for r in got[q]
                                      if all(r["metric"].get(k) == v for k, v in labels.items())]
            rates_up = by(queries[0], port=p, direction="up")
            header = by(queries[2], port=p, reason="header")
            fleet = by(queries[5], port=p)
            down = [r["metric"].get("manager") for r in got[queries[6]]]
            return (rates_up and rates_up[0] > 0 and header and header[0] > 0 and fleet
                    and by(queries[4]) == [1.0] and down == [dead])
        assert eventually(answers, timeout=30), {q: api(web, "query", query=q)["result"] for q in queries}

        # The alerts: the dead manager's pending (for: 1m), the port's handshakes firing.
        def alerting():
            states = {(a["labels"]["alertname"], a["labels"].get("manager") or a["labels"].get("port")):
                      a["state"] for a in api(web, "alerts")["alerts"]}
            return (states.get(("OstrelManagerDown", dead)) in ("pending", "firing")
                    and states.get(("OstrelHandshakeFailuresJump", p)) == "firing"
                    and ("OstrelManagerDown", live) not in states)
        assert eventually(alerting, timeout=15), api(web, "alerts")
        rules = [r for g in api(web, "rules")["groups"] for r in g["rules"]]
        assert sorted((r["name"], r["health"]) for r in rules) == [
            ("OstrelHandshakeFailuresJump", "ok"), ("OstrelManagerDown", "ok"), ("OstrelPortNotOpen", "ok"),
            ("OstrelReloadFailed", "ok"), ("OstrelServerDown", "ok")]
    finally:
        udp_echo.stop()
        prom.terminate()
        export.terminate()
        for proc in (prom, export):
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
