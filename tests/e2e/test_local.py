"""ostrel-local end to end: real applications (curl, a few lines of Python's
socket for SOCKS5 UDP and the handshake's errors) through the client and
the server to targets on loopback."""

import socket
import struct
import subprocess

import pytest

import harness
from local_chain import (Chain, FileServer, SilentPort, TlsFileServer, chain, curl, local_bin,  # noqa: F401
                         make_data_dir, sha256_file)
from targets import EchoTarget, UdpEchoTarget


@pytest.fixture(scope="module")
def data():
    import shutil
    d, digests = make_data_dir()
    yield d, digests
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def web(data):
    s = FileServer(data[0])
    yield s
    s.stop()


@pytest.fixture(scope="module")
def tls_web(data):
    s = TlsFileServer(data[0])
    yield s
    s.stop()


def _mode_args(mode, c, web, tls_web, name):
    proxy = f"127.0.0.1:{c.port}"
    if mode == "socks5-hostname":
        return ["--socks5-hostname", proxy, f"http://localhost:{web.port}/{name}"]
    if mode == "socks5":
        return ["--socks5", proxy, f"http://127.0.0.1:{web.port}/{name}"]
    if mode == "http-connect":
        return ["-x", f"http://{proxy}", "-k", f"https://localhost:{tls_web.port}/{name}"]
    if mode == "http-absolute":
        return ["-x", f"http://{proxy}", f"http://localhost:{web.port}/{name}"]
    raise ValueError(mode)


MODES = ["socks5-hostname", "socks5", "http-connect", "http-absolute"]
METHODS = ["aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
           "des-cfb", "bf-cfb", "cast5-cfb", "rc4-md5", "rc4-md5-6", "chacha20", "chacha20-ietf", "salsa20"]
# 200 MB once per mode, each with another method; 4 MB for every method,
# the modes taken in turn: the whole table in well under a minute.
CASES = ([(mode, method, "big.bin") for mode, method in
          zip(MODES, ["aes-256-cfb", "chacha20-ietf", "aes-128-ctr", "aes-256-cfb"])] +
         [(MODES[i % 4], method, "small.bin") for i, method in enumerate(METHODS)])


@pytest.mark.parametrize("mode,method,name", CASES, ids=[f"{m}-{x}-{n.split('.')[0]}" for m, x, n in CASES])
def test_curl_fetches_through_the_chain(chain, data, web, tls_web, tmp_path, mode, method, name):
    c = chain(method)
    out = tmp_path / "body"
    r = curl(_mode_args(mode, c, web, tls_web, name), out)
    assert r.returncode == 0, f"curl: {r.stderr}\n{c.local.output()}\n{c.server.output()}"
    assert sha256_file(out) == data[1][name]


def test_tcp_tunnel_relays_to_its_fixed_target(chain, data, web, tmp_path):
    c = chain(local_args=["-L", f"{harness.free_port()}:127.0.0.1:{web.port}"])
    port = int(c.local.wait_for_line(r"tunnel 127\.0\.0\.1:(\d+) ->").group(1))
    out = tmp_path / "body"
    r = curl([f"http://127.0.0.1:{port}/small.bin"], out)
    assert r.returncode == 0, r.stderr
    assert sha256_file(out) == data[1]["small.bin"]


def _socks_connect(port, request, greeting=b"\x05\x01\x00"):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(greeting)
    assert s.recv(2) == b"\x05\x00"
    s.sendall(request)
    return s


def _recv_all(s, n):
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            break
        got += b
    return got


def test_socks5_udp_associate_relays_to_an_echo_target(chain, targets):
    echo = targets(UdpEchoTarget)
    c = chain(server_args=["-u"], local_args=["-u"])
    ctl = _socks_connect(c.port, b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = _recv_all(ctl, 10)
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo.port)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    for payload in (b"first", b"x" * 1400):
        u.sendto(header + payload, relay)
        data, frm = u.recvfrom(65536)
        assert frm == relay
        assert data == header + payload
    # A fragment and a datagram of another sender go nowhere.
    u.sendto(b"\x00\x00\x01" + header[3:] + b"fragment", relay)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.sendto(header + b"stranger", relay)
    u.sendto(header + b"last", relay)
    data, _ = u.recvfrom(65536)
    assert data == header + b"last"
    assert [p for p, _ in echo.received] == [b"first", b"x" * 1400, b"last"]
    ctl.close()
    other.close()
    u.close()


def test_udp_tunnel_relays_each_sender_to_its_target(chain, targets):
    echo = targets(UdpEchoTarget)
    port = harness.free_port()
    c = chain(server_args=["-u"], local_args=["-L", f"{port}:127.0.0.1:{echo.port}/udp"])
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for i, s in enumerate(senders):
        s.settimeout(5)
        s.sendto(b"hello %d" % i, ("127.0.0.1", port))
    for i, s in enumerate(senders):
        data, frm = s.recvfrom(65536)
        assert data == b"hello %d" % i and frm == ("127.0.0.1", port)
    assert echo.wait_received(2)
    # One association of the server per sender.
    assert len({peer for _, peer in echo.received}) == 2
    for s in senders:
        s.close()


V4 = b"\x01\x7f\x00\x00\x01\x00\x50"
REFUSED = b"\x05\x05\x00\x01" + bytes(6)
OK = b"\x05\x00"

# id, client args, server up, exchanges (what the application sends, what
# the client answers); after the last the client closes the connection.
HANDSHAKE_CASES = [
    ("wrong-version", [], True, [(b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", b"")]),
    ("no-acceptable-method", [], True, [(b"\x05\x01\x01", b"\x05\xff")]),
    ("bind", [], True, [(b"\x05\x01\x00", OK), (b"\x05\x02\x00" + V4, b"\x05\x07\x00\x01" + bytes(6))]),
    ("unknown-command", [], True, [(b"\x05\x01\x00", OK), (b"\x05\x09\x00" + V4, b"\x05\x07\x00\x01" + bytes(6))]),
    ("udp-without-u", [], True, [(b"\x05\x01\x00", OK), (b"\x05\x03\x00" + V4, b"\x05\x07\x00\x01" + bytes(6))]),
    ("unknown-address-type", [], True,
     [(b"\x05\x01\x00", OK), (b"\x05\x01\x00\x05" + bytes(6), b"\x05\x08\x00\x01" + bytes(6))]),
    ("server-down", [], False, [(b"\x05\x01\x00", OK), (b"\x05\x01\x00" + V4, REFUSED)]),
    ("auth-wrong-password", ["-auth", "alice:pw"], True,
     [(b"\x05\x02\x00\x02", b"\x05\x02"), (b"\x01\x05alice\x02pX", b"\x01\x01")]),
    ("auth-not-offered", ["-auth", "alice:pw"], True, [(b"\x05\x01\x00", b"\x05\xff")]),
]


@pytest.mark.parametrize("args,server_up,exchanges", [c[1:] for c in HANDSHAKE_CASES],
                         ids=[c[0] for c in HANDSHAKE_CASES])
def test_socks5_handshake_errors(chain, args, server_up, exchanges):
    c = chain(local_args=args, server=server_up)
    s = socket.create_connection(("127.0.0.1", c.port), timeout=5)
    for send, answer in exchanges:
        s.sendall(send)
        assert _recv_all(s, len(answer)) == answer
    try:
        assert s.recv(64) == b""
    except ConnectionResetError:
        pass
    s.close()
    if not server_up:
        c.local.wait_for_line(rf"connect to 127\.0\.0\.1:{c.server_port} failed: .*refused")


# The client's bound on a connect to the server (kServerConnectTimeout), and
# what each waits beyond it before calling the client hung: the kernel alone
# would keep retrying the SYN for about two minutes.
SERVER_CONNECT_TIMEOUT = 10
HUNG_AFTER = SERVER_CONNECT_TIMEOUT + 30

# id, what the application sends, what the client answers before it closes.
SILENT_SERVER_CASES = [
    ("socks5", b"\x05\x01\x00\x05\x01\x00" + V4, OK + b"\x05\x04\x00\x01" + bytes(6)),
    ("http-connect", b"CONNECT h:1 HTTP/1.1\r\n\r\n", b"HTTP/1.1 502 Bad Gateway\r\n"),
    ("http-absolute", b"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", b"HTTP/1.1 502 Bad Gateway\r\n"),
    ("tunnel", b"", b""),
]


def test_a_server_that_never_answers_fails_each_request_at_the_connect_time_out(chain):
    hole = SilentPort()
    try:
        tunnel_port = harness.free_port()
        c = chain(server=False, server_port=hole.port, local_args=["-L", f"{tunnel_port}:127.0.0.1:9"])
        mark = c.local.mark()

        def ask(case):
            _, send, answer = case
            s = socket.create_connection(("127.0.0.1", tunnel_port if case[0] == "tunnel" else c.port),
                                         timeout=HUNG_AFTER)
            try:
                s.sendall(send)
                got = _recv_all(s, len(answer))
                try:
                    rest = s.recv(4096) if answer.startswith(b"HTTP") else b""
                    while rest:  # the rest of the response, then the close
                        rest = s.recv(4096)
                    end = s.recv(1)
                except ConnectionResetError:
                    end = b""
                return got, end
            except TimeoutError:
                return "hung", None
            finally:
                s.close()

        # All at once: one time-out's wait for the whole table.
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(len(SILENT_SERVER_CASES)) as pool:
            results = list(pool.map(ask, SILENT_SERVER_CASES))
        for (name, _, answer), (got, end) in zip(SILENT_SERVER_CASES, results):
            assert got == answer and end == b"", f"{name}: {got!r}\n{c.local.output()}"
        # One line a request, in the server's log format.
        line = rf"connect to 127\.0\.0\.1:{hole.port} failed: dial tcp 127\.0\.0\.1:{hole.port}: i/o timeout$"
        at = mark
        for _ in SILENT_SERVER_CASES:
            found = c.local.stdout.wait_for(line, harness.DEFAULT_TIMEOUT, at)
            assert found is not None, c.local.output()
            at = found[0] + 1
    finally:
        hole.close()


def test_socks5_auth_accepts_the_right_credentials(chain, echo):
    c = chain(local_args=["-auth", "alice:pw"])
    s = socket.create_connection(("127.0.0.1", c.port), timeout=5)
    s.sendall(b"\x05\x01\x02")
    assert s.recv(2) == b"\x05\x02"
    s.sendall(b"\x01\x05alice\x02pw")
    assert _recv_all(s, 2) == b"\x01\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo.port) + b"ping")
    assert _recv_all(s, 10)[:2] == b"\x05\x00"
    assert _recv_all(s, 4) == b"ping"
    s.close()


def _http(port, request):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(request)
    got = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        got += b
    s.close()
    return got


HTTP_CASES = [
    ("origin-form", [], True, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 "),
    ("garbage", [], True, b"HELLO\r\n\r\n", b"HTTP/1.1 400 "),
    ("auth-missing", ["-auth", "alice:pw"], True, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 407 "),
    ("auth-wrong", ["-auth", "alice:pw"], True,
     b"CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6cFg=\r\n\r\n", b"HTTP/1.1 407 "),
    ("server-down", [], False, b"CONNECT h:1 HTTP/1.1\r\n\r\n", b"HTTP/1.1 502 "),
    ("server-down-absolute", [], False, b"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", b"HTTP/1.1 502 "),
    ("head-too-long", [], True, b"GET http://h/ HTTP/1.1\r\nX-Long: " + b"a" * 65536 + b"\r\n\r\n",
     b"HTTP/1.1 431 "),
]


@pytest.mark.parametrize("args,server_up,head,expected", [c[1:] for c in HTTP_CASES],
                         ids=[c[0] for c in HTTP_CASES])
def test_http_proxy_errors(chain, args, server_up, head, expected):
    c = chain(local_args=args, server=server_up)
    got = _http(c.port, head)
    assert got.startswith(expected), got
    if b"407" in expected:
        assert b"Proxy-Authenticate: Basic" in got


def test_http_proxy_auth_lets_curl_through(chain, data, web, tmp_path):
    c = chain(local_args=["-auth", "alice:pw"])
    r = curl(["-x", f"http://alice:pw@127.0.0.1:{c.port}", f"http://localhost:{web.port}/small.bin"],
             tmp_path / "body")
    assert r.returncode == 0, r.stderr
    assert sha256_file(tmp_path / "body") == data[1]["small.bin"]


def test_http_proxy_relays_a_long_head(chain, data, web, tmp_path):
    """A head read in many pieces (the handshake's buffer grows with it)
    reaches the target whole."""
    c = chain()
    long = "".join(f"{i:04d}" for i in range(4000))  # 16,000 bytes
    r = curl(["-x", f"http://127.0.0.1:{c.port}", "-H", f"X-Long: {long}", "-H", "X-After: end",
              f"http://localhost:{web.port}/small.bin"], tmp_path / "body")
    assert r.returncode == 0, r.stderr
    assert sha256_file(tmp_path / "body") == data[1]["small.bin"]
    assert web.headers[-1]["X-Long"] == long and web.headers[-1]["X-After"] == "end"


@harness.needs_netns
def test_wrong_password_is_refused_by_the_server_and_closed(chain, web, tmp_path):
    c = chain(password="not-the-password")
    mark = c.server.mark()
    r = curl(["--socks5-hostname", f"127.0.0.1:{c.port}", f"http://localhost:{web.port}/small.bin"],
             tmp_path / "body", timeout=20)
    assert r.returncode != 0
    assert not (tmp_path / "body").exists() or (tmp_path / "body").stat().st_size == 0
    c.server.wait_for_line(r"error getting request|error connecting to|invalid domain name|dial error",
                           start=mark)


COMMAND_LINE_CASES = [
    ("unknown-option", ["-x"], 2, r"^flag provided but not defined: -x$"),
    ("malformed-port", ["-s", "h", "-p", "abc", "-k", "pw"], 2, r'^invalid value "abc" for flag -p: parse error$'),
    ("malformed-tunnel", ["-s", "h", "-p", "1", "-k", "pw", "-L", "80:h"], 2, r'^invalid value "80:h" for flag -L: '),
    ("bad-auth", ["-s", "h", "-p", "1", "-k", "pw", "-auth", "nocolon"], 2, r"^invalid value for flag -auth: "),
    ("no-server", ["-p", "1", "-k", "pw"], 1, r"^must specify the server"),
    ("no-port", ["-s", "h", "-k", "pw"], 1, r"^must specify the server port"),
    ("no-password", ["-s", "h", "-p", "1"], 1, r"^must specify the password"),
    ("unknown-method", ["-s", "h", "-p", "1", "-k", "pw", "-m", "AES-256-CFB"], 1,
     r"^Unsupported encryption method: AES-256-CFB$"),
]


@pytest.mark.parametrize("args,status,line", [c[1:] for c in COMMAND_LINE_CASES],
                         ids=[c[0] for c in COMMAND_LINE_CASES])
def test_command_line_and_start_up_errors(tmp_path, args, status, line):
    r = harness.run_server(args, cwd=tmp_path, binary=local_bin())
    assert r.returncode == status, r.stderr
    first = r.stderr.splitlines()[0]
    import re
    assert re.search(line, first), r.stderr
    if status == 1:
        assert len(r.stderr.splitlines()) == 1, r.stderr


def test_configuration_file_and_warning_for_an_open_address(tmp_path, free_port):
    port, lport = free_port(), free_port()
    harness.write_config(tmp_path, {"server": "127.0.0.1", "server_port": port, "password": "pw",
                                    "local_address": "0.0.0.0", "local_port": lport, "method": "chacha20"})
    r = harness.run_server(["-check"], cwd=tmp_path, binary=local_bin())
    assert r.returncode == 0, r.stderr
    assert r.stdout == "configuration config.json is valid: server 127.0.0.1:%d, method chacha20, 0 tunnels\n" % port
    with harness.Server([], cwd=tmp_path, binary=local_bin()) as s:
        s.wait_for_line(rf"listening on 0\.0\.0\.0:{lport} ")
        s.wait_for_line(r"warning: 0\.0\.0\.0 is not a loopback address and -auth is off: anyone who reaches it")
    r = harness.run_server(["-version"], binary=local_bin())
    assert r.returncode == 0 and r.stdout.startswith("ostrel-local version ")
