#!/usr/bin/python3
"""The chain case of `make bench`: the load tool speaks SOCKS5 to
ostrel-local, which relays through ostrel-server (two hops and a cipher) to
the tool's targets, beside the same load through a plain SOCKS5 server doing
one hop without encryption (dante-server's danted and microsocks).

Cases: stream-up and stream-down for aes-256-cfb, chacha20-ietf and
aes-128-ctr; connect-rate (SOCKS5 handshake, 1 KB echoed, close); the idle
memory of ostrel-local per held client connection (and, beside it, what a
connection added to half as many costs). Goals: streams at least
1.0x the better plain SOCKS5 server, connect-rate at least 0.8x, an idle
client connection at most 3.3 KB. Writes bench/results/chain.{md,json}.
Every process it starts is ended on every exit, by its process id.

It runs in a network namespace of its own, with lo only, the whole
ephemeral port range (1024-65535) and tcp_tw_reuse on: connect-rate leaves
tens of thousands of connections in TIME_WAIT, and dante binds each outgoing
socket to its external address before it connects, so that its ports in
TIME_WAIT cannot be taken again (tcp_tw_reuse helps connect(), not bind())
and the default range of 28,232 lasts it about two seconds. The namespace
also caps TIME_WAIT (tcp_max_tw_buckets), alike for every side, so that no
side's connect-rate ends for want of ports. Where no namespace can be made
it runs where it is, and the table says so.
"""

import argparse
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_cases import PROCS, child_pids, can_connect, free_port, log, on_signal, tail, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "bench-password"
STREAM_METHODS = ["aes-256-cfb", "chacha20-ietf", "aes-128-ctr"]
TARGET = {"stream-up": "sink", "stream-down": "source", "connect-rate": "echo", "idle-memory": "idle"}
GOALS = {"stream-up": 1.0, "stream-down": 1.0, "connect-rate": 0.8}
IDLE_KB_GOAL = 3.3
IDLE_CONNS = 8000
# The namespace's settings (see above).
NETNS_SYSCTLS = {"net.ipv4.ip_local_port_range": "1024 65535", "net.ipv4.tcp_tw_reuse": "1",
                 "net.ipv4.tcp_max_tw_buckets": "4096"}
NETNS_ENV = "OSTREL_CHAIN_NETNS"

DANTE_CONF = """logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: error
}}
"""


class Chain:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bin")
        self.tool_bin = os.path.join(self.bin, "relay_bench")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-chain-bench-")
        self.seconds = 1.0 if args.quick else args.seconds
        self.rows = []
        self.notes = []
        self.sides = {}  # name -> (port, [pids])

    def start(self, name, cmd, ready_port):
        p = PROCS.start(cmd, open(os.path.join(self.tmp, name + ".log"), "w"))
        try:
            wait_for(lambda: p.poll() is not None or can_connect(ready_port), 10, name)
        except RuntimeError:
            pass
        if p.poll() is not None or not can_connect(ready_port):
            raise RuntimeError("%s did not start: %s" % (name, tail(os.path.join(self.tmp, name + ".log"))))
        return p

    def start_targets(self):
        path = os.path.join(self.tmp, "targets.log")
        out = open(path, "w+")
        p = PROCS.start([self.tool_bin, "serve", "--threads", str(self.args.threads)], out)
        wait_for(lambda: os.path.getsize(path) > 0 or p.poll() is not None, 10, "relay_bench serve")
        time.sleep(0.05)
        with open(path) as f:
            self.targets = json.loads(f.readline())

    def start_peers(self):
        if shutil.which("danted"):
            port = free_port()
            conf = os.path.join(self.tmp, "danted.conf")
            with open(conf, "w") as f:
                f.write(DANTE_CONF.format(port=port))
            try:
                p = self.start("dante", ["danted", "-f", conf, "-N", str(self.args.threads)], port)
                time.sleep(0.3)  # its other processes
                self.sides["dante"] = (port, lambda p=p: [p.pid] + child_pids(p.pid))
            except RuntimeError as e:
                self.notes.append(str(e))
        else:
            self.notes.append("danted not installed (scripts/install-deps installs dante-server)")
        if shutil.which("microsocks"):
            port = free_port()
            try:
                p = self.start("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(port)], port)
                self.sides["microsocks"] = (port, lambda p=p: [p.pid])
            except RuntimeError as e:
                self.notes.append(str(e))
        else:
            self.notes.append("microsocks not installed (scripts/install-deps installs it)")

    def start_chain(self, method):
        for key in ("ostrel-local", "ostrel-server"):
            p = getattr(self, key.replace("-", "_"), None)
            if p:
                PROCS.stop(p)
        sport, lport = free_port(), free_port()
        self.ostrel_server = self.start("server-" + method, [os.path.join(self.bin, "ostrel-server"), "-p",
                                                              str(sport), "-k", PASSWORD, "-m", method,
                                                              "-t", "600", "-core", str(self.args.threads)], sport)
        self.ostrel_local = self.start("local-" + method, [os.path.join(self.bin, "ostrel-local"), "-s",
                                                            "127.0.0.1", "-p", str(sport), "-k", PASSWORD,
                                                            "-m", method, "-l", str(lport), "-t", "600"], lport)
        self.sides["ostrel"] = (lport, lambda: [self.ostrel_local.pid, self.ostrel_server.pid])

    def tool(self, case, side, conns=IDLE_CONNS):
        port, pids = self.sides[side]
        cmd = [self.tool_bin, "run", "--case", case, "--mode", "socks5", "--server", "127.0.0.1:%d" % port,
               "--target-port", str(self.targets[TARGET[case]]), "--threads", str(self.args.threads),
               "--seconds", str(self.seconds), "--warmup", "0.3" if self.args.quick else "0.5"]
        if case == "idle-memory":
            # Only the client's memory: the per-connection cost it adds.
            cmd += ["--conns", str(conns), "--pid", str(self.ostrel_local.pid)]
        else:
            cmd += ["--pid", ",".join(map(str, pids()))]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if not lines:
            return None, (r.stdout + r.stderr).strip() or "no result"
        res = json.loads(lines[-1])
        return (res, None) if "value" in res else (None, res.get("error", "no value"))

    def measure(self, case, method):
        row = {"case": case, "method": method, "unit": "", "values": {}}
        for side in ["ostrel"] + [s for s in ("dante", "microsocks") if s in self.sides]:
            rounds = []
            for _ in range(1 if self.args.quick else self.args.rounds):
                res, problem = self.tool(case, side)
                if res is None:
                    row.setdefault("problems", {})[side] = problem
                    break
                rounds.append(res["value"])
                row["unit"] = res.get("unit", "")
            if rounds:
                rounds.sort()
                row["values"][side] = rounds[len(rounds) // 2]
            log("  %s %s %s: %s" % (case, method, side, row["values"].get(side)))
        plain = [row["values"][s] for s in ("dante", "microsocks") if s in row["values"]]
        if "ostrel" in row["values"] and plain:
            row["ratio"] = row["values"]["ostrel"] / max(plain)
            row["goal"] = GOALS[case]
            row["met"] = row["ratio"] >= row["goal"]
        self.rows.append(row)

    def run(self):
        self.start_targets()
        self.start_peers()
        for method in STREAM_METHODS[:1] if self.args.quick else STREAM_METHODS:
            self.start_chain(method)
            for case in ("stream-up", "stream-down"):
                self.measure(case, method)
        # Last: each exchange leaves connections in TIME_WAIT on three hops,
        # which would take the stream cases' ephemeral ports.
        method = STREAM_METHODS[0]
        self.start_chain(method)
        self.measure("connect-rate", method)
        self.start_chain(method)
        res, problem = self.tool("idle-memory", "ostrel")
        row = {"case": "idle-memory", "method": method, "unit": "KB per connection (ostrel-local)"}
        if res:
            row["value"] = res["value"]
            row["goal"] = IDLE_KB_GOAL
            row["met"] = res["value"] <= IDLE_KB_GOAL
        else:
            row["problem"] = problem
        self.rows.append(row)
        log("  idle-memory: %s" % row.get("value", problem))
        # The same at half the connections, on a fresh chain: the difference
        # is what one more connection costs, without what the process pays
        # once (each worker's stack, allocator arena and free chunks), which
        # the figure above spreads over its connections.
        if res:
            self.start_chain(method)
            half, problem = self.tool("idle-memory", "ostrel", IDLE_CONNS // 2)
            extra = {"case": "idle-memory-added", "method": method,
                     "unit": "KB per connection added, %d to %d (ostrel-local)" % (IDLE_CONNS // 2, IDLE_CONNS)}
            if half:
                grown = lambda r: r["rss_after_kib"] - r["rss_before_kib"]  # noqa: E731
                extra["value"] = (grown(res) - grown(half)) / (res["held"] - half["held"])
                extra["fixed_kib"] = grown(res) - extra["value"] * res["held"]
            else:
                extra["problem"] = problem
            self.rows.append(extra)
            log("  idle-memory-added: %s" % extra.get("value", problem))

    def report(self):
        lines = ["# Chain: SOCKS5 through ostrel-local and ostrel-server, beside a plain SOCKS5 server", "",
                 "Threads %d per process; median of %d rounds; ratio = ostrel / the better of dante and "
                 "microsocks." % (self.args.threads, 1 if self.args.quick else self.args.rounds), "",
                 "| case | method | ostrel chain | dante | microsocks | unit | ratio | goal | met |",
                 "|---|---|---|---|---|---|---|---|---|"]
        for r in self.rows:
            if r["case"] == "idle-memory":
                lines.append("| idle-memory | %s | %s | | | %s | | <= %.1f | %s |" % (
                    r["method"], "%.2f" % r["value"] if "value" in r else r.get("problem"), r["unit"],
                    IDLE_KB_GOAL, "yes" if r.get("met") else "no"))
                continue
            if r["case"] == "idle-memory-added":
                lines.append("| idle-memory-added | %s | %s | | | %s | | | |" % (
                    r["method"], "%.2f (fixed %.0f KiB)" % (r["value"], r["fixed_kib"]) if "value" in r
                    else r.get("problem"), r["unit"]))
                continue
            v = r["values"]
            cell = lambda s: ("%.1f" % v[s]) if s in v else (r.get("problems", {}).get(s, "-"))  # noqa: E731
            lines.append("| %s | %s | %s | %s | %s | %s | %s | >= %.1f | %s |" % (
                r["case"], r["method"], cell("ostrel"), cell("dante"), cell("microsocks"), r["unit"],
                "%.2f" % r["ratio"] if "ratio" in r else "-", GOALS[r["case"]],
                ("yes" if r["met"] else "no") if "met" in r else "-"))
        for n in self.notes:
            lines.append("")
            lines.append("Note: " + n)
        text = "\n".join(lines) + "\n"
        out = os.path.join(ROOT, "bench", "results")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "chain.md"), "w") as f:
            f.write(text)
        with open(os.path.join(out, "chain.json"), "w") as f:
            json.dump({"rows": self.rows, "notes": self.notes, "threads": self.args.threads}, f, indent=2)
        print("\n" + text)


def enter_namespace():
    """Re-runs this script in a fresh network namespace with lo up and
    NETNS_SYSCTLS set; returns (only) when none can be made."""
    if os.environ.get(NETNS_ENV):
        return
    sets = " && ".join("sysctl -q -w %s='%s'" % kv for kv in NETNS_SYSCTLS.items())
    inner = 'ip link set lo up && %s && %s=1 exec "$@"' % (sets, NETNS_ENV)
    cmd = [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if os.geteuid() != 0 and prefix[1] == "--net":
            continue
        probe = subprocess.run([*prefix, "sh", "-c", "ip link set lo up && " + sets],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            sys.stdout.flush()
            os.execvp(prefix[0], [*prefix, "sh", "-c", inner, "sh", *cmd])


def main():
    enter_namespace()
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    atexit.register(PROCS.stop_all)
    c = Chain(args)
    if os.environ.get(NETNS_ENV):
        c.notes.append("run in a network namespace of its own: " +
                       ", ".join("%s %s" % kv for kv in NETNS_SYSCTLS.items()))
    else:
        c.notes.append("no network namespace could be made: run with the host's port range and "
                       "TIME_WAIT; connect-rate may fail for want of ephemeral ports")
    try:
        c.run()
    finally:
        PROCS.stop_all()
    c.report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
