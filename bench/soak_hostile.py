"""The hostile loads of the soak, beside the mixed load, in a process of
their own. Each round of HOSTILE_PERIOD seconds brings one of them:

  - a burst of datagrams naming distinct domains, whose lookups hang in the
    soak's silent name server, while a `localhost` stream on another port is
    timed ("name bursts": ops = datagrams, errors = probes that failed or
    took longer than LOCALHOST_LIMIT);
  - a header-cache flood: datagrams to ever new 127.x.y.z targets
    ("header floods": ops = datagrams; the server's RSS margin holds it);
  - a subscriber flood: pings from more sources than the manager keeps, then
    a ping from a new source must still be answered ("subscriber floods":
    ops = pings, errors = new sources left without a pong);
  - idle connections held open on `ostrel-ctl export --listen` while it is
    scraped ("exporter scrapes": ops = scrapes, errors = scrapes that failed
    or took longer than SCRAPE_LIMIT). Skipped when ostrel-ctl is missing.

The flooded datagrams go to a port of their own (plan.hostile), whose
lookup share the bursts may use up; the probes run on a stable port.
The slowest probe of each kind is returned as the row's "slowest" (ms)."""
import os
import random
import socket
import subprocess
import time
import urllib.request

import ostrel_client as oc
from targets import SilentNameServer
from soak_tally import Tally

HOSTILE_PERIOD = 20.0
BURST_DATAGRAMS = 4096
HEADER_FLOOD = 20_000            # distinct targets per round
SUBSCRIBER_FLOOD = 1200          # sources per round, past the manager's 1,024
IDLE_EXPORTER_CONNS = 50
LOCALHOST_LIMIT = 1.0            # s: a localhost stream during a burst
SCRAPE_LIMIT = 1.0               # s: a scrape with the idle connections held
LOOKUP_SECONDS = 3               # how long a lookup hangs in the silent name server


def resolv_conf(path):
    """The resolver file the server is started with (see server_wrapper)."""
    path.write_text(f"nameserver 127.0.0.1\noptions timeout:{LOOKUP_SECONDS} attempts:1\n")
    return path


def server_wrapper(resolv):
    """A command prefix that starts the server with `resolv` as its
    /etc/resolv.conf, in a mount namespace of its own."""
    return ("unshare", "--mount", "sh", "-c",
            'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv))


class Slowest:
    def __init__(self):
        self.value = 0.0

    def see(self, seconds):
        self.value = max(self.value, seconds)


def _localhost_probe(cred, echo_port, timeout):
    port, method, pw = cred
    start = time.monotonic()
    payload = os.urandom(64)
    with oc.Client(port, method, pw, timeout=timeout) as c:
        c.send(oc.header_domain("localhost", echo_port) + payload)
        if c.recv_exact(len(payload)) != payload:
            raise AssertionError("wrong bytes")
    return time.monotonic() - start


def name_burst(plan, tally, slowest, rng):
    flooded, probed = plan.hostile, plan.stable[1]
    tag = rng.randbytes(4).hex()
    with oc.DatagramClient(flooded[0], flooded[1], flooded[2]) as flood:
        for i in range(BURST_DATAGRAMS):
            flood.send(oc.header_domain(f"burst-{tag}-{i}.test", 53), b"q")
    tally.add(ops=BURST_DATAGRAMS)
    # Probe while the burst's lookups still hang, and once more after.
    for _ in range(2 * LOOKUP_SECONDS):
        try:
            took = _localhost_probe(probed, plan.tcp_echo, LOOKUP_SECONDS + 2)
        except (OSError, AssertionError) as e:
            tally.note(f"localhost probe during a burst: {e!r}", errors=1)
            continue
        slowest.see(took)
        tally.add(bytes=64)
        if took > LOCALHOST_LIMIT:
            tally.note(f"localhost probe during a burst took {took:.2f} s", errors=1)
        time.sleep(0.5)


def header_flood(plan, tally, rng):
    port, method, pw = plan.hostile
    with oc.DatagramClient(port, method, pw) as c:
        for i in range(HEADER_FLOOD):
            target = f"127.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
            # Below the soak's ports (10000 and up) and the ephemeral range: all
            # of 127/8 is this host, and a flood that hit an association's
            # own port would arrive there as a reply.
            c.send(oc.header_ipv4(target, rng.randrange(1024, 10000)), b"x")
            if i % 500 == 499:
                time.sleep(0.01)  # a flood, not a descriptor exhaustion of the sender
    tally.add(ops=HEADER_FLOOD)


def _pong(sock, timeout):
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if sock.recv(65536) == b"pong":
                return True
        except socket.timeout:
            return False
    return False


def subscriber_flood(plan, tally):
    manager = ("127.0.0.1", plan.manager_port)
    socks = []
    try:
        for _ in range(SUBSCRIBER_FLOOD):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.sendto(b"ping", manager)
            socks.append(s)
        tally.add(ops=SUBSCRIBER_FLOOD)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as operator:
            operator.bind(("127.0.0.1", 0))
            operator.sendto(b"ping", manager)
            if not _pong(operator, 5.0):
                tally.note("a new subscriber got no pong after a flood of pings", errors=1)
            operator.sendto(b"ping-stop", manager)
    finally:
        for s in socks:
            s.close()


class Exporter:
    """ostrel-ctl export on a port of its own, with idle connections held."""

    def __init__(self, plan, ctl):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            [ctl, "-a", f"127.0.0.1:{plan.manager_port}", "export", "--listen",
             f"127.0.0.1:{self.port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.idle = []

    def wait_up(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def hold_idle(self):
        for s in self.idle:
            s.close()
        self.idle = [socket.create_connection(("127.0.0.1", self.port), timeout=2)
                     for _ in range(IDLE_EXPORTER_CONNS)]

    def scrape(self):
        start = time.monotonic()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as r:
            r.read()
        return time.monotonic() - start

    def stop(self):
        for s in self.idle:
            s.close()
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def exporter_round(exporter, tally, slowest):
    exporter.hold_idle()
    for _ in range(5):
        try:
            took = exporter.scrape()
        except OSError as e:
            tally.note(f"scrape with {IDLE_EXPORTER_CONNS} idle connections: {e!r}", errors=1)
            continue
        slowest.see(took)
        tally.add(ops=1)
        if took > SCRAPE_LIMIT:
            tally.note(f"scrape with {IDLE_EXPORTER_CONNS} idle connections took {took:.2f} s",
                       errors=1)
        time.sleep(0.5)


def hostile(plan, stop):
    rows = {name: Tally() for name in ("name bursts", "header floods", "subscriber floods",
                                       "exporter scrapes")}
    slow = {"name bursts": Slowest(), "exporter scrapes": Slowest()}
    rng = random.Random(plan.seed * 19)
    exporter = None
    if plan.ctl and os.access(plan.ctl, os.X_OK):
        exporter = Exporter(plan, plan.ctl)
        if not exporter.wait_up():
            rows["exporter scrapes"].note("ostrel-ctl export did not listen", errors=1)
            exporter.stop()
            exporter = None
    dns = SilentNameServer() if plan.silent_dns else None
    rounds = [lambda: name_burst(plan, rows["name bursts"], slow["name bursts"], rng),
              lambda: header_flood(plan, rows["header floods"], rng),
              lambda: subscriber_flood(plan, rows["subscriber floods"])]
    if exporter:
        rounds.append(lambda: exporter_round(exporter, rows["exporter scrapes"],
                                             slow["exporter scrapes"]))
    if dns is None:
        rounds.pop(0)
    try:
        i = 0
        while not stop.wait(HOSTILE_PERIOD):
            rounds[i % len(rounds)]()
            i += 1
    finally:
        if exporter:
            exporter.stop()
        if dns:
            dns.stop()
    out = {}
    for name, tally in rows.items():
        snap = tally.snapshot()
        if name in slow:
            snap["slowest"] = round(slow[name].value * 1000)
        out[name] = snap
    return out
