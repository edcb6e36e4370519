"""The hang-up reload against the real binary: the file is read again and the
open ports are made to match its port table."""

import os
import re
import signal
import socket
import subprocess
import sys

import pytest

import harness
import ostrel_client as oc
from manage import LOG, HeldStdout, ctl_bin, new_lines, refused, serves


@pytest.fixture
def served(start_server, config_file):
    """served(table, **file_keys, flags=()) -> (server, write): a server
    started from a file with that port table; write(table, **keys) rewrites
    the file for the next reload."""
    def start(table, flags=(), **keys):
        def write(table, **keys):
            content = {"port_password": {str(p): pw for p, pw in table.items()}, **keys}
            return config_file(content)
        cfg = write(table, **keys)
        server = start_server(["-c", cfg, *flags])
        for port in table:
            server.wait_for_line(rf"server listening port {port} \.\.\.$")
        server.wait_signal_wait()
        return server, write
    return start


def reload(server):
    """Sends a hang-up and waits for the reload to end; returns the stdout
    lines it wrote."""
    start = server.mark()
    server.signal(signal.SIGHUP)
    server.wait_for_line(r"(password updated|error parsing config file)", start=start)
    server.wait_signal_wait()
    return new_lines(server, start)


def messages(lines):
    """The log lines without their header, and without the listener's
    "creating cipher" lines, which a connection made before may still add."""
    return [re.sub(LOG, "", line) for line in lines if "creating cipher for port" not in line]


def test_unchanged_file_writes_two_lines_and_keeps_connections(served, echo, free_port):
    port = free_port()
    server, write = served({port: "pw"})
    with oc.Client(port, "aes-256-cfb", "pw", timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"before")
        assert c.recv_exact(6) == b"before"
        assert messages(reload(server)) == ["updating password", "password updated"]
        c.send(b"after")
        assert c.recv_exact(5) == b"after"
    assert server.lines("stderr") == []


@harness.needs_netns
def test_changed_password_rekeys_the_port(served, echo, free_port):
    port = free_port()
    server, write = served({port: "old-pw"})
    with oc.Client(port, "aes-256-cfb", "old-pw", timeout=5) as old:
        old.send(oc.header_ipv4("127.0.0.1", echo.port) + b"one")
        assert old.recv_exact(3) == b"one"
        write({port: "new-pw"})
        assert messages(reload(server)) == [
            "updating password",
            f"closing port {port} to update password",
            f"server listening port {port} ...",
            "password updated",
        ]
        # The connection of the old listener goes on with the old key.
        old.send(b"two")
        assert old.recv_exact(3) == b"two"
    assert serves(port, "new-pw", echo.port)
    assert not serves(port, "old-pw", echo.port)


def test_removed_and_added_ports(served, echo, free_port):
    kept, gone, added = free_port(), free_port(), free_port()
    server, write = served({kept: "pw", gone: "pw"})
    write({kept: "pw", added: "pw2"})
    lines = messages(reload(server))
    assert lines[0] == "updating password" and lines[-1] == "password updated"
    assert sorted(lines[1:-1]) == sorted([
        f"new port {added} added",
        f"server listening port {added} ...",
        f"closing port {gone} as it's deleted",
    ])
    assert lines.index(f"new port {added} added") < lines.index(f"server listening port {added} ...")
    assert refused(gone)
    assert serves(kept, "pw", echo.port)
    assert serves(added, "pw2", echo.port)


def test_added_and_rekeyed_port_with_udp_flag(served, echo, free_port):
    port, added = free_port(), free_port()
    server, write = served({port: "pw"}, flags=["-u"])
    write({port: "pw", added: "pw2"})
    lines = messages(reload(server))
    assert f"new port {added} added" in lines
    assert f"new udp port {added} added" in lines
    assert serves(added, "pw2", echo.port)
    write({port: "pw", added: "pw3"})
    lines = messages(reload(server))
    assert f"closing port {added} to update password" in lines
    assert f"closing udp port {added} to update password" in lines
    assert serves(added, "pw3", echo.port)


@pytest.mark.parametrize("content, reason", [
    ("{", r".+"),
    ('{"port_password": {"1": 2}}', r".+"),
    ('{"method": "no-such-method", "port_password": {"PORT": "pw"}}',
     r"Unsupported encryption method: no-such-method"),
])
def test_file_refused_changes_nothing(served, config_file, echo, free_port, content, reason):
    port, other = free_port(), free_port()
    server, write = served({port: "pw"})
    path = config_file(content.replace("PORT", str(other)))
    lines = messages(reload(server))
    assert lines[0] == "updating password"
    assert re.fullmatch(rf"error parsing config file {re.escape(path)} to update password: {reason}",
                        lines[1]), lines
    assert len(lines) == 2
    assert serves(port, "pw", echo.port)
    assert refused(other)


def test_file_without_ports(served, config_file, echo, free_port):
    port = free_port()
    server, write = served({port: "pw"})
    config_file({"method": "aes-256-cfb"})
    start, err = server.mark(), server.mark("stderr")
    server.signal(signal.SIGHUP)
    server.wait_for_line(r"^must specify both port and password$", stream="stderr", start=err)
    server.wait_for_line(r"updating password$", start=start)
    server.wait_signal_wait()
    assert messages(new_lines(server, start)) == ["updating password"]  # no "password updated"
    assert serves(port, "pw", echo.port)
    # Nothing was closed, and a later file that lists the port leaves it alone.
    write({port: "pw"})
    assert messages(reload(server)) == ["updating password", "password updated"]


def test_file_without_method_gets_the_default(served, config_file, echo, free_port):
    port, added = free_port(), free_port()
    server, write = served({port: "pw"}, method="chacha20-ietf")
    config_file({"port_password": {str(port): "pw", str(added): "pw2"}})
    assert f"server listening port {added} ..." in messages(reload(server))
    assert serves(added, "pw2", echo.port, method="aes-256-cfb")


def test_file_timeout_takes_effect(served, echo, free_port):
    port = free_port()
    server, write = served({port: "pw"})  # -t 300 in force after start-up
    write({port: "pw"}, timeout=1)
    reload(server)
    with oc.Client(port, "aes-256-cfb", "pw", timeout=10) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"x")
        assert c.recv_exact(1) == b"x"
        c.wait_closed()  # the file's 1 s idle time-out ends it


def test_port_that_cannot_be_opened_does_not_end_the_program(served, echo, free_port):
    port, busy, added = free_port(), free_port(), free_port()
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", busy))
    blocker.listen()
    try:
        server, write = served({port: "pw"})
        with oc.Client(port, "aes-256-cfb", "pw", timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"a")
            assert c.recv_exact(1) == b"a"
            write({port: "pw", busy: "x", "-1": "x", "70000": "x", "0": "x", "": "x", added: "pw2"})
            lines = messages(reload(server))
            assert lines[-1] == "password updated"
            for bad in (busy, -1, 70000, 0, ""):
                assert any(re.fullmatch(rf"error listening port {bad}: .+", line) for line in lines), lines
            # A port no listener could open is refused before it is called
            # added; only the busy one, which had to be tried, was.
            assert sorted(line for line in lines if line.startswith("new port")) == sorted(
                [f"new port {busy} added", f"new port {added} added"]), lines
            assert server.alive()
            c.send(b"b")
            assert c.recv_exact(1) == b"b"
        assert serves(added, "pw2", echo.port)
    finally:
        blocker.close()
    # No entry was kept for the busy port: once free, the next reload opens it as new.
    assert f"new port {busy} added" in messages(reload(server))
    assert serves(busy, "x", echo.port)


def test_hangup_burst_during_a_reload_gives_one_more(config_file, free_port):
    port = free_port()
    cfg = config_file({"port_password": {str(port): "pw"}})
    with HeldStdout(["-c", cfg]) as server:
        server.wait_line(rf"server listening port {port} \.\.\.$")
        server.wait_main_thread("sigtimedwait")
        start = len(server.lines)
        server.hold()
        server.proc.send_signal(signal.SIGHUP)
        server.wait_main_thread("pipe_write")  # the reload waits to write "updating password"
        for _ in range(3):
            server.proc.send_signal(signal.SIGHUP)
        server.release()
        first = server.wait_line(r"password updated$", start=start)
        server.wait_line(r"password updated$", start=first + 1)  # the one held hang-up
        # Back in the signal wait; a third reload would have begun at once.
        server.wait_main_thread("sigtimedwait")
        server.hold()  # reads whatever else was written
        assert messages(server.lines[start:]) == ["updating password", "password updated"] * 2


def test_file_that_is_not_regular_changes_nothing(served, echo, free_port):
    # A named pipe without a writer would hold the reload (and every later
    # one) for good: it is refused at once.
    port = free_port()
    server, write = served({port: "pw"})
    path = write({port: "pw"})
    os.unlink(path)
    os.mkfifo(path, 0o600)
    assert messages(reload(server)) == [
        "updating password",
        f"error parsing config file {path} to update password: open {path}: not a regular file",
    ]
    assert serves(port, "pw", echo.port)
    os.unlink(path)
    write({port: "pw"})
    assert messages(reload(server)) == ["updating password", "password updated"]


@pytest.mark.parametrize("change, status, said", [
    ("new port", 0, r"^process {pid} reloaded its configuration; every port is open$"),
    ("broken file", 1, r"^ostrel-ctl: reload: process {pid} refused its configuration file"),
    ("busy port", 1, r"^ostrel-ctl: reload: process {pid} applied its configuration, but a port of it is not open"),
])
def test_ctl_reload_waits_for_the_outcome(served, config_file, echo, free_port, change, status, said):
    """ostrel-ctl reload (the units' ExecReload=) exits with what the reload
    came to, which a bare hang-up cannot tell."""
    port, other = free_port(), free_port()
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        server, write = served({port: "pw"})
        if change == "broken file":
            with open(write({port: "pw"}), "w") as f:
                f.write('{"port_password": ')
        else:
            write({port: "pw", other: "pw2"})
        if change == "busy port":
            blocker.bind(("::", other))
            blocker.listen()
        start = server.mark()
        r = subprocess.run([ctl_bin(), "reload", str(server.pid)], capture_output=True, text=True, timeout=30)
        assert r.returncode == status, r
        assert re.search(said.format(pid=server.pid), r.stdout if status == 0 else r.stderr), r
        # The answer comes once the reload has ended.
        assert any(re.search(r"password updated$|error parsing config file", line)
                   for line in server.lines()[start:]), server.output()
        assert serves(port, "pw", echo.port)
        if change == "new port":
            assert serves(other, "pw2", echo.port)
    finally:
        blocker.close()


@pytest.mark.parametrize("args, message", [
    (["reload", "0"], "reload: PID must be a process id above 0"),
    (["reload", "-1"], "unknown option -1"),
    (["reload", "+5"], "reload: PID must be a process id above 0"),
    (["reload", "12x"], "reload: PID must be a process id above 0"),
    (["reload"], "reload: too few arguments"),
])
def test_ctl_reload_refuses_what_is_no_pid(args, message):
    # Never a signal to a process group (0, -1) or a pid read loosely.
    r = subprocess.run([ctl_bin(), *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and message in r.stderr, r


def test_ctl_reload_of_a_process_that_does_not_answer_fails():
    """A process that takes the hang-up but is no server: no answer."""
    sleeper = subprocess.Popen([sys.executable, "-c", "import signal, time; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
                                "print('ready', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
    try:
        assert sleeper.stdout.readline().strip() == "ready"
        r = subprocess.run([ctl_bin(), "-t", "0.5", "reload", str(sleeper.pid)], capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == 1 and f"no answer from process {sleeper.pid} within 0.5 s" in r.stderr, r
    finally:
        sleeper.kill()
        sleeper.wait()
