"""Start-up of the real binary: version, command-line errors, configuration
problems, the port table and the hang-up wait."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

import harness
import ostrel_client as oc
from targets import UdpEchoTarget

# The -h listing, byte for byte, as the unit tests pin it (named there
# after the program, here after the binary's path).
USAGE_FILE = harness.REPO / "tests/unit/ostrel-server/ops/server_usage.txt"


def usage(binary):
    first, body = USAGE_FILE.read_text().split("\n", 1)
    assert first == "Usage of ostrel-server:"
    return f"Usage of {binary}:\n" + body


def test_version(server_bin, tmp_path):
    # No file is read: a missing directory on the -c path does not matter.
    r = harness.run_server(["-version", "-c", tmp_path / "no" / "config.json"], cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"ostrel version {harness.version()}\n", "")


@pytest.mark.parametrize("args, message", [
    (["-p", "abc"], 'invalid value "abc" for flag -p: parse error'),
    (["-version", "-p", "abc"], 'invalid value "abc" for flag -p: parse error'),
    (["-p", "08388"], 'invalid value "08388" for flag -p: parse error'),
    (["-t", "99999999999999999999"], 'invalid value "99999999999999999999" for flag -t: value out of range'),
    (["-t", "-1", "-p", "8388", "-k", "x"], 'invalid value "-1" for flag -t: value out of range'),
    (["-t=-300"], 'invalid value "-300" for flag -t: value out of range'),
    (["-u=maybe"], 'invalid boolean value "maybe" for -u: parse error'),
    (["-nosuch"], "flag provided but not defined: -nosuch"),
    (["---p"], "bad flag syntax: ---p"),
    (["-k"], "flag needs an argument: -k"),
    (["-replay-window", "-1"], 'invalid value "-1" for flag -replay-window: value out of range'),
    (["-replay-window", "0x10000001"], 'invalid value "0x10000001" for flag -replay-window: value out of range'),
    (["-deny", "10.0.0.0/8,nope"], 'invalid value "10.0.0.0/8,nope" for flag -deny: "nope" is not an IP address'),
])
def test_command_line_errors(server_bin, tmp_path, args, message):
    r = harness.run_server(args, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == message + "\n" + usage(server_bin)


@pytest.mark.parametrize("arg", ["-h", "-help", "--help"])
def test_help(server_bin, tmp_path, arg):
    r = harness.run_server([arg, "-version"], cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", usage(server_bin))


def test_missing_file_and_only_password(server_bin, tmp_path):
    r = harness.run_server(["-c", "absent.json", "-k", "secret"], cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "must specify both port and password\n")


@pytest.mark.parametrize("content", [
    "{",
    "",
    '{"server_port": "8388", "password": "x"}',
    '{"timeout": 1.5}',
    '{"port_password": {"8388": 1}}',
    "[]",
    '{"server_port": 8388} trailing',
])
def test_malformed_file(server_bin, tmp_path, config_file, content):
    config_file(content, name="bad.json")
    # The name is printed as typed, not resolved.
    r = harness.run_server(["-c", "./bad.json", "-p", "8388", "-k", "x"], cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert r.stderr.startswith("error reading ./bad.json: "), r.stderr
    assert r.stderr.endswith("\n") and r.stderr.count("\n") == 1, r.stderr
    assert len(r.stderr) > len("error reading ./bad.json: \n")


def test_unreadable_path_is_not_a_missing_file(server_bin, tmp_path):
    # A directory exists but cannot be read as a file: a start-up failure.
    (tmp_path / "conf.d").mkdir()
    r = harness.run_server(["-c", "conf.d", "-p", "8388", "-k", "x"], cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("error reading conf.d: "), r.stderr


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_file_that_is_not_regular_is_refused_at_once(server_bin, tmp_path, kind):
    # A named pipe without a writer would block start-up for good.
    if kind == "fifo":
        os.mkfifo(tmp_path / "conf.fifo", 0o600)
        path = "conf.fifo"
    else:
        path = "/dev/null"
    r = harness.run_server(["-c", path, "-p", "8388", "-k", "x"], cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"error reading {path}: open {path}: not a regular file\n"


def test_table_wins_over_single_port(start_server, tmp_path, config_file, free_port):
    cfg = config_file({"port_password": {str(free_port()): "secret"}, "method": "aes-256-cfb"})
    s = start_server(["-c", cfg, "-p", "8388", "-k", "other"], cwd=tmp_path)
    s.wait_for_line(r"^given port_password, ignore server_port and password option$", stream="stderr")
    s.wait_signal_wait()
    assert s.alive()


def test_missing_file_with_port_and_password_waits(start_server, tmp_path):
    s = start_server(["-c", tmp_path / "missing" / "config.json", "-p", "8388", "-k", "pw"], cwd=tmp_path)
    s.wait_signal_wait()
    # A hang-up is taken by the signal wait and does not end the process: the
    # later termination request is what ends it.
    s.signal(signal.SIGHUP)
    s.signal(signal.SIGHUP)
    s.signal(signal.SIGTERM)
    status = s.wait_exit()
    assert status == 0, harness.signal_name(status)  # the clean stop
    assert s.lines("stderr") == []


def _threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def test_core_is_a_maximum_not_a_thread_count(start_server, config_file, free_port):
    # -core names the most cores to use: a huge value gives one worker per CPU
    # instead of thousands of threads (and an abort when they run out).
    port = free_port()
    cfg = config_file({"server_port": port, "password": "secret"})
    s = start_server(["-c", cfg, "-core", "100000"])
    s.wait_for_line(rf"server listening port {port} \.\.\.")
    assert s.proc.poll() is None
    # Workers, the port controller, the main thread and a few helpers.
    assert _threads(s.pid) <= len(os.sched_getaffinity(0)) + os.cpu_count() + 8


def _listening_sockets(pid, port):
    """The server's sockets listening on the TCP port, both families."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(f":{port:04X}") and fields[3] == "0A" and fields[9] in inodes:
                    count += 1
    return count


@pytest.mark.parametrize("wrapper, args, workers, reason", [
    # One CPU allowed: one worker and one listener, whatever the host has.
    (["taskset", "-c", "0"], [], 1, "affinity mask of 1 CPU"),
    (["taskset", "-c", "0"], ["-core", "4"], 1, "affinity mask of 1 CPU"),
    ([], ["-core", "2"], 2, "-core 2"),
])
def test_workers_follow_the_cpus_the_process_may_use(start_server, config_file, free_port, wrapper, args,
                                                     workers, reason):
    if wrapper and 0 not in os.sched_getaffinity(0):
        pytest.skip("CPU 0 is not in this process's affinity mask")
    if not wrapper and len(os.sched_getaffinity(0)) <= workers:
        pytest.skip(f"{workers} CPUs or fewer: -core {workers} would not be what sets the count")
    port = free_port()
    cfg = config_file({"server_port": port, "password": "secret"})
    s = start_server(["-c", cfg, *args], wrapper=wrapper)
    start = s.wait_for_line(r"ostrel-server \S+ starting, open file limit \S+, (\d+) workers? \((.*)\)$")
    assert (int(start.group(1)), start.group(2)) == (workers, reason)
    s.wait_for_line(rf"server listening port {port} \.\.\.")
    # One listener per worker (dual-stack: one socket each).
    assert _listening_sockets(s.pid, port) == workers


def test_log_line_to_a_closed_pipe_does_not_end_the_server(server_bin, tmp_path, free_port):
    # Any client can make the server log a line; when standard output is a
    # pipe whose reader has gone, the line is dropped and the server goes on.
    port = free_port()
    cfg = harness.write_config(tmp_path, {"server_port": port, "password": "secret"})
    proc = subprocess.Popen([server_bin, "-c", str(cfg)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while b"server listening port" not in proc.stdout.readline():
            assert proc.poll() is None, "the server ended before it listened"
        proc.stdout.close()
        for _ in range(3):  # each connects and leaves: "error getting request ... EOF"
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.shutdown(socket.SHUT_WR)
                # The server closes its side after it wrote the line (on a worker thread).
                assert c.recv(1) == b""
        assert proc.poll() is None, f"the server ended with {proc.returncode}"
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    finally:
        proc.kill()
        proc.wait()


def _read_until(pipe, text, timeout=harness.DEFAULT_TIMEOUT):
    """Reads the pipe until `text` has come; returns what was read."""
    data, deadline = b"", time.monotonic() + timeout
    while text not in data:
        left = deadline - time.monotonic()
        assert left > 0 and select.select([pipe], [], [], left)[0], f"no {text!r} in {data!r}"
        chunk = os.read(pipe.fileno(), 65536)
        assert chunk, f"pipe closed before {text!r}: {data!r}"
        data += chunk
    return data


@pytest.mark.parametrize("closed", [(0,), (1,), (2,), (0, 1, 2)])
def test_closed_standard_descriptors_get_dev_null(server_bin, tmp_path, free_port, echo, closed):
    # Started with a standard descriptor closed, the server must not let one
    # of its own sockets or eventfds take that number and receive log lines.
    port = free_port()
    cfg = harness.write_config(tmp_path, {"server_port": port, "password": "secret"})
    # The shell closes them and becomes the server (no preexec_fn: the suite has threads).
    close = " ".join(f"{fd}>&-" for fd in closed)
    proc = subprocess.Popen(["sh", "-c", f'exec "$@" {close}', "sh", server_bin, "-c", str(cfg), "-d"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if 1 not in closed:
            _read_until(proc.stdout, b"server listening port")
        else:
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while "sigtimedwait" not in open(f"/proc/{proc.pid}/wchan").read():
                assert proc.poll() is None and time.monotonic() < deadline, "server did not start"
                time.sleep(0.01)
        # Log lines (standard and debug) from a client that leaves without a
        # header, then one that is relayed.
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        with oc.Client(port, "aes-256-cfb", "secret", timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"still relays")
            assert c.recv_exact(12) == b"still relays"
        if 1 not in closed:
            _read_until(proc.stdout, b"error getting request")
        for fd in (0, 1, 2):
            target = os.readlink(f"/proc/{proc.pid}/fd/{fd}")
            if fd in closed:
                assert target == "/dev/null", (fd, target)
            else:
                assert target.startswith("pipe:"), (fd, target)
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()


@pytest.mark.parametrize("flags", [[], ["-u"]], ids=["streams", "streams-and-datagrams"])
def test_thousands_of_ports_fit_the_descriptor_limit(flags, start_server, config_file, echo, targets):
    """7,000 ports on 15 workers under a limit of 20,000 descriptors: a port's
    sockets shrink from one per worker to one, so that they stay near a
    quarter of the limit rather than needing 105,000 (210,000 with -u), and
    the last port relays."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed (util-linux)")
    first, count = 10000, 7000  # below free_port's range: nothing else binds them here
    ports = range(first, first + count)
    cfg = config_file({"port_password": {str(p): f"pw-{p}" for p in ports}})
    server = start_server(["-core", "15", "-c", cfg, *flags],
                          wrapper=["prlimit", "--nofile=20000:20000", "--"])
    server.wait_for_line(r"open file limit 20000, \d+ workers? \(.*\)$")
    server.wait_signal_wait(timeout=60)
    listening = sum(bool(re.search(r"server listening port \d+ \.\.\.$", line)) for line in server.lines())
    assert listening == count, server.output()[-2000:]
    assert server.alive()
    last = ports[-1]
    with oc.Client(last, "aes-256-cfb", f"pw-{last}", timeout=5) as c:
        c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"the last port")
        assert c.recv_exact(13) == b"the last port"
    if "-u" in flags:
        udp_echo = targets(UdpEchoTarget)
        with oc.DatagramClient(last, "aes-256-cfb", f"pw-{last}") as d:
            d.send(oc.header_ipv4("127.0.0.1", udp_echo.port), b"a datagram")
            assert d.recv()[1] == b"a datagram"
    sides = 2 if "-u" in flags else 1
    assert harness.descriptors(server.pid) < count * sides + 1000
