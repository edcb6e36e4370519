"""The stream relay end to end: the real binary between the suite's own
client (ostrel_client, on pycryptodome) and loopback targets."""

import os
import re
import signal
import socket
import threading
import time

import pytest

import harness
import ostrel_client as oc
from targets import EchoTarget, SinkTarget, SpeakerTarget, free_port as unused_port

PASSWORD = "relay-test-pw"
ADDR = r"127\.0\.0\.1:\d+"


@pytest.fixture
def relay(start_server, config_file, free_port):
    """relay(method=..., timeout=..., flags=[...]) -> (server, port), the
    server listening on one port with PASSWORD."""
    def start(method="aes-256-cfb", timeout=300, flags=(), password=PASSWORD):
        port = free_port()
        cfg = config_file({"server_port": port, "password": password, "method": method})
        server = start_server(["-c", cfg, "-t", timeout, *flags])
        server.wait_for_line(rf"server listening port {port} \.\.\.$")
        return server, port
    return start


def client(port, method="aes-256-cfb", password=PASSWORD, timeout=10.0):
    return oc.Client(port, method, password, timeout=timeout)


def echo_round_trip(c, data, chunk=65536):
    """Sends data on one thread while reading the echo on this one."""
    def sender():
        for i in range(0, len(data), chunk):
            c.send(data[i:i + chunk])
    t = threading.Thread(target=sender, daemon=True)
    t.start()
    got = bytearray()
    while len(got) < len(data):
        part = c.recv_some()
        if not part:
            break
        got += part
    t.join(10)
    return bytes(got)


def local_addr(c):
    host, port = c.sock.getsockname()[:2]
    return f"{host}:{port}"


@pytest.mark.parametrize("method", sorted(oc.METHODS))
def test_large_echo_every_method(relay, targets, method):
    echo = targets(EchoTarget)
    _, port = relay(method=method)
    data = os.urandom(1 << 20)
    with client(port, method) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port))
        assert echo_round_trip(c, data) == data
        c.shutdown_write()  # the target ends too, and the server closes the client
        assert c.recv_all() == b""


def dual_stack_echo(targets):
    """An echo target on [::] that takes IPv4 too, for names of either family."""
    return targets(EchoTarget, host="::", family=socket.AF_INET6)


@pytest.mark.parametrize("kind", ["ipv4", "ipv4 high bits", "ipv6", "ipv4-mapped", "domain"])
def test_header_forms(relay, targets, kind):
    echo = dual_stack_echo(targets)
    server, port = relay(flags=["-d"])
    header, shown = {
        "ipv4": (oc.header_ipv4("127.0.0.1", echo.port), f"127.0.0.1:{echo.port}"),
        "ipv4 high bits": (oc.header_ipv4("127.0.0.1", echo.port, type_byte=0xf1),
                           f"127.0.0.1:{echo.port}"),
        "ipv6": (oc.header_ipv6("::1", echo.port), f"[::1]:{echo.port}"),
        "ipv4-mapped": (oc.header_ipv6("::ffff:127.0.0.1", echo.port), f"127.0.0.1:{echo.port}"),
        "domain": (oc.header_domain("localhost", echo.port), f"localhost:{echo.port}"),
    }[kind]
    with client(port) as c:
        c.send(header + b"ping")
        assert c.recv_exact(4) == b"ping"
        server.wait_for_line(rf"\[DEBUG\] \S+ connecting {re.escape(shown)}$")


def test_bytes_behind_header_arrive_first(relay, targets):
    sink = targets(SinkTarget)
    _, port = relay()
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", sink.port) + b"first|")
        c.send(b"second|")
        c.send(b"third")
        assert sink.wait_bytes(0, 18) == b"first|second|third"


def test_target_speaks_first(relay, targets):
    speaker = targets(SpeakerTarget, b"220 hello from the target\r\n")
    _, port = relay()
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", speaker.port))
        assert c.recv_exact(27) == b"220 hello from the target\r\n"
        c.send(b"after")
        assert c.recv_exact(5) == b"after"


def test_unsupported_type_closes_client(relay):
    server, port = relay()
    with client(port) as c:
        c.send(bytes([0x25]) + b"\x7f\x00\x00\x01\x00\x50")
        c.wait_closed()  # at once: the handler closes a client whose header failed
        server.wait_for_line(
            rf"^\S+ \S+ error getting request {re.escape(local_addr(c))} 127\.0\.0\.1:{port} "
            r"addr type 5 not supported$")


def test_zero_byte_in_name_closes_client(relay, targets):
    sink = targets(SinkTarget)
    server, port = relay(flags=["-d"])
    with client(port) as c:
        c.send(oc.header_domain(b"local\x00host", sink.port))
        c.wait_closed()
        server.wait_for_line(r"^\S+ \S+ invalid domain name\.$")
    server.wait_for_line(r"\[DEBUG\] \S+ closed pipe ")
    assert not any("connecting" in line for line in server.lines())
    assert sink.accepted == 0


@harness.needs_netns  # an empty name used to reach the server's own host
def test_empty_name_closes_client(relay, targets):
    sink = targets(SinkTarget)  # on loopback, where the empty name led
    server, port = relay(flags=["-d"])
    with client(port) as c:
        c.send(oc.header_domain(b"", sink.port) + b"lost")
        c.wait_closed()
        server.wait_for_line(rf"^\S+ \S+ error getting request {re.escape(local_addr(c))} "
                             rf"127\.0\.0\.1:{port} empty domain name$")
    server.wait_for_line(r"\[DEBUG\] \S+ closed pipe \S+<->$")
    assert not any("connecting" in line for line in server.lines())
    assert sink.accepted == 0


@harness.needs_netns  # the name is looked up
def test_control_bytes_of_a_name_are_escaped_in_log_lines(relay):
    # The name is the client's bytes: a line feed in it must not forge a line.
    server, port = relay(flags=["-d"])
    name = b"evil\n2026/01/01 forged line\x7f"
    shown = re.escape("evil\\x0a2026/01/01 forged line\\x7f")
    with client(port) as c:
        c.send(oc.header_domain(name, 80))
        server.wait_for_line(rf"^\[DEBUG\] \S+ connecting {shown}:80$")
        server.wait_for_line(rf"^\S+ \S+ error connecting to: {shown}:80 dial tcp: lookup {shown}: ",
                             timeout=15)
        c.wait_closed()
    server.wait_for_line(rf"^\[DEBUG\] \S+ closed pipe \S+<->{shown}:80$")
    assert not any(line.startswith("2026/01/01") for line in server.lines()), server.output()


def test_refused_connect(relay):
    server, port = relay()
    dead = unused_port()
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", dead) + b"lost")
        c.wait_closed()
    server.wait_for_line(rf"^\S+ \S+ error connecting to: 127\.0\.0\.1:{dead} (?i:.*refused)")


def test_empty_password_never_serves_but_keeps_accepting(start_server, config_file, free_port):
    # Start-up refuses such a table; a reload takes it as it is.
    port, other = free_port(), free_port()
    cfg = config_file({"port_password": {str(other): "pw"}})
    server = start_server(["-c", cfg])
    server.wait_for_line(rf"server listening port {other} \.\.\.$")
    server.wait_signal_wait()
    config_file({"port_password": {str(other): "pw", str(port): ""}})
    server.signal(signal.SIGHUP)
    server.wait_for_line(rf"server listening port {port} \.\.\.$")
    for _ in range(2):
        mark = server.mark()
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        server.wait_for_line(rf"^\S+ \S+ creating cipher for port: {port}$", start=mark)
        server.wait_for_line(rf"^\S+ \S+ Error generating cipher for port: {port} empty key$",
                             start=mark)
        assert s.recv(16) == b""
        s.close()


def test_idle_timeout_before_header(relay):
    server, port = relay(timeout=1)
    with client(port) as c:
        c.sock.settimeout(5)
        c.wait_closed()
        server.wait_for_line(
            rf"error getting request {re.escape(local_addr(c))} 127\.0\.0\.1:{port} i/o timeout$")


def test_idle_timeout_after_header(relay, targets):
    echo = targets(EchoTarget)
    server, port = relay(timeout=1, flags=["-d"])
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x")
        assert c.recv_exact(1) == b"x"
        c.sock.settimeout(5)
        assert c.wait_closed() == b""  # both directions idle past 1 s: the relay ends
        server.wait_for_line(rf"closed pipe {re.escape(local_addr(c))}<->127\.0\.0\.1:{echo.port}$")


def test_debug_lines(relay, targets):
    echo = targets(EchoTarget)
    server, port = relay(flags=["-d"])
    target = f"127.0.0.1:{echo.port}"
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"hi")
        assert c.recv_exact(2) == b"hi"
        me = re.escape(local_addr(c))
    dbg = r"^\[DEBUG\] \d\d:\d\d:\d\d "
    server.wait_for_line(rf"{dbg}new client {me}->127\.0\.0\.1:{port}$")
    server.wait_for_line(rf"{dbg}connecting {re.escape(target)}$")
    server.wait_for_line(rf"{dbg}piping {me}<->{re.escape(target)}$")
    server.wait_for_line(rf"{dbg}closed pipe {me}<->{re.escape(target)}$")


def test_anonymised_client_addresses(relay, targets):
    echo = targets(EchoTarget)
    server, port = relay(flags=["-d", "-A"])
    target = re.escape(f"127.0.0.1:{echo.port}")
    anon = re.escape("x.x.x.x:zzzz")
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"hi")
        assert c.recv_exact(2) == b"hi"
    with client(port) as c:
        c.send(bytes([0x07]))
        c.wait_closed()
    server.wait_for_line(rf"new client {anon}->127\.0\.0\.1:{port}$")
    server.wait_for_line(rf"piping {anon}<->{target}$")
    server.wait_for_line(rf"closed pipe {anon}<->{target}$")
    server.wait_for_line(rf"error getting request {anon} 127\.0\.0\.1:{port} addr type 7 not supported$")
    assert not re.search(r"127\.0\.0\.1:\d+->", "\n".join(server.lines()))


def wait_lines(server, pattern, n, timeout=harness.DEFAULT_TIMEOUT):
    """Waits until n stdout lines match pattern."""
    start = 0
    for _ in range(n):
        found = server.stdout.wait_for(pattern, timeout, start)
        if found is None:
            pytest.fail(f"fewer than {n} lines matching {pattern!r}\n{server.output()}")
        start = found[0] + 1


def test_hundredth_connection_is_logged(relay, targets):
    echo = targets(EchoTarget)
    server, port = relay(flags=["-d"])
    reach = "Number of client connections reaches"
    clients = []

    def open_relayed():
        c = client(port)
        clients.append(c)
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"k")
        assert c.recv_exact(1) == b"k"  # counted by now
    try:
        for _ in range(99):
            open_relayed()
        assert not any(reach in line for line in server.lines())
        open_relayed()
        server.wait_for_line(rf"^\S+ \S+ {reach} 100$")
        open_relayed()  # the 101st writes nothing
        # Falling back below 100 and reaching it again writes nothing either.
        for c in clients[:10]:
            c.close()
        wait_lines(server, r"closed pipe", 10)
        for _ in range(10):
            open_relayed()
        wait_lines(server, r"new client", 111)
        assert sum(reach in line for line in server.lines()) == 1
    finally:
        for c in clients:
            c.close()


def test_listen_failure_exits_1(start_server, config_file, free_port):
    port = free_port()
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", port))
    blocker.listen()
    try:
        cfg = config_file({"server_port": port, "password": PASSWORD})
        server = start_server(["-c", cfg])
        assert server.wait_exit() == 1
        assert re.search(rf"^\S+ \S+ error listening port {port}: .+$", server.stdout.text(), re.M)
        assert "server listening port" not in server.stdout.text()
    finally:
        blocker.close()


@pytest.mark.parametrize("flags", [(), ("-u",)])
def test_port_zero_is_refused_at_start_up(start_server, config_file, free_port, flags):
    # Port 0 would be a port of the kernel's choosing, which no client knows.
    other = free_port()
    cfg = config_file({"port_password": {"0": PASSWORD, str(other): PASSWORD}})
    server = start_server(["-c", cfg, *flags])
    assert server.wait_exit() == 1
    assert re.search(r"^\S+ \S+ error listening port 0: listen tcp :0: port 0 is not a port to listen on$",
                     server.stdout.text(), re.M)
    assert "listening udp port 0" not in server.stdout.text()


def test_concurrent_clients(relay, targets):
    echo = targets(EchoTarget)
    _, port = relay(method="chacha20-ietf")
    results = [None] * 64

    def one(i):
        try:
            data = os.urandom(32768 + i * 517)
            with client(port, "chacha20-ietf") as c:
                c.send(oc.header_ipv4("127.0.0.1", echo.port))
                results[i] = echo_round_trip(c, data, chunk=4000) == data
        except Exception as e:  # reported through results
            results[i] = repr(e)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [True] * 64


descriptors = harness.descriptors


def wait_descriptors(server, want, timeout=10.0):
    """Waits until the server holds exactly `want` descriptors."""
    deadline = time.monotonic() + timeout
    while descriptors(server.pid) != want:
        if time.monotonic() > deadline:
            pytest.fail(f"server holds {descriptors(server.pid)} descriptors, "
                        f"expected {want}\n{server.output()}")
        time.sleep(0.02)


@harness.needs_netns
def test_garbage_leaves_server_serving(relay, targets):
    echo = targets(EchoTarget)
    server, port = relay(timeout=2)
    # Each worker makes its event loop's descriptors on its first connection:
    # give every worker one before counting.
    warm = 2 * (os.cpu_count() or 1)
    for _ in range(warm):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    wait_lines(server, r"error getting request .* EOF$", warm)
    base = harness.settled_descriptors(server.pid)
    rng = os.urandom
    garbage = []
    for i in range(20):
        wrong = client(port, password=f"wrong-{i}", timeout=5)
        wrong.send(oc.header_ipv4("127.0.0.1", echo.port) + rng(100))
        garbage.append(wrong)
    for i in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(rng(1 + (i * 37) % 400))
        garbage.append(s)
    # Meanwhile a proper client is served in full.
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port))
        data = rng(200000)
        assert echo_round_trip(c, data) == data
    for g in garbage:
        g.close()
    with client(port) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"still here")
        assert c.recv_exact(10) == b"still here"
    assert server.alive()
    # Every connection of the garbage ends (at the latest by the 2 s idle
    # time-out) and leaves no descriptor behind.
    wait_descriptors(server, base)
