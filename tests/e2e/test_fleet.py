"""Two servers behind haproxy (TCP mode), managed together by ostrel-ctl.
On one host two instances cannot share a port, so each opens its own and
haproxy balances the public port over both; on separate hosts (the README's
recipe) the port is the same everywhere."""

import shutil
import socket
import subprocess

import pytest

import ostrel_client as oc
from manage import ctl_bin, eventually
from targets import EchoTarget

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture
def haproxy(tmp_path):
    if not shutil.which(HAPROXY):
        pytest.skip("haproxy is not installed (scripts/install-deps)")
    procs = []

    def start(front, backends):
        cfg = tmp_path / "haproxy.cfg"
        servers = "\n".join(f"    server s{i} 127.0.0.1:{p}" for i, p in enumerate(backends))
        cfg.write_text("defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 30s\n"
                       "    timeout server 30s\n"
                       f"frontend public\n    bind 127.0.0.1:{front}\n    default_backend fleet\n"
                       f"backend fleet\n    balance roundrobin\n{servers}\n")
        assert subprocess.run([HAPROXY, "-c", "-q", "-f", str(cfg)], timeout=10).returncode == 0
        procs.append(subprocess.Popen([HAPROXY, "-db", "-q", "-f", str(cfg)]))
        assert eventually(lambda: accepts(front)), "haproxy did not start listening"
    yield start
    for p in procs:
        p.terminate()
        p.wait(10)


def test_two_instances_behind_haproxy(start_server, config_file, free_port, haproxy):
    instances = []
    for name in ("a", "b"):
        mport = free_port()
        cfg = config_file({"server_port": free_port(), "password": "base"}, name=f"{name}.json")
        server = start_server(["-d", "-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
        server.wait_for_line(r"manager listening udp addr")
        instances.append((server, f"127.0.0.1:{mport}", free_port()))

    # The fleet's answers, one per instance.
    managers = [arg for _, address, _ in instances for arg in ("-a", address)]
    r = subprocess.run([ctl_bin(), *managers, "remove", "1"], capture_output=True, text=True, timeout=20)
    assert (r.returncode, r.stdout) == (0, "".join(f"{a}: ok\n" for _, a, _ in instances)), r.stderr
    for server, address, port in instances:
        r = subprocess.run([ctl_bin(), "-a", address, "add", str(port), "-"], input="fleet-pw\n",
                           capture_output=True, text=True, timeout=20)
        assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr
        server.wait_for_line(rf"server listening port {port} \.\.\.$")

    front = free_port()
    haproxy(front, [port for _, _, port in instances])
    echo = EchoTarget()
    try:
        marks = [server.mark() for server, _, _ in instances]
        for i in range(4):  # round robin: two for each instance
            data = f"through haproxy {i}".encode()
            with oc.Client(front, "aes-256-cfb", "fleet-pw", timeout=5) as c:
                c.send(oc.header_ipv4("127.0.0.1", echo.port) + data)
                assert c.recv_exact(len(data)) == data
        for (server, _, _), mark in zip(instances, marks):
            server.wait_for_line(r"closed pipe", start=mark)
    finally:
        echo.stop()
