"""ostrel-ctl, the operator's tool: against the real server for add and
remove, against a scripted manager on loopback for reports and failures
(so that no test here waits for the server's 10 s cycle)."""

import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from manage import eventually, ctl_bin, refused, scrape, serves
from targets import EchoTarget


def run_ctl(*args, timeout=20, input=None):
    return subprocess.run([ctl_bin(), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, input=input)


class FakeManager:
    """A manager on 127.0.0.1 that answers by a script: script(datagram) ->
    list of datagrams to send back. Records everything it received."""

    def __init__(self, script, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.received = []
        self.cond = threading.Condition()
        self.script = script
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            with self.cond:
                self.received.append(data)
                self.cond.notify_all()
            for reply in self.script(data):
                if isinstance(reply, float):
                    time.sleep(reply)
                    continue
                self.sock.sendto(reply, peer)

    def wait_received(self, data, timeout=5):
        with self.cond:
            return self.cond.wait_for(lambda: data in self.received, timeout)

    def close(self):
        self.sock.close()


@pytest.fixture
def fake():
    made = []

    def make(script, host="127.0.0.1"):
        m = FakeManager(script, host)
        made.append(m)
        return m
    yield make
    for m in made:
        m.close()


@pytest.fixture
def server_with_manager(start_server, config_file, free_port):
    mport = free_port()
    cfg = config_file({"server_port": free_port(), "password": "pw"})
    server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
    server.wait_for_line(r"manager listening udp addr")
    return server, f"127.0.0.1:{mport}"


def test_add_and_remove_against_the_server(server_with_manager, free_port):
    server, address = server_with_manager
    echo = EchoTarget()
    port = free_port()
    try:
        r = run_ctl("-a", address, "add", port, "ctl-pw")
        assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        assert serves(port, "ctl-pw", echo.port)
        # The password from standard input, kept out of the process list.
        r = run_ctl("-a", address, "add", port, "-", input="stdin-pw\n")
        assert (r.returncode, r.stdout) == (0, "ok\n")
        server.wait_for_line(rf"closing port {port} to update password$")
        # A name: its IPv4 address first, where the manager listens.
        r = run_ctl("-a", address.replace("127.0.0.1", "localhost"), "remove", port)
        assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")
        server.wait_for_line(rf"closing port {port}$")
        assert eventually(lambda: refused(port))
    finally:
        echo.stop()


def test_stats_prints_one_report_and_unsubscribes(fake):
    report = b'stat: {"10000":3145728,"8388":12}'
    m = fake(lambda d: [b"pong", 0.2, report] if d == b"ping" else [b"pong"])
    r = run_ctl("-a", m.address, "stats")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("PORT     BYTES    HUMAN\n"
                        "10000  3145728  3.0 MiB\n"
                        "8388        12     12 B\n")
    assert m.wait_received(b"ping-stop")


def test_export_serves_each_managers_totals(fake, free_port):
    """Two managers: one reports three times (the second report without port
    9000, the third after a re-key of 8388), the other never does and is down."""
    reports = [b'stat: {"8388":1000,"9000":5}', 0.3, b'stat: {"8388":4096}', 0.3, b'stat: {"8388":10}']
    live = fake(lambda d: [b"pong", *reports] if d == b"ping" else [b"pong"])
    dead = fake(lambda d: [])
    listen = free_port()
    proc = subprocess.Popen([ctl_bin(), "-a", live.address, "-a", dead.address, "export",
                             "--listen", f"127.0.0.1:{listen}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    name = "ostrel_manager_port_bytes_total"
    bytes_of = lambda s, port: s.get((name, (("manager", live.address), ("port", port))))
    try:
        # 4096, then 10 more after the re-key: the counter never goes down.
        assert eventually(lambda: (s := scrape(listen)) is not None and bytes_of(s, "8388") == 4106)
        samples = scrape(listen)
        assert bytes_of(samples, "9000") is None  # closed since: its series is gone
        assert [k for k in samples if k[0] == name] == [(name, (("manager", live.address), ("port", "8388")))]
        assert not [k for k in samples if any(label == "instance" for label, _ in k[1])]
        up = lambda who: samples[("ostrel_manager_up", (("manager", who),))]
        assert (up(live.address), up(dead.address)) == (1, 0)
        stamp = lambda who: samples[("ostrel_manager_last_report_timestamp_seconds", (("manager", who),))]
        assert abs(stamp(live.address) - time.time()) < 60
        assert stamp(dead.address) == 0
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert live.wait_received(b"ping-stop") and dead.wait_received(b"ping-stop")
    assert proc.stderr.read() == ""


def test_export_listen_address_taken(fake):
    m = fake(lambda d: [b"pong"])
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = run_ctl("-a", m.address, "export", "--listen", f"127.0.0.1:{port}")
    assert r.returncode == 1
    assert r.stderr == f"ostrel-ctl: export: cannot listen on 127.0.0.1:{port}: Address already in use\n"


def test_watch_prints_rates_until_interrupted(fake):
    reports = [b'stat: {"8388":1000}', 1.0, b'stat: {"8388":3000,"9000":5}']
    m = fake(lambda d: [b"pong", *reports] if d == b"ping" else [b"pong"])
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "watch"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while not any(line.startswith("9000") for line in lines):
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            lines.append(line)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    text = "".join(lines)
    assert text.count(m.address) == 2  # one block per report
    first, second = text.split("\n\n")[:2]
    assert first.splitlines()[1:] == ["PORT  BYTES   HUMAN", "8388   1000  1000 B"]  # no rate yet
    rows = second.splitlines()[1:]
    assert rows[0].split()[:4] == ["PORT", "BYTES", "HUMAN", "RATE"]
    rate = re.fullmatch(r"8388\s+3000\s+2\.9 KiB\s+(\d+(?:\.\d)?) (B|KiB)/s", rows[1])
    assert rate, rows
    per_second = float(rate.group(1)) * (1024 if rate.group(2) == "KiB" else 1)
    assert 500 < per_second < 4000  # 2000 bytes in about a second
    assert re.fullmatch(r"9000\s+5\s+5 B\s+new", rows[2])
    assert m.wait_received(b"ping-stop")


def test_a_fleet_of_managers(fake):
    def manager(report):
        return lambda d: ([b"pong", report] if d == b"ping" else
                          [b"ok"] if d.startswith(b"add:") else [b"pong"])
    a = fake(manager(b'stat: {"8388":1}'))
    b = fake(manager(b'stat: {"8388":2048,"9000":5}'), host="::1")
    silent = fake(lambda d: [])
    r = run_ctl("-a", a.address, "-a", b.address, "-a", silent.address, "-t", "0.3", "stats")
    assert r.returncode == 1  # one of them did not answer
    assert r.stdout == (f"{a.address}\nPORT  BYTES  HUMAN\n8388      1    1 B\n"
                        f"{b.address}\nPORT  BYTES    HUMAN\n8388   2048  2.0 KiB\n9000      5      5 B\n"
                        "total\nPORT  BYTES    HUMAN\n8388   2049  2.0 KiB\n9000      5      5 B\n")
    assert r.stderr == (f"ostrel-ctl: {silent.address}: no pong from the manager at "
                        f"{silent.address} within 0.3 s\n")
    r = run_ctl("-a", a.address, "-a", b.address, "add", 8388, "pw")
    assert (r.returncode, r.stdout) == (0, f"{a.address}: ok\n{b.address}: ok\n")


def test_refused_request(fake):
    m = fake(lambda d: [b"err"])
    r = run_ctl("-a", m.address, "add", 8388, "pw")
    assert r.returncode == 1
    assert r.stderr == f"ostrel-ctl: the manager at {m.address} refused the request (err)\n"


@pytest.mark.parametrize("command", [["add", 8388, "pw"], ["remove", 8388], ["stats"], ["watch"]])
def test_silent_manager_times_out(fake, command):
    m = fake(lambda d: [])
    r = run_ctl("-a", m.address, "-t", "0.3", *command)
    assert r.returncode == 1
    what = "pong" if command[0] in ("stats", "watch") else "reply"
    assert r.stderr == f"ostrel-ctl: no {what} from the manager at {m.address} within 0.3 s\n"


def test_nothing_listening(free_port):
    port = free_port()
    r = run_ctl("-a", f"127.0.0.1:{port}", "remove", 8388)
    assert r.returncode == 1
    assert r.stderr == f"ostrel-ctl: nothing listens at 127.0.0.1:{port} (connection refused)\n"


@pytest.mark.parametrize("args, message", [
    ([], "no command given"),
    (["add", "8388"], "add: too few arguments (usage: add PORT PASSWORD)"),
    (["add", "70000", "pw"], 'add: PORT must be a number from 1 to 65535, not "70000"'),
    (["-t", "-1", "stats"], '-t: "-1" is not a number of seconds above 0 (at most 3600)'),
    (["-a", "nonsense", "stats"], '-a: "nonsense" is not host:port'),
    (["stats", "-a", "127.0.0.1:99999"], '-a: "127.0.0.1:99999": the port must be a number from 1 to 65535'),
    (["stats", "--frob"], "unknown option --frob"),
    (["frobnicate"], 'unknown command "frobnicate"'),
])
def test_bad_command_lines(args, message):
    """A usage error: one line, what is wrong and where the usage is, status 2."""
    r = run_ctl(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"ostrel-ctl: {message}; see 'ostrel-ctl --help'\n"


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["-help"], ["stats", "--help"]])
def test_help_goes_to_standard_output(args):
    r = run_ctl(*args)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("usage: ostrel-ctl [options] COMMAND\n")
    assert "--listen ADDR" in r.stdout


def test_version(server_bin):
    r = run_ctl("--version")
    assert (r.returncode, r.stderr) == (0, "")
    server = subprocess.run([server_bin, "-version"], capture_output=True, text=True, timeout=10)
    assert r.stdout == server.stdout.replace("ostrel version", "ostrel-ctl version")


@pytest.mark.parametrize("form", [
    ["-a", "{a}", "-t", "1", "add", "8388", "pw"],
    ["add", "8388", "pw", "-a", "{a}", "-t", "1"],
    ["-a={a}", "add", "-t=1", "8388", "pw"],
    ["--a", "{a}", "add", "8388", "--t", "1", "pw"],
])
def test_options_before_or_after_the_command(fake, form):
    m = fake(lambda d: [b"ok"])
    r = run_ctl(*[f.format(a=m.address) for f in form])
    assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")
    assert m.wait_received(b'add: {"password":"pw","server_port":8388}')


def test_timeout_bounds_the_whole_wait(fake):
    """-t bounds each wait once: against a silent manager, stats gives up
    after -t (the unsubscribe waits for nothing)."""
    m = fake(lambda d: [])
    start = time.monotonic()
    r = run_ctl("-a", m.address, "-t", "1", "stats")
    took = time.monotonic() - start
    assert r.returncode == 1
    assert took < 1.8, took  # two waits of -t would take 2 s
    assert m.wait_received(b"ping-stop")


def test_stats_fails_when_the_manager_goes_away_after_its_pong(fake):
    """The manager answers the ping, then is gone: no report comes (11 s with -t 1)."""
    m = fake(lambda d: [b"pong"] if d == b"ping" else [])
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "-t", "1", "stats"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert m.wait_received(b"ping")
    time.sleep(0.3)  # the pong is out
    m.close()
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert err == f"ostrel-ctl: no report from the manager at {m.address} within 11 s\n"


def test_json_output(fake, free_port):
    ok = fake(lambda d: [b"ok"] if d.startswith(b"add:") else
              [b"pong", b'stat: {"8388":5,"9000":1}'] if d == b"ping" else [])
    refusing = fake(lambda d: [b"err"] if d.startswith(b"add:") else
                    [b"pong", b'stat: {"8388":7}'] if d == b"ping" else [])
    gone = f"127.0.0.1:{free_port()}"
    r = run_ctl("-o", "json", "-a", ok.address, "-a", refusing.address, "-a", gone, "add", 8388, "pw")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"ok": False, "managers": [
        {"manager": ok.address, "reply": "ok"},
        {"manager": refusing.address, "reply": "err",
         "error": f"the manager at {refusing.address} refused the request (err)"},
        {"manager": gone, "error": f"nothing listens at {gone} (connection refused)"}]}
    r = run_ctl("-a", ok.address, "-a", refusing.address, "stats", "-o", "json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"ok": True, "managers": [
        {"manager": ok.address, "ports": {"8388": 5, "9000": 1}},
        {"manager": refusing.address, "ports": {"8388": 7}}],
        "total": {"8388": 12, "9000": 1}}


def test_a_report_in_several_datagrams_is_merged(fake, free_port):
    """The server splits a report that does not fit one datagram; stats and
    export put the parts together again."""
    ports = {str(p): 1_000_000_000 + p for p in range(20000, 27000)}
    parts, part = [], {}
    for port, total in ports.items():
        trial = dict(part, **{port: total})
        if part and len(b"stat: " + json.dumps(trial, separators=(",", ":")).encode()) > 65507:
            parts.append(part)
            trial = {port: total}
        part = trial
    parts.append(part)
    datagrams = [b"stat: " + json.dumps(p, separators=(",", ":")).encode() for p in parts]
    assert len(datagrams) >= 2 and all(len(d) <= 65507 for d in datagrams)
    m = fake(lambda d: [b"pong", 0.1, *datagrams] if d == b"ping" else [])
    r = run_ctl("-a", m.address, "-o", "json", "stats")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["total"] == ports

    listen = free_port()
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "export", "--listen", str(listen)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        name = "ostrel_manager_port_bytes_total"
        counted = lambda: {dict(k[1])["port"] for k in (scrape(listen) or {}) if k[0] == name}
        assert eventually(lambda: counted() == set(ports), timeout=10)
    finally:
        proc.kill()
        proc.wait()


def test_hostile_port_names_are_escaped(fake):
    m = fake(lambda d: [b"pong", b'stat: {"\\u001b[2J\\nfake":1}'] if d == b"ping" else [])
    r = run_ctl("-a", m.address, "stats")
    assert r.returncode == 0, r.stderr
    assert "\x1b" not in r.stdout
    assert r.stdout.splitlines()[1].startswith("\\x1b[2J\\x0afake")


@pytest.mark.parametrize("form", ["127.0.0.1:{p}", ":{p}", "{p}"])
def test_export_listen_forms(fake, free_port, form):
    m = fake(lambda d: [b"pong"])
    port = free_port()
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "export", "--listen", form.format(p=port)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert eventually(lambda: scrape(port) is not None, timeout=10)
        # Only the exporter's own series: none of the HTTP library's (exposer_*).
        assert not [name for name, _ in scrape(port) if name.startswith("exposer_")]
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("form, reached_from", [
    ("[::1]:{p}", ["::1"]),
    ("[::]:{p}", ["::1", "127.0.0.1"]),
    (":{p}", ["::1", "127.0.0.1"]),
])
def test_export_listens_on_ipv6(fake, free_port, form, reached_from):
    """An IPv6 --listen address is served; [::] and :PORT take both families; no
    series of the HTTP library (exposer_*)."""
    m = fake(lambda d: [b"pong"])
    port = free_port()
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "export", "--listen", form.format(p=port)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for host in reached_from:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET

            def get():
                try:
                    with socket.socket(family) as c:
                        c.settimeout(5)
                        c.connect((host, port))
                        c.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                        reply = b""
                        while chunk := c.recv(65536):
                            reply += chunk
                        return reply.decode()
                except OSError:
                    return None
            assert eventually(lambda: get() is not None, timeout=10), host
            reply = get()
            assert reply.startswith("HTTP/1.1 200 OK\r\n"), reply
            assert f'ostrel_manager_up{{manager="{m.address}"}}' in reply
            assert "exposer_" not in reply
    finally:
        proc.kill()
        proc.wait()


def test_idle_connections_do_not_block_scrapes(fake, free_port):
    """50 connections that send nothing, or half a request, hold no thread
    that a scrape would wait for."""
    m = fake(lambda d: [b"pong"])
    port = free_port()
    proc = subprocess.Popen([ctl_bin(), "-a", m.address, "export", "--listen", f"127.0.0.1:{port}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    idle = []
    try:
        assert eventually(lambda: scrape(port) is not None, timeout=10)
        for i in range(50):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                c.sendall(b"GET /metrics HTTP/1.1\r\n")  # slow: never finishes its request
            idle.append(c)
        time.sleep(0.2)
        # Two threads with a 30 s request time-out would wait far longer; the
        # bound here is generous for a loaded machine.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n")
            s.settimeout(5)
            assert s.recv(12).startswith(b"HTTP/1.")
    finally:
        for c in idle:
            c.close()
        proc.kill()
        proc.wait()
