"""The systemd units and the example configuration against the real binary:
the server's own run passes the confinement the unit asks for (system call
filter, address families, capabilities, an unprivileged user that reads the
configuration through its group), and the confinement is really enforced.
systemd itself is not needed: unit_sandbox applies the unit's settings."""

import importlib.util
import json
import os
import re
import secrets
import shutil
import signal
import socket
import tempfile
import threading
import time
from pathlib import Path

import pytest

import harness
import ostrel_client as oc
import unit_sandbox
from targets import EchoTarget

PACKAGING = harness.REPO / "packaging"
SERVICE = PACKAGING / "systemd" / "ostrel-server.service"
TEMPLATE = PACKAGING / "systemd" / "ostrel-server@.service"
EXAMPLE = PACKAGING / "config.example.json"

# In systemd's range for dynamic users (61184-65519); the group stands in
# for ostrel-config, the group that may read /etc/ostrel-server.
DYNAMIC_UID = 61234
CONFIG_GID = 61999
PORT = 443  # below 1024: needs the unit's one capability
# One method per cipher back end: OpenSSL's default provider, its legacy
# provider (loaded at run time), libsodium, the program's own Salsa20.
METHODS = ["aes-256-cfb", "rc4-md5", "chacha20-ietf", "salsa20"]
# A name with an address of each family, so that getaddrinfo sorts them (its
# netlink query, refused by the unit's address families, is for that).
TWO_FAMILY_NAME = "relay-target.test"


def test_template_differs_from_the_service_only_in_its_instance():
    service, template = unit_sandbox.read_unit(SERVICE), unit_sandbox.read_unit(TEMPLATE)
    assert service["ExecStart"] == ["/usr/bin/ostrel-server -c /etc/ostrel-server/config.json"]
    assert template["ExecStart"] == ["/usr/bin/ostrel-server -c /etc/ostrel-server/%i.json"]
    del service["ExecStart"], template["ExecStart"]
    # The check before a start and before a reload reads the same file.
    for key in ("ExecStartPre", "ExecReload"):
        instance = [v.replace("/etc/ostrel-server/config.json", "/etc/ostrel-server/%i.json")
                    for v in service.pop(key)]
        assert instance == template.pop(key), key
        assert any(v.startswith("/usr/bin/ostrel-server -check ") for v in instance), key
    assert service == template


def test_example_config_is_refused_until_a_password_is_set(start_server, tmp_path):
    s = start_server(["-c", str(EXAMPLE)], cwd=tmp_path)
    assert s.wait_exit() == 1
    assert "must specify both port and password" in s.lines("stderr")


def _sandbox_missing():
    if os.environ.get("OSTREL_NETNS") != "1":
        return "binds port 443 and runs as another user; needs the private network namespace (scripts/e2e)"
    if os.geteuid() != 0:
        return "needs root to run the server as an unprivileged user"
    for tool in ("systemd-analyze", "setpriv", "prlimit", "unshare", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} not installed (scripts/install-deps)"
    if importlib.util.find_spec("seccomp") is None:
        return "python3-seccomp not installed (scripts/install-deps)"
    return None


needs_sandbox = pytest.mark.skipif(_sandbox_missing() is not None, reason=_sandbox_missing() or "")


@pytest.fixture
def confined(server_bin):
    """confined(method=..., groups=..., filter_lines=None) -> harness.Server started from
    the example configuration (port and password filled in), confined by
    ostrel-server.service. The file is root:CONFIG_GID, mode 0640, as the
    unit expects it in /etc/ostrel-server."""
    # pytest's own folders are private to root: the unprivileged user must
    # reach the file (0711: it can, and lists nothing).
    folder = tempfile.mkdtemp(prefix="ostrel-service-")
    os.chmod(folder, 0o711)
    hosts = Path(folder) / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n::1 {TWO_FAMILY_NAME}\n127.0.0.1 {TWO_FAMILY_NAME}\n")
    os.chmod(hosts, 0o644)
    # A checkout may sit below a folder only its owner can enter (a clone in
    # mktemp -d): the user runs copies of the binary, the unit and the helper.
    reachable = {}
    for name, src, mode in (("ostrel-server", server_bin, 0o755),
                            ("ostrel-server.service", SERVICE, 0o644),
                            ("unit_sandbox.py", unit_sandbox.__file__, 0o644)):
        reachable[name] = shutil.copy(src, Path(folder) / name)
        os.chmod(reachable[name], mode)
    # Sanitizer reports too: the user writes them here, and they are moved to
    # the run's own report folder afterwards, where they fail the run.
    reports = Path(folder) / "sanitizer"
    reports.mkdir()
    os.chown(reports, DYNAMIC_UID, DYNAMIC_UID)
    env, report_dirs = dict(os.environ), set()
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if key in env:
            found = re.search(r"(?:^|:)log_path=([^:]*)", env[key])
            if found:
                report_dirs.add(os.path.dirname(found[1]))
            env[key] = re.sub(r"(^|:)log_path=[^:]*", rf"\g<1>log_path={reports}/report", env[key])
    # LeakSanitizer stops the process with ptrace at exit, which the unit's
    # system-call filter refuses (here: kills the tracer), so under the
    # confinement the leak check is left out; the other suites run it.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    servers = []

    def start(method=METHODS[0], groups=(CONFIG_GID,), filter_lines=None):
        cfg = json.loads(EXAMPLE.read_text())
        cfg.update(server_port=PORT, password=secrets.token_urlsafe(18), method=method)
        path = Path(harness.write_config(folder, cfg))
        os.chown(path, 0, CONFIG_GID)
        os.chmod(path, 0o640)
        cmd = unit_sandbox.command(str(reachable["ostrel-server.service"]),
                                   [str(reachable["ostrel-server"]), "-c", path], DYNAMIC_UID,
                                   DYNAMIC_UID, list(groups), filter_lines,
                                   helper=str(reachable["unit_sandbox.py"]))
        # The name in the server's own /etc/hosts, in a mount namespace of its
        # own; every step executes the next, so the pid is the server's.
        wrapped = ["--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)] + cmd
        s = harness.Server(wrapped, cwd="/", env=env, binary=shutil.which("unshare"))
        s.method, s.password = method, cfg["password"]
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.stop()
    for report in reports.iterdir():
        for d in report_dirs:
            shutil.copy(report, Path(d) / report.name)
    shutil.rmtree(folder)


def _status_field(pid, name):
    text = Path(f"/proc/{pid}/status").read_text()
    return re.search(rf"^{name}:\s*(.*)$", text, re.M).group(1).split()


def _wait_not_pending(server, sig, timeout=5.0):
    """Waits until the process has taken sig (it is no longer pending)."""
    deadline = time.monotonic() + timeout
    while int(_status_field(server.pid, "ShdPnd")[0], 16) & (1 << (sig - 1)):
        if time.monotonic() > deadline or not server.alive():
            pytest.fail(f"signal {sig} still pending\n{server.output()}")
        time.sleep(0.01)


def _echo(server, header, data):
    with oc.Client(PORT, server.method, server.password) as c:
        c.send(header + data)
        got = c.recv_exact(len(data))
        c.shutdown_write()
        return got


@needs_sandbox
@pytest.mark.parametrize("method", METHODS)
def test_server_relays_under_the_units_confinement(confined, method):
    echo4 = EchoTarget()
    echo6 = EchoTarget(host="::", family=socket.AF_INET6)  # both families, one port
    try:
        s = confined(method)
        s.wait_for_line(rf"server listening port {PORT} \.\.\.$")
        s.wait_signal_wait()
        # The confinement is in force: the test cannot pass unconfined.
        assert _status_field(s.pid, "Uid")[:2] == [str(DYNAMIC_UID)] * 2
        assert str(CONFIG_GID) in _status_field(s.pid, "Groups")
        assert _status_field(s.pid, "CapEff") == ["0000000000000400"]  # CAP_NET_BIND_SERVICE
        assert _status_field(s.pid, "NoNewPrivs") == ["1"]
        assert _status_field(s.pid, "Seccomp") == ["2"]

        # Several streams at once, every kind of target: IPv4, IPv6, and
        # names the resolver looks up (on threads it starts) without AF_NETLINK.
        headers = ([oc.header_ipv4("127.0.0.1", echo4.port)] * 8
                   + [oc.header_ipv6("::1", echo6.port)] * 4
                   + [oc.header_domain("localhost", echo4.port)] * 2
                   + [oc.header_domain(TWO_FAMILY_NAME, echo6.port)] * 2)
        data = [os.urandom(256 << 10) for _ in headers]
        results = [None] * len(headers)

        def run(i):
            results[i] = _echo(s, headers[i], data[i])
        threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(headers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert [r == d for r, d in zip(results, data)] == [True] * len(data), s.output()

        # The reload signal is taken under the filter too, and relaying goes on.
        s.signal(signal.SIGHUP)
        _wait_not_pending(s, signal.SIGHUP)
        s.wait_signal_wait()
        assert _echo(s, headers[0], data[0]) == data[0]
        assert s.alive(), s.output()
        assert s.stop() == 0, s.output()  # the clean stop, under the confinement too
    finally:
        echo4.stop()
        echo6.stop()


@needs_sandbox
@pytest.mark.parametrize("groups, filter_lines, status, line", [
    # The filter is enforced: without the network calls the server dies of SIGSYS.
    ((CONFIG_GID,), ["@system-service", "~@network-io"], -unit_sandbox.KILL_SIGNAL, None),
    # Outside the configuration's group the password file stays unreadable.
    ((), None, 1, r"^error reading .*config\.json: "),
], ids=["refused-call-kills", "config-needs-the-group"])
def test_confinement_is_enforced(confined, groups, filter_lines, status, line):
    s = confined(groups=groups, filter_lines=filter_lines)
    assert s.wait_exit() == status, s.output()
    if line:
        s.wait_for_line(line, stream="stderr")
