"""Two servers behind haproxy (TCP mode), managed together by ostrel-ctl, as
the README's fleet recipe runs them: each server on a host of its own
(netns.py) with the same ports and the same manager port, haproxy balancing
one public port per server port over both."""

import json
import re
import shutil
import socket
import subprocess

import pytest

import netns
import ostrel_client as oc
from manage import ManagerPeer, ctl_bin, eventually
from targets import EchoTarget

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
BASE, ADDED, MANAGER = 8388, 8389, 6001  # the same on every host


class Balancer:
    """haproxy with a public port on 127.0.0.1 for each server port,
    balanced round robin over that port on every host. Checks every 200 ms:
    a port that opens on a host is in use soon after."""

    def __init__(self, directory, fronts, hosts):
        self.socket = str(directory / "haproxy.sock")
        lines = ["global", f"    stats socket {self.socket}",
                 "defaults", "    mode tcp", "    timeout connect 5s",
                 "    timeout client 30s", "    timeout server 30s"]
        for port, front in fronts.items():
            lines += [f"frontend public{port}", f"    bind 127.0.0.1:{front}",
                      f"    default_backend fleet{port}", f"backend fleet{port}", "    balance roundrobin"]
            lines += [f"    server {h.name} {h.address}:{port} check inter 200ms" for h in hosts]
        cfg = directory / "haproxy.cfg"
        cfg.write_text("\n".join(lines) + "\n")
        assert subprocess.run([HAPROXY, "-c", "-q", "-f", str(cfg)], timeout=10).returncode == 0
        self.proc = subprocess.Popen([HAPROXY, "-db", "-q", "-f", str(cfg)], stdin=subprocess.DEVNULL)
        # The stats socket answers once every frontend is bound.
        if not eventually(lambda: self.states(next(iter(fronts))) is not None, timeout=10):
            self.stop()
            pytest.fail("haproxy did not start")

    def states(self, port):
        """{server: status} of the port's backend as haproxy sees it ("UP",
        "DOWN", "UP 1/3" while going down, ...); None while haproxy does not answer."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(5)
                s.connect(self.socket)
                s.sendall(b"show stat\n")
                text = b"".join(iter(lambda: s.recv(65536), b"")).decode()
        except OSError:
            return None
        rows = [line.split(",") for line in text.splitlines() if line]
        if not rows or not rows[0][0].startswith("# "):
            return None
        head = rows[0]
        head[0] = head[0][2:]
        name, server, status = head.index("pxname"), head.index("svname"), head.index("status")
        return {r[server]: r[status] for r in rows[1:]
                if r[name] == f"fleet{port}" and r[server] != "BACKEND"}

    def wait_up(self, port):
        up = lambda: (s := self.states(port)) and all(v.startswith("UP") for v in s.values())
        assert eventually(up, timeout=10), f"haproxy: {self.states(port)}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def network():
    netns.skip_unless_possible()
    try:
        net = netns.Network()
    except netns.NetError as e:
        pytest.skip(f"cannot make the test network (bridge, veth): {e}")
    try:
        yield net
    finally:
        net.close()


@pytest.fixture
def balancer(tmp_path):
    if not shutil.which(HAPROXY):
        pytest.skip("haproxy is not installed (scripts/install-deps)")
    made = []

    def start(fronts, hosts):
        made.append(Balancer(tmp_path, fronts, hosts))
        return made[-1]
    yield start
    for b in made:
        b.stop()


def ctl(managers, *args, input=None):
    return subprocess.run([ctl_bin(), *managers, *map(str, args)], capture_output=True, text=True,
                          timeout=30, input=input)


def stats_tables(text):
    """The fleet form of `ostrel-ctl stats` -> {heading: {port: bytes}}, the
    heading an instance's address or "total"."""
    tables, current = {}, None
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 1:
            current = tables.setdefault(fields[0], {})
        elif fields[0] != "PORT":
            current[int(fields[0])] = int(fields[1])
    return tables


def relay(front, password, echo, texts):
    """One client through haproxy per text, each echoed back byte for byte;
    returns the bytes the servers count for them (both directions)."""
    for text in texts:
        data = text.encode()
        with oc.Client(front, "aes-256-cfb", password, timeout=5) as c:
            c.send(oc.header_ipv4(echo.host, echo.port) + data)
            assert c.recv_exact(len(data)) == data
    return sum(2 * len(t.encode()) for t in texts)


def test_a_fleet_behind_haproxy(network, start_server, config_file, free_port, balancer, targets):
    hosts = [network.host(name) for name in ("a", "b")]
    cfg = config_file({"server_port": BASE, "password": "base-pw"})
    servers = []
    for host in hosts:
        server = start_server(["-d", "-c", cfg, "-manager-address", f"{host.address}:{MANAGER}"],
                              wrapper=host.enter())
        server.wait_for_line(r"manager listening udp addr")
        server.wait_for_line(rf"server listening port {BASE} \.\.\.$")
        servers.append(server)
    addresses = [f"{h.address}:{MANAGER}" for h in hosts]
    managers = [arg for a in addresses for arg in ("-a", a)]
    fronts = {BASE: free_port(), ADDED: free_port()}
    # ADDED is down on both hosts until the manager opens it.
    lb = balancer(fronts, hosts)
    echo = targets(EchoTarget, netns.GATEWAY)  # reached from every host over the bridge
    lb.wait_up(BASE)
    sent = {BASE: relay(fronts[BASE], "base-pw", echo, ["base one", "base two"])}

    r = ctl(managers, "add", ADDED, "-", input="fleet-pw\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "".join(f"{a}: ok\n" for a in addresses), "")
    for server in servers:
        server.wait_for_line(rf"server listening port {ADDED} \.\.\.$")
    lb.wait_up(ADDED)
    sent[ADDED] = relay(fronts[ADDED], "fleet-pw", echo, [f"through haproxy {i}" for i in range(4)])

    # A connection's count is final once its closing line is written.
    closed = re.compile(rf"closed pipe .*<->{re.escape(echo.host)}:{echo.port}$")
    served = lambda s: sum(bool(closed.search(line)) for line in s.lines())
    assert eventually(lambda: sum(map(served, servers)) == 6), [s.output() for s in servers]

    r = ctl(managers, "stats")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    tables = stats_tables(r.stdout)
    assert list(tables) == [*addresses, "total"], r.stdout
    for port, total in sent.items():
        per_instance = [tables[a].get(port, 0) for a in addresses]
        assert tables["total"][port] == sum(per_instance) == total, r.stdout
    assert all(tables[a][ADDED] > 0 for a in addresses), r.stdout

    r = ctl(managers, "remove", ADDED)
    assert (r.returncode, r.stdout, r.stderr) == (0, "".join(f"{a}: ok\n" for a in addresses), "")
    for server in servers:
        server.wait_for_line(rf"closing port {ADDED}$")

    def refused(host):
        try:
            socket.create_connection((host.address, ADDED), timeout=2).close()
            return False
        except ConnectionRefusedError:
            return True
    assert all(eventually(lambda: refused(h)) for h in hosts)
    relay(fronts[BASE], "base-pw", echo, ["base after"])  # the base port goes on


def test_apply_watch_brings_a_restarted_instance_back(network, start_server, config_file, free_port,
                                                        balancer, targets, tmp_path):
    """apply --watch against both instances: one is killed and started again
    with only its file, and is back within two rounds; then the table changes
    (a port added, one re-keyed, one removed with --prune) and both follow."""
    THIRD = 8390
    hosts = [network.host(name) for name in ("a", "b")]
    cfg = config_file({"server_port": BASE, "password": "base-pw"})

    def serve(host):
        server = start_server(["-d", "-c", cfg, "-manager-address", f"{host.address}:{MANAGER}"],
                              wrapper=host.enter())
        server.wait_for_line(r"manager listening udp addr")
        return server
    servers = [serve(h) for h in hosts]
    addresses = [f"{h.address}:{MANAGER}" for h in hosts]
    managers = [arg for a in addresses for arg in ("-a", a)]
    table = tmp_path / "ports.json"
    table.write_text('{"port_password": {"%d": "base-pw", "%d": "fleet-pw"}}' % (BASE, ADDED))
    fronts = {BASE: free_port(), ADDED: free_port(), THIRD: free_port()}
    lb = balancer(fronts, hosts)
    echo = targets(EchoTarget, netns.GATEWAY)
    watch = subprocess.Popen([ctl_bin(), *managers, "apply", str(table), "--prune", "--watch", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lb.wait_up(ADDED)
        # Round robin over both: every instance serves the added port.
        relay(fronts[ADDED], "fleet-pw", echo, [f"before {i}" for i in range(4)])

        servers[1].signal(__import__("signal").SIGKILL)
        servers[1].wait_exit()
        down = lambda: (s := lb.states(ADDED)) and not s["b"].startswith("UP")
        assert eventually(down, timeout=10), lb.states(ADDED)
        servers[1] = serve(hosts[1])  # only its file's port
        servers[1].wait_for_line(rf"server listening port {ADDED} \.\.\.$", timeout=3.5)  # two rounds
        lb.wait_up(ADDED)
        relay(fronts[ADDED], "fleet-pw", echo, [f"after {i}" for i in range(4)])

        table.write_text('{"port_password": {"%d": "new-pw", "%d": "third-pw"}}' % (ADDED, THIRD))
        for server in servers:
            server.wait_for_line(rf"server listening port {THIRD} \.\.\.$", timeout=5)
            server.wait_for_line(rf"closing port {ADDED} to update password$", timeout=5)
            server.wait_for_line(rf"closing port {BASE}$", timeout=5)
        lb.wait_up(THIRD)
        relay(fronts[THIRD], "third-pw", echo, [f"third {i}" for i in range(4)])
        lb.wait_up(ADDED)
        relay(fronts[ADDED], "new-pw", echo, [f"re-keyed {i}" for i in range(4)])
    finally:
        watch.terminate()
        out, err = watch.communicate(timeout=10)
    assert watch.returncode == 0, err
    assert f"{addresses[1]}: added {ADDED}" in out
    assert f"{addresses[0]}: removed {BASE}" in out and f"{addresses[1]}: removed {BASE}" in out


def test_apply_names_a_silent_manager_and_sends_nothing_for_a_bad_table(network, start_server, config_file,
                                                                         tmp_path):
    host = network.host("a")
    cfg = config_file({"server_port": BASE, "password": "base-pw"})
    server = start_server(["-d", "-c", cfg, "-manager-address", f"{host.address}:{MANAGER}"],
                          wrapper=host.enter())
    server.wait_for_line(r"manager listening udp addr")
    live, silent = f"{host.address}:{MANAGER}", f"{netns.GATEWAY}:9"
    table = tmp_path / "ports.json"
    table.write_text('{"port_password": {"%d": "fleet-pw"}}' % ADDED)
    r = ctl(["-a", live, "-a", silent, "-t", "0.5"], "apply", table)
    assert r.returncode == 1
    assert r.stdout.startswith(f"{live}: added {ADDED}\n"), r.stdout
    assert silent in r.stderr, r.stderr
    server.wait_for_line(rf"server listening port {ADDED} \.\.\.$")
    mark = server.mark()
    table.write_text('{"port_password": {"%d": "fleet-pw", "08388": "x"}}' % ADDED)
    r = ctl(["-a", live], "apply", table, "--prune")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("ostrel-ctl: apply: ") and r.stderr.count("\n") == 1, r.stderr
    assert not [l for l in server.lines()[mark:] if "closing port" in l]


def test_two_servers_of_one_host_never_share_a_port(start_server, config_file, free_port):
    """A fleet's add that reaches two servers of one host (one network
    namespace) at the same moment opens the port on one of them only: the
    other is refused as a port taken, never joins the first one's
    SO_REUSEPORT group (where the kernel would split the clients between the
    two, whatever their passwords). Many rounds, each add sent to both
    managers back to back, so that without the port's claim the two openings
    would overlap in most of them."""
    servers, peers = [], []
    for name in ("one", "two"):
        mport = free_port()
        cfg = config_file({"server_port": free_port(), "password": f"{name}-pw"}, name=f"{name}.json")
        server = start_server(["-u", "-c", cfg, "-manager-address", f"127.0.0.1:{mport}"])
        server.wait_for_line(rf"manager listening udp addr 127\.0\.0\.1:{mport} \.\.\.$")
        servers.append(server)
        peers.append(ManagerPeer(mport))
    try:
        for round in range(40):
            port = free_port()
            marks = [s.mark() for s in servers]
            for peer in peers:
                peer.send("add: " + json.dumps({"server_port": port, "password": f"round-{round}"}))
            replies = [peer.recv(timeout=10) for peer in peers]
            assert sorted(replies) == [b"err", b"ok"], (round, replies)
            winner, loser = (servers if replies[0] == b"ok" else servers[::-1])
            winner.wait_for_line(rf"server listening port {port} \.\.\.$", start=marks[servers.index(winner)])
            loser.wait_for_line(rf"error listening port {port}: listen tcp :{port}: bind: "
                                r"[Aa]ddress already in use$", start=marks[servers.index(loser)])
            assert not any(re.search(rf"(?<!error )listening (udp )?port {port}\b", line)
                           for line in loser.lines()[marks[servers.index(loser)]:]), loser.output()
            for peer in peers:
                peer.send("remove: " + json.dumps({"server_port": port}))
            assert [peer.recv(timeout=10) for peer in peers] == [b"ok", b"ok"], round
    finally:
        for peer in peers:
            peer.close()
