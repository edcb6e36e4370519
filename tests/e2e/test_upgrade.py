"""The binary upgrade (SIGUSR2) and the stop's drain (SIGTERM), against the
real binary: a relayed stream open across the upgrade keeps flowing, new
connections are served all along, the old process exits 0 once its streams
end; a new binary that fails leaves the old one serving; the stop closes
idle connections at once and lets busy ones run to their end or to -drain."""

import json
import os
import re
import shutil
import signal
import socket
import threading
import time
import urllib.request
from pathlib import Path

import pytest

import harness
from manage import ManagerPeer, refused
import ostrel_client as oc
from targets import UdpEchoTarget

METHOD = "aes-256-cfb"


def relayed(port, echo, password="pw", payload=b"ping"):
    """A client whose stream through the port echoes payload once."""
    c = oc.Client(port, METHOD, password, timeout=5)
    c.send(oc.header_ipv4("127.0.0.1", echo.port) + payload)
    assert c.recv_exact(len(payload)) == payload
    return c


def serves(port, echo, password="pw"):
    try:
        relayed(port, echo, password).close()
        return True
    except OSError:
        return False


class Prober(threading.Thread):
    """Opens a new relayed connection after another until stopped; counts
    those served and those refused or broken."""

    def __init__(self, port, echo):
        super().__init__(daemon=True)
        self.port, self.echo = port, echo
        self.served = self.failed = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            if serves(self.port, self.echo):
                self.served += 1
            else:
                self.failed += 1

    def stop(self):
        self.halt.set()
        self.join(10)


class Streamer(threading.Thread):
    """One relayed stream that sends a numbered chunk every 20 ms and checks
    each echo byte for byte, until stopped (then it closes) or it breaks."""

    def __init__(self, port, echo, password="pw"):
        super().__init__(daemon=True)
        self.client = relayed(port, echo, password)
        self.rounds = 0
        self.error = None
        self.halt = threading.Event()

    def run(self):
        try:
            while not self.halt.is_set():
                chunk = f"chunk {self.rounds:08d} ".encode() * 64
                self.client.send(chunk)
                if self.client.recv_exact(len(chunk)) != chunk:
                    raise AssertionError(f"round {self.rounds}: bytes differ")
                self.rounds += 1
                time.sleep(0.02)
        except Exception as e:  # noqa: BLE001 - the test reports it
            self.error = e
        finally:
            self.client.close()

    def stop(self):
        self.halt.set()
        self.join(10)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    status = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    return status != "Z"


@pytest.fixture
def successors():
    """Pids of the new processes an upgrade started: stopped at the end."""
    pids = []
    yield pids
    for pid in pids:
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)


def upgrade(server, successors):
    start = server.mark()
    server.signal(signal.SIGUSR2)
    m = server.wait_for_line(r"upgrade: new process (\d+) is ready", start=start)
    successors.append(int(m[1]))
    return int(m[1])


def test_upgrade_keeps_streams_and_serves_new_connections(start_server, config_file, echo, free_port,
                                                          successors):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-u"])
    server.wait_signal_wait()
    streamer = Streamer(port, echo)
    streamer.start()
    prober = Prober(port, echo)
    prober.start()
    while prober.served < 5:
        time.sleep(0.01)
    child = upgrade(server, successors)
    # The old process drains: its stream keeps flowing, new clients go to
    # the new process without one refused.
    server.wait_for_line(r"drain: 1 streams and 0 associations open")
    before = streamer.rounds
    while streamer.rounds < before + 10 and streamer.error is None:
        time.sleep(0.02)
    served_before = prober.served
    while prober.served < served_before + 20:
        time.sleep(0.01)
    assert server.alive()
    prober.stop()
    streamer.stop()
    assert streamer.error is None, streamer.error
    assert prober.failed == 0
    assert server.wait_exit() == 0
    out = server.stdout.text()
    assert re.search(rf"upgrade: port {port} takes over \d+ inherited listeners?", out), out
    assert re.search(rf"upgrade: udp port {port} takes over \d+ inherited sockets?", out), out
    assert f"upgrade: handed over to process {child}; every connection ended, exiting" in out
    assert server.lines("stderr") == []
    # The new process serves on, its port's socket the one handed over.
    assert serves(port, echo)
    assert pid_alive(child)


def test_upgrade_carries_the_traffic_totals(start_server, config_file, echo, free_port, successors):
    """Waits for one report cycle of the new process (up to 10 s)."""
    port, mport = free_port(), free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
    server.wait_signal_wait()
    c = relayed(port, echo, payload=b"x" * 1000)
    upgrade(server, successors)
    c.send(b"y" * 500)
    assert c.recv_exact(500) == b"y" * 500
    c.close()
    assert server.wait_exit() == 0
    # The old process's bytes (payloads, both ways; the header is not
    # counted) reach the new process's total, which its manager reports.
    with ManagerPeer(mport) as peer:
        assert peer.ask("ping") == b"pong"
        report = peer.recv(timeout=12)
    assert report == ("stat: " + json.dumps({str(port): 2 * 1500}, separators=(",", ":"))).encode()


def add_port(peer, port, password):
    assert peer.ask("add:" + json.dumps({"server_port": port, "password": password})) == b"ok"


def info(peer):
    answer = peer.ask("info")
    assert answer is not None and answer.startswith(b"info: "), answer
    return json.loads(answer[len(b"info: "):])


def test_upgrade_serves_the_live_port_table(start_server, config_file, echo, free_port, successors):
    """The manager's add and remove hold across the upgrade: the new process
    serves the port added (on the socket handed over, an open stream of it
    running on in the old process) and not the one removed, whatever the
    file says. A password no line may show."""
    kept, added, removed, mport = free_port(), free_port(), free_port(), free_port()
    secret = "s3cr\u00e9t with spaces"
    cfg = config_file({"port_password": {str(kept): "pw", str(removed): "pw"}})
    server = start_server(["-c", cfg, "-u", "-manager-address", f"127.0.0.1:{mport}"])
    server.wait_signal_wait()
    with ManagerPeer(mport) as peer:
        add_port(peer, added, secret)
        assert peer.ask("remove:" + json.dumps({"server_port": removed})) == b"ok"
    streamer = Streamer(added, echo, secret)
    streamer.start()
    child = upgrade(server, successors)
    server.wait_for_line(r"drain: 1 streams and 0 associations open")
    rounds = streamer.rounds
    while streamer.rounds < rounds + 10 and streamer.error is None:
        time.sleep(0.02)
    assert serves(added, echo, secret), server.output()
    assert serves(kept, echo), server.output()
    assert refused(removed), server.output()
    streamer.stop()
    assert streamer.error is None, streamer.error
    assert server.wait_exit() == 0
    out = server.stdout.text()
    for port in (kept, added):
        assert re.search(rf"upgrade: port {port} takes over \d+ inherited listeners?", out), out
        assert re.search(rf"upgrade: udp port {port} takes over \d+ inherited sockets?", out), out
    assert f"upgrade: handed over to process {child}" in out
    assert secret not in out and secret not in server.stderr.text()
    assert pid_alive(child)
    # Nothing of the table reached the new process's command line or environment.
    for name in ("cmdline", "environ"):
        assert secret.encode() not in Path(f"/proc/{child}/{name}").read_bytes()
    # A reload compares the file with the table the old process had read,
    # as the old process would have: the port the manager added stays, the
    # one it removed opens again since the file names it.
    start = server.mark()
    os.kill(child, signal.SIGHUP)
    server.wait_for_line(r"password updated", start=start)
    assert serves(added, echo, secret)
    assert serves(removed, echo)


class Scraper(threading.Thread):
    """Scrapes the metrics endpoint on a new connection after another until
    stopped; counts the answers and the failures (a refused connect)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answered = 0
        self.failures = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as r:
                    r.read()
                self.answered += 1
            except OSError as e:
                self.failures.append(repr(e))

    def stop(self):
        self.halt.set()
        self.join(10)


@pytest.mark.parametrize("before", ["nothing", "a failed upgrade"])
def test_upgrade_hands_over_the_metrics_endpoint(config_file, free_port, tmp_path, server_bin, successors,
                                                 before):
    """Scrapes on new connections all along: none is refused, also when a
    failed upgrade came first (which used to bind the endpoint afresh)."""
    port, metrics = free_port(), free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    binary = tmp_path / "ostrel-server"
    shutil.copy(server_bin, binary)
    server = harness.Server(["-c", cfg, "-metrics-address", f"127.0.0.1:{metrics}"], binary=str(binary))
    scraper = Scraper(metrics)
    try:
        server.wait_signal_wait()
        scraper.start()
        while scraper.answered < 5 and not scraper.failures:
            time.sleep(0.01)
        if before == "a failed upgrade":
            fake = tmp_path / "fake"
            fake.write_text("#!/bin/sh\nexit 1\n")
            fake.chmod(0o755)
            os.replace(fake, binary)
            start = server.mark()
            server.signal(signal.SIGUSR2)
            server.wait_for_line(r"upgrade: failed: new process \d+ ended before it was ready", start=start)
            server.wait_signal_wait()
            shutil.copy(server_bin, tmp_path / "real")
            os.replace(tmp_path / "real", binary)
            answered = scraper.answered
            while scraper.answered < answered + 5 and len(scraper.failures) < 5:
                time.sleep(0.01)
        upgrade(server, successors)
        assert server.wait_exit() == 0
        answered = scraper.answered
        while scraper.answered < answered + 20 and len(scraper.failures) < 5:
            time.sleep(0.01)
    finally:
        scraper.stop()
        server.stop()
    assert scraper.failures == []
    assert "upgrade: metrics endpoint takes over its inherited listener" in server.stdout.text()


def test_upgrade_keeps_the_managers_subscribers(start_server, config_file, free_port, successors):
    """Waits for one report cycle of the new process (up to 10 s)."""
    port, mport = free_port(), free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
    server.wait_signal_wait()
    with ManagerPeer(mport) as peer, ManagerPeer(mport) as asker:
        started = info(asker)["started"]
        assert peer.ask("ping") == b"pong"
        upgrade(server, successors)
        assert server.wait_exit() == 0
        # Only the new process is left to send it, and this peer never
        # pinged it.
        report = peer.recv(timeout=12)
        assert report is not None and report.startswith(b"stat: "), report
        assert info(asker)["started"] > started
    assert "upgrade: the manager takes over 1 subscriber" in server.stdout.text()


@pytest.mark.parametrize("breakage", ["binary exits 1", "configuration broken"])
def test_failed_upgrade_leaves_the_old_server_serving(start_server, config_file, echo, free_port, tmp_path,
                                                      server_bin, breakage, successors):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    binary = tmp_path / "ostrel-server"
    shutil.copy(server_bin, binary)
    server = harness.Server(["-c", cfg], binary=str(binary))
    try:
        server.wait_signal_wait()
        if breakage == "binary exits 1":
            fake = tmp_path / "fake"
            fake.write_text("#!/bin/sh\nexit 1\n")
            fake.chmod(0o755)
            os.replace(fake, binary)
        else:
            Path(cfg).write_text('{"port_password": ')
        streamer = Streamer(port, echo)
        streamer.start()
        start = server.mark()
        server.signal(signal.SIGUSR2)
        server.wait_for_line(r"upgrade: failed: new process \d+ ended before it was ready; "
                             r"this process goes on serving", start=start, stream="stdout")
        rounds = streamer.rounds
        while streamer.rounds < rounds + 5 and streamer.error is None:
            time.sleep(0.02)
        streamer.stop()
        assert streamer.error is None, streamer.error
        assert serves(port, echo)
        server.wait_signal_wait()
        assert server.alive()
    finally:
        server.stop()


def test_stop_closes_idle_connections_at_once(start_server, config_file, echo, free_port):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-drain", "60"])
    server.wait_signal_wait()
    idle = relayed(port, echo)
    time.sleep(1.2)  # idle: nothing relayed for a second
    server.signal(signal.SIGTERM)
    idle.sock.settimeout(5)
    idle.wait_closed()
    # Bounded well short of -drain's 60 s, which an idle stream used to hold
    # the stop for.
    assert server.wait_exit(timeout=10) == 0
    assert "every stream and association ended" in server.stdout.text()


@harness.needs_netns
def test_stop_does_not_wait_for_a_quiet_association(start_server, config_file, free_port, targets):
    """A datagram association quiet for a second holds the stop no longer
    than an idle stream: it is closed at once, not left to its own idle
    limit (30 s)."""
    port = free_port()
    target = targets(UdpEchoTarget)
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-u", "-drain", "60"])
    server.wait_signal_wait()
    with oc.DatagramClient(port, METHOD, "pw") as c:
        head = oc.header_ipv4("127.0.0.1", target.port)
        c.send(head, b"ping")
        assert c.recv() == (head, b"ping")
    time.sleep(1.2)  # quiet: nothing relayed for a second
    server.signal(signal.SIGTERM)
    server.wait_for_line(r"drain: 0 streams and 1 associations open; waiting up to 60 s")
    # Bounded well short of the association's idle limit, which is what a
    # quiet association used to hold the stop for.
    assert server.wait_exit(timeout=10) == 0
    assert "drain: every stream and association ended" in server.stdout.text()
    assert server.lines("stderr") == []


@pytest.mark.parametrize("drain, ends", [("60", "stream ends"), ("1", "drain time")])
def test_stop_lets_a_busy_stream_run_until_done_or_drain(start_server, config_file, echo, free_port, drain,
                                                         ends):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-drain", drain])
    server.wait_signal_wait()
    streamer = Streamer(port, echo)
    streamer.start()
    while streamer.rounds < 3:
        time.sleep(0.01)
    server.signal(signal.SIGTERM)
    server.wait_for_line(r"drain: 1 streams and 0 associations open")
    # The port is closed: no new client.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).recv(1)
    rounds = streamer.rounds
    if ends == "stream ends":
        while streamer.rounds < rounds + 20 and streamer.error is None:
            time.sleep(0.02)
        assert server.alive()
        streamer.stop()
        assert streamer.error is None, streamer.error
        assert server.wait_exit() == 0
        assert "drain: every stream and association ended" in server.stdout.text()
    else:
        assert server.wait_exit() == 0
        streamer.join(10)
        assert streamer.error is not None  # cut at the drain's end
        assert "drain: 1 streams and 0 associations still open after 1 s, closing them" in server.stdout.text()


def test_second_sigterm_stops_at_once(start_server, config_file, echo, free_port):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    server = start_server(["-c", cfg, "-drain", "60"])
    server.wait_signal_wait()
    streamer = Streamer(port, echo)
    streamer.start()
    while streamer.rounds < 3:
        time.sleep(0.01)
    server.signal(signal.SIGTERM)
    server.wait_for_line(r"drain: 1 streams")
    server.signal(signal.SIGTERM)
    assert server.wait_exit(timeout=5) == 0
    assert "drain: received SIGTERM again, stopping at once" in server.stdout.text()
    streamer.stop()
