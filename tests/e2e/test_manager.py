"""The manager socket against the real binary: commands, replies, the
subscriber set and the traffic report, and start-up's manager step."""

import json
import re
import signal
import socket
import subprocess

import pytest

import harness
import ostrel_client as oc
from manage import eventually, LOG, ManagerPeer, ctl_bin, new_lines, refused, scrape, serves, wait_in_order

QUIET = 0.5  # how long a datagram that must not come is waited for


@pytest.fixture
def managed(start_server, config_file, free_port):
    """managed(table={}, flags=()) -> (server, manager port): a server with
    those ports and a manager on 127.0.0.1."""
    def start(table=None, flags=()):
        table = table or {free_port(): "base-pw"}
        mport = free_port()
        cfg = config_file({"port_password": {str(p): pw for p, pw in table.items()}})
        server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{mport}", *flags])
        server.wait_for_line(rf"manager listening udp addr 127\.0\.0\.1:{mport} \.\.\.$")
        server.wait_signal_wait()
        return server, mport
    return start


def add(port, password):
    return "add: " + json.dumps({"server_port": port, "password": password})


def log_messages(server, start):
    """The standard log lines from `start` on, without their header and
    without the listener's "creating cipher" lines."""
    return [re.sub(LOG, "", line) for line in new_lines(server, start)
            if "creating cipher for port" not in line]


def test_add_rekey_and_remove(managed, echo, free_port):
    server, mport = managed()
    port = free_port()
    with ManagerPeer(mport) as m:
        start = server.mark()
        assert m.ask(add(port, "pw1") + "\r\n") == b"ok"
        server.wait_for_line(rf"server listening port {port} \.\.\.$", start=start)
        assert serves(port, "pw1", echo.port)

        with oc.Client(port, "aes-256-cfb", "pw1", timeout=5) as old:
            old.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x")
            assert old.recv_exact(1) == b"x"
            assert m.ask(add(str(port), "pw2")) == b"ok"  # the port as text
            wait_in_order(server, [rf"closing port {port} to update password$",
                                   rf"server listening port {port} \.\.\.$"], start=start)
            old.send(b"y")  # accepted by the old listener: goes on with the old key
            assert old.recv_exact(1) == b"y"
        assert serves(port, "pw2", echo.port)

        # The same password again changes nothing.
        before = server.mark()
        assert m.ask(add(port, "pw2")) == b"ok"
        assert m.ask("remove: " + json.dumps({"server_port": port})) == b"ok"
        server.wait_for_line(rf"closing port {port}$", start=before)
        assert log_messages(server, before)[0] == f"closing port {port}"
    assert log_messages(server, start) == [
        f"new port {port} added", f"server listening port {port} ...",
        f"closing port {port} to update password", f"server listening port {port} ...",
        f"closing port {port}"]
    # (A probe that still got in before the close adds an "error getting request" line.)
    assert eventually(lambda: refused(port))


@pytest.mark.parametrize("command, reply, err_line", [
    ("add:", b"err", "Failed to parse add req:  not JSON"),
    ("add: {\"server_port\": 8388", b"err", "Failed to parse add req:  not JSON"),
    ("add: [8388]", b"err", "Failed to parse add req:  not a JSON object"),
    ('add: {"password": "p"}', b"err", "Failed to parse add req:  no port"),
    ('add: {"server_port": 8388}', b"err", "Failed to parse add req:  no password"),
    ('add: {"server_port": 8388, "password": ""}', b"err", "Failed to parse add req:  no password"),
    ('add: {"server_port": 8388, "password": 5}', b"err", "Failed to parse add req:  no password"),
    ('add: {"server_port": "abc", "password": "p"}', b"err", None),
    ('add: {"server_port": true, "password": "p"}', b"err", None),
    ('add: {"server_port": "0", "password": "p"}', b"err", None),
    ("remove: {}", b"err", "Failed to parse remove req:  {}"),
    ("remove:  not json \r\n", b"err", "Failed to parse remove req:  not json"),
    ("remove: not\njson\x1b", b"err", "Failed to parse remove req:  not\\x0ajson\\x1b"),
    ('remove: {"server_port": "abc"}', b"err", None),
])
def test_bad_requests(managed, command, reply, err_line):
    server, mport = managed()
    with ManagerPeer(mport) as m:
        err = server.mark("stderr")
        assert m.ask(command) == reply
        if err_line:
            server.wait_for_line(rf"^{re.escape(err_line)}$", stream="stderr", start=err)
        assert m.ask("ping-stop") == b"pong"
        assert new_lines(server, err, "stderr") == ([err_line] if err_line else [])


def test_ports_from_texts_numbers_and_capital_keys(managed, free_port):
    server, mport = managed()
    port = free_port()
    with ManagerPeer(mport) as m:
        start = server.mark()
        for payload in ({"SERVER_PORT": port + 0.9, "PASSWORD": "a"},
                        {"server_port": f"+000{port}", "password": "b"}):
            assert m.ask("add: " + json.dumps(payload)) == b"ok"
        assert m.ask("remove: " + json.dumps({"Server_Port": f"0{port}"})) == b"ok"
        server.wait_for_line(rf"closing port {port}$", start=start)
        # A port that was never open: logged and "ok" all the same.
        assert m.ask('remove: {"server_port": 1}') == b"ok"
        server.wait_for_line(r"closing port 1$", start=start)


def test_unknown_commands_get_nothing(managed):
    server, mport = managed()
    with ManagerPeer(mport) as m:
        err = server.mark("stderr")
        for command in ("PING", "ADD: {}", "Remove: {}", "hello", " ping", "\x00ping"):
            m.send(command)
        m.send(b"")
        assert m.recv(QUIET) is None
        assert m.ask("pingpong") == b"pong"  # still served, and "ping..." subscribes
        # A datagram beyond 300 bytes is read as its first 300.
        assert m.ask("ping-stop" + "x" * 400) == b"pong"
        assert new_lines(server, err, "stderr") == []


def test_rejected_add_never_shows_the_password(managed):
    server, mport = managed()
    secret = "s3cret-do-not-print"
    with ManagerPeer(mport) as m:
        for command in ('add: {"password": "%s"}' % secret,
                        'add: {"password": "%s", "server_port": 1' % secret,
                        'add: ["%s"]' % secret):
            assert m.ask(command) == b"err"
        server.wait_for_line(r"not a JSON object$", stream="stderr")
    out = server.stdout.text() + server.stderr.text()
    assert secret not in out
    assert server.lines("stderr") == ["Failed to parse add req:  no port",
                                      "Failed to parse add req:  not JSON",
                                      "Failed to parse add req:  not a JSON object"]


def test_port_that_cannot_be_opened_does_not_end_the_program(managed, echo, free_port):
    base = free_port()
    server, mport = managed({base: "base-pw"})
    busy = free_port()
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", busy))
    blocker.listen()
    with ManagerPeer(mport) as m, oc.Client(base, "aes-256-cfb", "base-pw", timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"a")
        assert c.recv_exact(1) == b"a"
        start = server.mark()
        # "err" once the port is found not to open, the reason in the log.
        for port, text in ((-1, "-1"), (70000, "70000"), (busy, str(busy)), (0, "0"), (-0.5, "0")):
            mark = server.mark()
            assert m.ask(add(port, "x")) == b"err"
            server.wait_for_line(rf"error listening port {text}: .+$", start=mark)
            # Only a port that had to be tried (the busy one) was called added.
            added = [line for line in log_messages(server, mark) if line.startswith("new port")]
            assert added == ([f"new port {busy} added"] if port == busy else []), added
        assert server.alive()
        c.send(b"b")  # another user's connection goes on
        assert c.recv_exact(1) == b"b"
        blocker.close()
        # No entry was kept: the port is new to the next add.
        mark = server.mark()
        assert m.ask(add(busy, "x")) == b"ok"
        # "ok" comes once the port listens: it takes a client at once.
        assert serves(busy, "x", echo.port)
        server.wait_for_line(rf"server listening port {busy} \.\.\.$", start=mark)
        assert log_messages(server, mark)[:2] == [f"new port {busy} added", f"server listening port {busy} ..."]


@harness.needs_netns
def test_updates_of_one_port_are_serial(managed, echo, free_port, config_file):
    server, mport = managed()
    port = free_port()
    with ManagerPeer(mport) as m:
        # Two adds back to back: one listener, with the last password.
        start = server.mark()
        m.send(add(port, "first"))
        m.send(add(port, "second"))
        assert (m.recv(), m.recv()) == (b"ok", b"ok")
        wait_in_order(server, [rf"server listening port {port} \.\.\.$",
                               rf"closing port {port} to update password$",
                               rf"server listening port {port} \.\.\.$"], start=start)
        assert serves(port, "second", echo.port)
        assert not serves(port, "first", echo.port)

        # An add during a reload that re-keys the same port: no second listen,
        # and exactly one of the two passwords is in force.
        other = free_port()
        cfg = server.args[server.args.index("-c") + 1]
        config_file({"port_password": {str(port): "from-file", str(other): "o"}},
                    name=cfg.rsplit("/", 1)[1])
        start = server.mark()
        server.signal(signal.SIGHUP)
        assert m.ask(add(port, "from-manager")) == b"ok"
        server.wait_for_line(r"password updated$", start=start)
        # Each of the two re-keys the port (the passwords differ), one after the other.
        rekey = [rf"closing port {port} to update password$", rf"server listening port {port} \.\.\.$"]
        wait_in_order(server, rekey * 2, start=start)
        server.wait_signal_wait()
    assert [serves(port, pw, echo.port) for pw in ("from-file", "from-manager")].count(True) == 1
    assert not any("error listening" in line for line in server.lines())
    assert server.alive()


def test_ping_pong_and_subscriber_cap(managed):
    server, mport = managed()
    peers = []
    try:
        for _ in range(1024):
            p = ManagerPeer(mport)
            peers.append(p)
            assert p.ask("ping") == b"pong"
        assert peers[0].ask("ping") == b"pong"  # pinged again: now peers[1] pinged longest ago
        start = server.mark()
        with ManagerPeer(mport) as late, ManagerPeer(mport) as later:
            # A full set still takes a new subscriber: the one pinged longest ago leaves.
            assert late.ask("ping") == b"pong"
            server.wait_for_line(r"manager: 1024 subscribers already, "
                                 rf"127\.0\.0\.1:{late.sock.getsockname()[1]} takes the place of "
                                 rf"127\.0\.0\.1:{peers[1].sock.getsockname()[1]} \(pinged longest ago\)$",
                                 start=start)
            assert later.ask("ping") == b"pong"  # and the next oldest, peers[2]
            assert len(new_lines(server, start)) == 1  # one line, not one per replaced subscriber
            assert late.ask("ping-stop") == b"pong"
            # Room again: a ping takes no one's place and is logged again when the set next fills.
            mark = server.mark()
            assert peers[1].ask("ping") == b"pong"
            assert peers[2].ask("ping") == b"pong"
            server.wait_for_line(r"takes the place of .+$", start=mark)
    finally:
        for p in peers:
            p.close()


def test_report_cycle(managed, echo, free_port):
    """The one test that waits for a report cycle (up to 10 s)."""
    low = next(p for p in range(9000, 9999) if free_port_at(p))
    high = free_port()
    server, mport = managed({low: "pw", high: "pw"})
    data = b"z" * 1000
    with oc.Client(high, "aes-256-cfb", "pw", timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + data)
        assert c.recv_exact(len(data)) == data
    # A reload of the same file neither closes the port nor resets its total.
    start = server.mark()
    server.signal(signal.SIGHUP)
    server.wait_for_line(r"password updated$", start=start)

    # ostrel-ctl's stats and export wait for the same cycle.
    ctl = subprocess.Popen([ctl_bin(), "-a", f"127.0.0.1:{mport}", "stats"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    listen = free_port()
    export = subprocess.Popen([ctl_bin(), "-a", f"127.0.0.1:{mport}", "export", "--listen",
                               f"127.0.0.1:{listen}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with ManagerPeer(mport) as twice, ManagerPeer(mport) as stopped:
        assert twice.ask("ping") == b"pong"
        assert twice.ask("ping") == b"pong"
        assert stopped.ask("ping") == b"pong"
        assert stopped.ask("ping-stop") == b"pong"
        report = twice.recv(timeout=12)
        # Both ports, in byte order of their text (the 5-digit port first), compact.
        assert report == ("stat: " + json.dumps({str(high): 2 * len(data), str(low): 0},
                                                separators=(",", ":"))).encode()
        assert str(high) < str(low)
        assert twice.recv(timeout=1) is None  # one report per cycle, however often it pinged
        assert stopped.recv(timeout=QUIET) is None
    out, err = ctl.communicate(timeout=15)
    assert (ctl.returncode, err) == (0, "")
    assert [line.split() for line in out.splitlines()] == [
        ["PORT", "BYTES", "HUMAN"], [str(high), "2000", "2.0", "KiB"], [str(low), "0", "0", "B"]]

    try:
        manager = (("manager", f"127.0.0.1:{mport}"),)
        total = lambda port: (scrape(listen) or {}).get(("ostrel_manager_port_bytes_total",
                                                         manager + (("port", str(port)),)))
        assert eventually(lambda: total(high) == 2000, timeout=5)
        assert total(low) == 0
        export.send_signal(signal.SIGTERM)
        assert export.wait(10) == 0
    finally:
        if export.poll() is None:
            export.kill()


def free_port_at(port):
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            with socket.socket(socket.AF_INET6, kind) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
        return True
    except OSError:
        return False


def test_manager_address_that_does_not_resolve(start_server, config_file, free_port):
    port = free_port()
    cfg = config_file({"server_port": port, "password": "pw"})
    server = start_server(["-c", cfg, "-manager-address", "no-such-host.invalid:6001"])
    assert server.wait_exit(15) == 1
    assert re.match(r"^Can't resolve address:  .+$", server.stderr.text())
    # The ports were opened first.
    assert f"server listening port {port} ..." in server.stdout.text()
    assert "manager listening" not in server.stdout.text()


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.1:abc:1"])
def test_manager_address_malformed(start_server, config_file, free_port, address):
    cfg = config_file({"server_port": free_port(), "password": "pw"})
    server = start_server(["-c", cfg, "-manager-address", address])
    assert server.wait_exit() == 1
    assert server.stderr.text().startswith("Can't resolve address:  ")


def test_manager_socket_in_use(start_server, config_file, free_port):
    mport = free_port()
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("127.0.0.1", mport))
    try:
        cfg = config_file({"server_port": free_port(), "password": "pw"})
        server = start_server(["-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
        assert server.wait_exit() == 1
        assert re.fullmatch(rf"Error listening: listen udp 127\.0\.0\.1:{mport}: bind: .+\n",
                            server.stderr.text())
    finally:
        blocker.close()


def test_manager_address_printed_as_typed(start_server, config_file, free_port):
    mport = free_port()
    cfg = config_file({"server_port": free_port(), "password": "pw"})
    server = start_server(["-c", cfg, "-manager-address", f"localhost:{mport}"])
    server.wait_for_line(rf"manager listening udp addr localhost:{mport} \.\.\.$")
    with ManagerPeer(mport) as m:  # a name resolves to its IPv4 address first
        assert m.ask("ping") == b"pong"
