"""The server as a service manager runs it: the notification socket
(readiness, reloads, the stop, the watchdog), -check, journal-ready lines,
the clean stop on SIGTERM and SIGINT, and the reload's time-out rules."""

import json
import os
import random
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import harness
import ostrel_client as oc
from manage import LOG, ManagerPeer, eventually, refused, serves


class NotifySocket:
    """A datagram socket that stands for the service manager's NOTIFY_SOCKET."""

    def __init__(self, directory):
        self.path = str(directory / "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def env(self, **extra):
        return {**os.environ, "NOTIFY_SOCKET": self.path, **extra}

    def next(self, timeout=harness.DEFAULT_TIMEOUT):
        """The next message as a dict of its assignments; fails the test
        when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            pytest.fail(f"no notification within {timeout}s")
        return dict(line.split("=", 1) for line in data.decode().split("\n") if line)

    def pending(self):
        """Every message already queued, without waiting."""
        out = []
        self.sock.setblocking(False)
        try:
            while True:
                data = self.sock.recv(4096)
                out.append(dict(line.split("=", 1) for line in data.decode().split("\n") if line))
        except BlockingIOError:
            return out
        finally:
            self.sock.setblocking(True)

    def close(self):
        self.sock.close()


@pytest.fixture
def notify(tmp_path):
    n = NotifySocket(tmp_path)
    yield n
    n.close()


def table_file(config_file, table, **keys):
    return config_file({"port_password": {str(p): pw for p, pw in table.items()}, **keys})


def test_notifications_in_order_start_reload_failed_reload_stop(start_server, config_file, notify,
                                                                 free_port, echo):
    port, added = free_port(), free_port()
    cfg = table_file(config_file, {port: "pw"})
    server = start_server(["-c", cfg], env=notify.env())
    ready = notify.next()
    assert ready == {"READY": "1", "STATUS": "1 port open"}
    # Ready means listening: the port serves at once.
    assert serves(port, "pw", echo.port)

    table_file(config_file, {port: "pw", added: "pw2"})
    server.signal(signal.SIGHUP)
    reloading = notify.next()
    assert reloading["RELOADING"] == "1" and int(reloading["MONOTONIC_USEC"]) > 0, reloading
    assert notify.next() == {"READY": "1", "STATUS": "2 ports open"}
    assert serves(added, "pw2", echo.port)

    config_file("{ not json")
    server.signal(signal.SIGHUP)
    assert notify.next()["RELOADING"] == "1"
    assert notify.next() == {"READY": "1", "STATUS": "2 ports open, last reload failed"}
    assert serves(added, "pw2", echo.port)

    server.signal(signal.SIGTERM)
    assert notify.next()["STOPPING"] == "1"
    assert server.wait_exit() == 0
    assert notify.pending() == []


def test_ready_waits_for_the_manager_socket(start_server, config_file, notify, free_port):
    port, manager = free_port(), free_port()
    cfg = table_file(config_file, {port: "pw"})
    server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{manager}"], env=notify.env())
    assert notify.next()["READY"] == "1"
    # The manager socket was bound before READY=1.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(b"ping", ("127.0.0.1", manager))
        assert s.recv(100) == b"pong"
    server.wait_for_line(rf"manager listening udp addr 127\.0\.0\.1:{manager} \.\.\.$")


def test_watchdog_is_fed_when_asked_for(start_server, config_file, notify, free_port):
    port = free_port()
    cfg = table_file(config_file, {port: "pw"})
    start_server(["-c", cfg, "-core", "2"], env=notify.env(WATCHDOG_USEC="400000"))
    assert notify.next()["READY"] == "1"
    # About every 100 ms (a quarter of the time-out): several within a second.
    feeds, deadline = 0, time.monotonic() + 1.5
    while feeds < 3 and time.monotonic() < deadline:
        if notify.next(timeout=1.0).get("WATCHDOG") == "1":
            feeds += 1
    assert feeds == 3


def test_without_notify_socket_nothing_is_sent(start_server, config_file, notify, free_port, echo):
    port = free_port()
    cfg = table_file(config_file, {port: "pw"})
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    server = start_server(["-c", cfg], env=env)
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    assert serves(port, "pw", echo.port)
    server.signal(signal.SIGHUP)
    server.wait_for_line("password updated")
    assert server.stop() == 0
    assert notify.pending() == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_closes_the_ports_and_exits_0(start_server, config_file, free_port, echo, sig):
    port, udp_port = free_port(), free_port()
    cfg = table_file(config_file, {port: "pw", udp_port: "pw2"})
    server = start_server(["-c", cfg, "-u"])
    server.wait_for_line(rf"listening udp port {udp_port}$")
    server.wait_signal_wait()
    # A connection in the middle of a relay does not hold the stop up.
    with oc.Client(port, "aes-256-cfb", "pw", timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x")
        assert c.recv_exact(1) == b"x"
        server.signal(sig)
        assert server.wait_exit() == 0
        c.wait_closed()
    stops = [line for line in server.lines() if "stopping" in line]
    assert len(stops) == 1 and re.match(LOG + rf"received {sig.name}, closing every port and stopping$",
                                        stops[0]), server.output()
    assert refused(port)
    assert server.lines("stderr") == []


def test_start_logs_version_and_descriptor_limit_once(start_server, config_file, free_port):
    port = free_port()
    cfg = table_file(config_file, {port: "pw"})
    server = start_server(["-c", cfg])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    version = harness.run_server(["-version"]).stdout.split()[-1]
    soft = int(subprocess.run(["sh", "-c", "ulimit -Hn"], capture_output=True, text=True).stdout)
    starts = [line for line in server.lines() if "starting" in line]
    assert len(starts) == 1, server.output()
    cpus = len(os.sched_getaffinity(0))
    assert re.match(LOG + rf"ostrel-server {re.escape(version)} starting, open file limit {soft}, "
                    rf"(\d+) workers? \((affinity mask of {cpus} CPUs?|cgroup CPU quota [0-9.]+)\)$",
                    starts[0]), starts


class TestCheck:
    """-check: the file and the options as start-up takes them; no socket."""

    def check(self, *args, cwd=None):
        r = harness.run_server(["-check", *args], cwd=cwd)
        return r.returncode, r.stdout, r.stderr

    def test_valid_file(self, config_file, free_port):
        port = free_port()
        cfg = table_file(config_file, {port: "pw", port + 1 if port < 65535 else port - 1: "pw2"},
                         method="chacha20-ietf")
        assert self.check("-c", cfg) == (0, f"configuration {cfg} is valid: 2 ports, method chacha20-ietf\n", "")
        # The command line is laid over the file as at start-up.
        assert self.check("-c", cfg, "-m", "rc4-md5") == (0, f"configuration {cfg} is valid: 2 ports, method rc4-md5\n", "")

    def test_single_port_form_from_the_command_line(self, config_file, tmp_path):
        cfg = config_file({"method": "aes-128-cfb"})
        assert self.check("-c", cfg, "-p", "8388", "-k", "secret") == (
            0, f"configuration {cfg} is valid: 1 ports, method aes-128-cfb\n", "")

    def test_opens_no_socket(self, config_file, free_port):
        port = free_port()
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", port))
        blocker.listen()
        try:
            cfg = table_file(config_file, {port: "pw"})
            status, out, err = self.check("-c", cfg, "-manager-address", f"127.0.0.1:{port}")
            assert (status, err) == (0, ""), err
        finally:
            blocker.close()

    @pytest.mark.parametrize("content, args, message", [
        ("{ broken", (), r"error reading {cfg}: .+"),
        ({"server_port": 8388, "password": ""}, (), r"must specify both port and password"),
        ({"port_password": {"8388": "pw"}, "method": "rot13"}, (), r"Unsupported encryption method: rot13"),
        ({"port_password": {"8388": "pw"}}, ("-m", "nope"), r"Unsupported encryption method: nope"),
        ({"port_password": {"70000": "pw"}}, (), r"error listening port 70000: listen tcp :70000: invalid port"),
        ({"port_password": {"8388": "pw", "x-y": "pw"}}, (), r"error listening port x-y: listen tcp :x-y: .+"),
        ({"port_password": {"8388": ""}}, (), r"Error generating cipher for port: 8388 .+"),
        ({"port_password": {"8388": "pw"}, "timeout": -5}, (),
         r"error parsing config file {cfg}: timeout may not be negative"),
        ({"port_password": {"8388": "pw"}}, ("-manager-address", "127.0.0.1"), r"Can't resolve address: .+"),
        ({"port_password": {"8388": "pw"}}, ("-metrics-address", "127.0.0.1"),
         r"Error listening metrics: listen tcp 127\.0\.0\.1: .+"),
    ])
    def test_refused(self, config_file, content, args, message):
        cfg = config_file(content)
        status, out, err = self.check("-c", cfg, *args)
        assert (status, out) == (1, ""), err
        assert re.fullmatch(message.format(cfg=re.escape(cfg)) + "\n", err), err

    def test_missing_file_is_an_error(self, tmp_path):
        missing = str(tmp_path / "typo.json")
        assert self.check("-c", missing, "-p", "8388", "-k", "pw") == (
            1, "", f"open {missing}: no such file or directory\n")

    def test_options_are_checked_first(self, config_file):
        status, out, err = self.check("-c", config_file({}), "-t", "-1")
        assert status == 2 and out == ""


def startup_outcome(args, notify, timeout=harness.DEFAULT_TIMEOUT):
    """Starts the server for real: (0, lines) once it is ready (READY=1; it
    is stopped then), or (its exit status, lines) when start-up ends it. The
    lines are its standard log's messages and its standard error."""
    server = harness.Server(args, env=notify.env())
    try:
        notify.sock.settimeout(0.05)
        deadline = time.monotonic() + timeout
        while server.alive() and time.monotonic() < deadline:
            try:
                message = notify.sock.recv(4096).decode()
            except socket.timeout:
                continue
            if "READY=1" in message.split("\n"):
                assert server.stop() == 0
                break
        status = server.wait_exit()
    finally:
        server.stop()
    return status, [re.sub(LOG, "", line) for line in server.lines()] + server.lines("stderr")


def test_check_and_start_up_agree(config_file, free_port, notify):
    """-check refuses exactly what start-up refuses, in the same words."""
    port, other = free_port(), free_port()
    dual = ["-manager-address", f"127.0.0.1:{port}"]
    cases = [
        # (port table, further options, status of both; None: they agree either way)
        ({port: "pw", other: "pw2"}, [], 0),
        ({port: "pw"}, ["-metrics-address", "127.0.0.1:0"], 0),
        ({port: "pw"}, dual, 0),  # a stream port and a datagram manager do not meet
        ({"0": "pw", port: "pw"}, [], 1),
        ({"": "pw", port: "pw"}, [], 1),
        ({"70000": "pw"}, [], 1),
        ({str(port): "pw", "0" + str(port): "pw2"}, [], 1),  # two keys, one port
        ({str(port): "pw", "+" + str(port): "pw2"}, [], 1),
        ({port: "pw"}, ["-metrics-address", f"127.0.0.1:{port}"], 1),
        ({port: "pw"}, ["-u", *dual], 1),
        ({port: "pw", other: ""}, [], 1),  # every client of the port would fail
        ({port: "pw"}, ["-m", "rot13"], 1),
        # IPv6 metrics: served or refused by the HTTP layer, alike in both.
        ({port: "pw"}, ["-metrics-address", "[::1]:0"], None),
    ]
    for table, args, want in cases:
        cfg = table_file(config_file, table)
        check = harness.run_server(["-check", "-c", cfg, *args])
        status, lines = startup_outcome(["-c", cfg, *args], notify)
        case = f"{table} {args}\n-check: {check.stderr}start-up: {lines}"
        assert check.returncode == status, case
        if want is not None:
            assert status == want, case
        if status != 0:
            # The one line that says why, the same in both.
            refusal = check.stderr.splitlines()
            assert len(refusal) == 1 and refusal[0] in lines, case


def test_stop_with_debug_writes_no_closed_socket_errors(start_server, config_file, free_port):
    """Closing a port's listeners says so in the debug log; the stop, which
    closes every port, does not."""
    kept, removed = free_port(), free_port()
    cfg = table_file(config_file, {kept: "pw", removed: "pw2"})
    server = start_server(["-c", cfg, "-u", "-d", "-core", "4"])
    server.wait_for_line(rf"listening udp port {removed}$")
    server.wait_signal_wait()
    workers = min(4, os.cpu_count())
    closed = "use of closed network connection"

    # A removal: every worker's listener and datagram socket of the port end
    # with their debug line.
    table_file(config_file, {kept: "pw"})
    start = server.mark()
    server.signal(signal.SIGHUP)
    server.wait_for_line(r"password updated$", start=start)
    for what in ("accept error", "udp read error"):
        pattern = re.compile(rf"\[DEBUG\] \S+ {what}: {closed}$")
        assert eventually(lambda: sum(bool(pattern.search(line)) for line in server.lines()[start:]) == workers), \
            server.output()

    mark = server.mark()
    server.signal(signal.SIGTERM)
    assert server.wait_exit() == 0
    after = server.lines()[mark:]
    assert any("closing every port and stopping" in line for line in after), server.output()
    assert [line for line in after if closed in line] == [], server.output()


def pipe_stream_id(fd):
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


class JournalServer:
    """A server whose standard output and error are one pipe named as the
    journal's stream (as systemd connects them), or not named."""

    def __init__(self, args, as_journal=True, env=None):
        r, w = os.pipe()
        env = {k: v for k, v in (env or os.environ).items() if k != "JOURNAL_STREAM"}
        if as_journal:
            env["JOURNAL_STREAM"] = pipe_stream_id(w)
        self.proc = subprocess.Popen([harness.server_bin(), *map(str, args)], stdin=subprocess.DEVNULL,
                                     stdout=w, stderr=w, env=env)
        os.close(w)
        # Unbuffered: lines_until waits with select, which cannot see lines
        # that a buffered reader took from the pipe ahead of readline.
        self.out = os.fdopen(r, "rb", buffering=0)

    def lines_until(self, pattern, timeout=harness.DEFAULT_TIMEOUT):
        """Lines read up to and with the first that matches."""
        import select
        got, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.out], [], [], deadline - time.monotonic())
            if not ready:
                break
            line = self.out.readline()
            if not line:
                break
            got.append(line.decode())
            if re.search(pattern, got[-1]):
                return got
        pytest.fail(f"no line matching {pattern!r}: {got}")

    def rest(self):
        self.proc.wait(harness.DEFAULT_TIMEOUT)
        data = self.out.read().decode()
        self.out.close()
        return data.splitlines(keepends=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.rest()


def test_journal_lines_have_priority_and_no_time(config_file, free_port):
    port = free_port()
    cfg = table_file(config_file, {port: "pw"}, server_port=8388)
    j = JournalServer(["-c", cfg])
    try:
        lines = j.lines_until(rf"server listening port {port}")
        assert lines[0] == "<4>given port_password, ignore server_port and password option\n", lines
        assert re.fullmatch(r"<6>ostrel-server \S+ starting, open file limit \d+, \d+ workers? \(.+\)\n",
                            lines[1]), lines
        assert lines[2] == f"<6>server listening port {port} ...\n"
        # A client that ends before its header is complete: an error line.
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(b"\x00" * 8)
        lines = j.lines_until(r"error getting request")
        assert re.fullmatch(rf"<3>error getting request \S+ \S+:{port} unexpected EOF\n", lines[-1]), lines
        # One that goes before its first byte (a TCP probe): the same line, a notice.
        socket.create_connection(("127.0.0.1", port)).close()
        lines = j.lines_until(r"error getting request")
        assert re.fullmatch(rf"<5>error getting request \S+ \S+:{port} EOF\n", lines[-1]), lines
    finally:
        rest = j.stop()
    assert rest == ["<6>received SIGTERM, closing every port and stopping\n"], rest


def test_journal_start_up_failure_is_an_error_line(config_file):
    j = JournalServer(["-c", config_file({"server_port": 8388, "password": ""})])
    assert j.rest() == ["<3>must specify both port and password\n"]
    assert j.proc.returncode == 1


def test_without_journal_stream_lines_are_unchanged(config_file, free_port):
    port = free_port()
    cfg = table_file(config_file, {port: "pw"})
    j = JournalServer(["-c", cfg], as_journal=False)
    try:
        lines = j.lines_until(rf"server listening port {port}")
    finally:
        rest = j.stop()
    assert all(re.match(LOG, line) for line in lines + rest), lines + rest
    assert not any(line.startswith("<") for line in lines + rest)


@harness.needs_netns
def test_outside_name_logs_as_valid_utf8(start_server, config_file, free_port):
    """A name that is not UTF-8 (as a wrong key's decrypted name is) is
    logged with \\xNN for its stray bytes and \\\\ for its backslash."""
    port = free_port()
    cfg = table_file(config_file, {port: "pw"})
    server = start_server(["-c", cfg])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    name = b"a\\x41\xff\xfe\xc3\xa9.invalid"
    with oc.Client(port, "aes-256-cfb", "pw", timeout=5) as c:
        c.send(oc.header_domain(name, 80))
        c.wait_closed()
    line = server.wait_for_line(r"error connecting to:").string
    assert "error connecting to: a\\\\x41\\xff\\xfe\u00e9.invalid:80 " in line, line


@harness.needs_netns
def test_wrong_key_garbage_logs_as_valid_utf8(start_server, config_file, free_port):
    """Clients with the wrong password: the server decrypts garbage headers
    (names of random bytes among them) and every line it logs is still
    valid UTF-8 without a control byte."""
    port = free_port()
    cfg = table_file(config_file, {port: "right"})
    server = start_server(["-c", cfg])
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    rng = random.Random(5)
    for _ in range(48):
        with oc.Client(port, "aes-256-cfb", "wrong", timeout=5) as c:
            # A domain-name header under the wrong key: random bytes once decrypted.
            c.send(oc.header_domain(bytes(rng.randrange(256) for _ in range(40)), 80) + b"x" * 40)
    # A cut header ends at the client's close; one that names a target fails
    # to connect there (the namespace has only loopback).
    start = 0
    for _ in range(10):  # a few of the 48 lines, then the rest come with the stop
        start = server.stdout.wait_for(r"error (getting request|connecting to)", 5, start)[0] + 1
    server.signal(signal.SIGTERM)
    assert server.wait_exit() == 0
    lines = server.lines()
    for line in lines:
        assert "\ufffd" not in line, line  # read with errors="replace": invalid UTF-8 shows as U+FFFD
        assert not any(ord(ch) < 0x20 or ord(ch) == 0x7f for ch in line), line


class TestReloadTimeout:
    """The reload and the idle time-out: kept without "timeout", refused
    when negative."""

    def test_file_without_timeout_keeps_the_one_in_force(self, start_server, config_file, free_port, echo):
        port = free_port()
        cfg = table_file(config_file, {port: "pw"})
        server = start_server(["-c", cfg, "-t", "1"])
        server.wait_signal_wait()
        table_file(config_file, {port: "pw"})  # still no "timeout"
        server.signal(signal.SIGHUP)
        server.wait_for_line("password updated")
        with oc.Client(port, "aes-256-cfb", "pw", timeout=10) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x")
            assert c.recv_exact(1) == b"x"
            start = time.monotonic()
            c.wait_closed()  # the -t 1 idle time-out still ends it
            assert time.monotonic() - start < 8

    def test_negative_timeout_is_refused_and_changes_nothing(self, start_server, config_file, free_port, echo):
        port, added = free_port(), free_port()
        cfg = table_file(config_file, {port: "pw"})
        server = start_server(["-c", cfg])
        server.wait_signal_wait()
        with oc.Client(port, "aes-256-cfb", "pw", timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"a")
            assert c.recv_exact(1) == b"a"
            table_file(config_file, {port: "pw", added: "pw2"}, timeout=-5)
            start = server.mark()
            server.signal(signal.SIGHUP)
            line = server.wait_for_line(r"error parsing config file", start=start).string
            assert re.fullmatch(LOG + rf"error parsing config file {re.escape(cfg)} to update password: "
                                r"timeout may not be negative", line), line
            server.wait_signal_wait()
            # The connection lives on and no port was opened.
            c.send(b"b")
            assert c.recv_exact(1) == b"b"
        assert refused(added)
        assert serves(port, "pw", echo.port)


def http_status(port, path, timeout=harness.DEFAULT_TIMEOUT):
    """The status code of GET path on the metrics port; None when no answer
    comes within the time-out."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except (TimeoutError, socket.timeout, urllib.error.URLError):
        return None


def all_threads_stopped(pid):
    """Every thread of pid is in the stopped state (T in /proc)."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
    return bool(states) and all(s == "T" for s in states)


def metrics_port(server):
    return int(server.wait_for_line(r"metrics listening tcp addr 127\.0\.0\.1:(\d+) \.\.\.$").group(1))


def test_ready_follows_the_ports_and_healthy_the_workers(start_server, config_file, notify, free_port):
    ports = [free_port() for _ in range(30)]
    cfg = table_file(config_file, {p: "pw" for p in ports})
    server = start_server(["-c", cfg, "-metrics-address", "127.0.0.1:0"], env=notify.env())
    mport = metrics_port(server)
    # Not ready until every port listens: once it says ready, each accepts.
    while (status := http_status(mport, "/-/ready")) != 200:
        assert server.alive(), server.output()
        assert status == 503, server.output()
    assert not any(refused(p) for p in ports)
    assert notify.next()["READY"] == "1"
    assert http_status(mport, "/-/healthy") == 200

    # A stopped process still completes TCP handshakes; the probe gets no answer.
    server.signal(signal.SIGSTOP)
    try:
        # The stop reaches every thread soon, not at once: wait until all are.
        assert eventually(lambda: all_threads_stopped(server.pid)), "the server did not stop"
        with socket.create_connection(("127.0.0.1", ports[0]), timeout=2):
            pass
        assert http_status(mport, "/-/healthy", timeout=1) is None
    finally:
        server.signal(signal.SIGCONT)
    assert eventually(lambda: http_status(mport, "/-/healthy") == 200)

    server.signal(signal.SIGTERM)
    assert server.wait_exit() == 0


def scraped(mport):
    with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=5) as r:
        return r.read().decode()


def test_reload_with_a_busy_port_warns_counts_and_retries(config_file, notify, free_port, echo):
    port, busy, added, manager = free_port(), free_port(), free_port(), free_port()
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", busy))
    blocker.listen()
    cfg = table_file(config_file, {port: "pw"})
    j = JournalServer(["-c", cfg, "-metrics-address", "127.0.0.1:0", "-manager-address", f"127.0.0.1:{manager}"],
                      env=notify.env())
    try:
        mport = int(j.lines_until(r"metrics listening tcp addr").pop().split(":")[-1].split()[0])
        assert notify.next() == {"READY": "1", "STATUS": "1 port open"}
        assert "ostrel_reload_failures_total 0\n" in scraped(mport)

        table_file(config_file, {port: "pw", busy: "pw2"})
        os.kill(j.proc.pid, signal.SIGHUP)
        lines = j.lines_until(r"password updated")
        assert f"<4>reload failed for port {busy}: not open, tried again every 5 s\n" in lines, lines
        assert notify.next()["RELOADING"] == "1"
        assert notify.next() == {"READY": "1", "STATUS": f"1 port open, port {busy} not open (retrying)"}
        text = scraped(mport)
        assert "ostrel_reload_failures_total 1\n" in text, text
        assert f'ostrel_ports_failed{{port="{busy}",proto="tcp"}} 1\n' in text, text

        # Freed, it opens at the next attempt, and the status line says so.
        blocker.close()
        assert notify.next(timeout=15) == {"STATUS": "2 ports open"}
        assert serves(busy, "pw2", echo.port)
        assert "ostrel_ports_failed" not in scraped(mport)

        # The manager's changes as well.
        with ManagerPeer(manager) as m:
            assert m.ask("add: " + json.dumps({"server_port": added, "password": "pw3"})) == b"ok"
            assert notify.next() == {"STATUS": "3 ports open"}
            assert m.ask("remove: " + json.dumps({"server_port": added})) == b"ok"
            assert notify.next() == {"STATUS": "2 ports open"}
    finally:
        blocker.close()
        j.stop()
