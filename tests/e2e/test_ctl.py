"""ostrel-ctl, the operator's tool: against the real server for add and
remove, against a scripted manager on loopback for reports and failures
(so that no test here waits for the server's 10 s cycle)."""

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
        r = run_ctl("-a", m.address, "export", "--listen", f"127.0.0.1:{taken.getsockname()[1]}")
    assert r.returncode == 1
    assert r.stderr.startswith("ostrel-ctl: export: cannot serve on 127.0.0.1:")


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
    (["add", "8388"], "usage: add PORT PASSWORD"),
    (["add", "70000", "pw"], 'add: PORT must be a number from 1 to 65535, not "70000"'),
    (["-t", "-1", "stats"], '-t: "-1" is not a number of seconds above 0 (at most 3600)'),
    (["-a", "nonsense", "stats"], None),
])
def test_bad_command_lines(args, message):
    r = run_ctl(*args)
    if message is None:  # a usable command line with an address that is not host:port
        assert r.returncode == 1
        assert r.stderr == 'ostrel-ctl: "nonsense" is not host:port\n'
        return
    assert r.returncode == 2
    assert r.stderr.startswith(f"ostrel-ctl: {message}\nusage: ")
