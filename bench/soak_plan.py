"""The soak's fixed plan: which ports serve which password and method, the
targets behind them, and the configuration file a reload writes.

Stable ports are set up once and never changed, each with its own method: a
port's stream cipher is made at its first connection and its datagram cipher
when its relay starts, both from the method in force then, so each stable
port is opened by a reload that names its method and probed right after.
The churn port is re-keyed by every reload and the flip port comes and goes;
both take the method that reload names, walking through the whole table.
"""
import random
import socket
from dataclasses import dataclass, field

import harness
import ostrel_client as oc

STABLE_METHODS = ("aes-256-cfb", "chacha20-ietf", "aes-128-ctr", "salsa20")
ROTATION = tuple(oc.METHODS)
HEADER_KINDS = ("ipv4", "ipv6", "domain")


def _ephemeral_low():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return int(f.read().split()[0])


def _free_everywhere(port):
    """Free for TCP and UDP on all addresses of both families."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET6, kind) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                return False
    return True


class PortPicker:
    """Server ports below the kernel's ephemeral range: the soak's own
    outbound sockets (tens of thousands of them) take ephemeral ports, and
    one landing on a port that is being re-keyed or added would make the
    server's listen fail."""

    def __init__(self, seed):
        self._rng = random.Random(seed)
        self._given = set()
        self._high = _ephemeral_low() - 1

    def take(self):
        for _ in range(1000):
            port = self._rng.randint(10000, self._high)
            if port not in self._given and _free_everywhere(port):
                self._given.add(port)
                return port
        raise RuntimeError("no free port below the ephemeral range")


def password(rng):
    return "pw-" + rng.randbytes(9).hex()


@dataclass
class Plan:
    timeout: int          # the server's idle read time-out ("timeout" in the file)
    seed: int
    ports: PortPicker     # for the manager's ports, picked as the run goes
    stable: list = field(default_factory=list)   # (port, method, password)
    churn_port: int = 0
    flip_port: int = 0
    manager_port: int = 0
    tcp_echo: int = 0     # dual-stack TCP echo: ipv4, ipv6 and "localhost" headers
    udp_echo: int = 0     # dual-stack UDP echo for ipv4 and ipv6 headers
    udp_echo_dm: int = 0  # UDP echo for "localhost" headers (its own header cache key)
    hostile: tuple = ()   # (port, method, password) of the hostile floods' own port
    ctl: str = ""         # ostrel-ctl, for the exporter load ("" skips it)
    silent_dns: bool = False  # the server resolves through the soak's silent name server

    @property
    def io_timeout(self):
        """A client's bound on any one wait: past the server's own time-out,
        so that a close by the server is seen as such."""
        return self.timeout + 7

    def stream_header(self, kind):
        return {"ipv4": oc.header_ipv4("127.0.0.1", self.tcp_echo),
                "ipv6": oc.header_ipv6("::1", self.tcp_echo),
                "domain": oc.header_domain("localhost", self.tcp_echo)}[kind]

    def datagram_header(self, kind):
        return {"ipv4": oc.header_ipv4("127.0.0.1", self.udp_echo),
                "ipv6": oc.header_ipv6("::1", self.udp_echo),
                "domain": oc.header_domain("localhost", self.udp_echo_dm)}[kind]


def make_plan(timeout, seed):
    rng = random.Random(seed)
    ports = PortPicker(seed)
    plan = Plan(timeout=timeout, seed=seed, ports=ports)
    plan.stable = [(ports.take(), m, password(rng)) for m in STABLE_METHODS]
    plan.churn_port, plan.flip_port, plan.manager_port = ports.take(), ports.take(), ports.take()
    # Opened by the reload that opens the last stable port, so under its method.
    plan.hostile = (ports.take(), STABLE_METHODS[-1], password(rng))
    return plan


def config(plan, stable_count, churn_pw, flip_pw, method):
    """The file's content: the first stable_count stable ports (with all of
    them, the hostile port too), the churn port, the flip port when flip_pw
    is given; "method" and "timeout" are in
    the file because a reload applies no command-line value."""
    table = {str(p): pw for p, _, pw in plan.stable[:stable_count]}
    if stable_count == len(plan.stable):  # opened with the last stable port, under its method
        table[str(plan.hostile[0])] = plan.hostile[2]
    table[str(plan.churn_port)] = churn_pw
    if flip_pw is not None:
        table[str(plan.flip_port)] = flip_pw
    return {"port_password": table, "method": method, "timeout": plan.timeout}


def write_config(path, content):
    harness.write_config(path.parent, content, path.name)
