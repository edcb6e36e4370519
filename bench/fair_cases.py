#!/usr/bin/python3
"""The fairness case of `make bench`: a small tenant beside a bulk tenant.

In three network namespaces the script makes (client, relay, targets; the
relay joined to each of the others by a veth pair), 32 connections send a
100-byte request every 10 ms on one port and wait for its echo (the small
tenant), while 4 connections push bulk to a sink on another port (the bulk
tenant), through ostrel-server and, in the same run, haproxy and nginx, each
at 1 and 4 worker threads. Reported: the small tenant's p50/p99/p99.9 latency
and the requests it got done of those due, the bulk tenant's MB/s, and the
small tenant's figures without the bulk tenant. Needs root (ip netns).

Writes bench/results/fair.{json,md} (or --results DIR). Every process it
starts is ended on every exit, by its process id, and the namespaces go.
"""

import argparse
import atexit
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_cases import (PROCS, SERVER_ARGS, Haproxy, Nginx, child_pids, free_port, idlest_cpus,  # noqa: E402
                         on_signal, raise_file_limit, tail, wait_for)
from netns_setup import RELAY_ADDR, TARGET_ADDR, Namespaces, start_targets  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "bench-password"
SMALL_CONNS, SMALL_SIZE, SMALL_INTERVAL_MS, BULK_CONNS = 32, 100, 10, 4
THREADS = (1, 4)
QUICK_THREADS = (1,)  # where the relay's one core is the whole bound: the case at its sharpest
SIDES = ("ostrel", "haproxy", "nginx")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Setup:
    """What the peers of relay_cases need of their bench: the relay's
    namespace and cores, the targets' ports."""

    def __init__(self, tmp, cpus, ns):
        self.tmp = tmp
        self.ns = ns
        self.relay_host, self.target_host = RELAY_ADDR, TARGET_ADDR
        self.threads = 1
        self.targets = None
        self.nfile = raise_file_limit(4096)
        self.cpus = cpus

    def pinned(self, role, cmd):
        cpus = self.cpus[role][:self.threads] if role == "relay" else self.cpus[role]
        return self.ns.exec(role, ["taskset", "-c", ",".join(map(str, cpus))] + cmd)


def nsPeer(base):
    """The peer (its frontends on the relay's address, its targets on the
    targets', through the templates' @LISTEN@ and @TARGET_HOST@), seen
    listening from the relay's namespace: this driver is not in the client's."""

    class P(base):
        def started(self):
            ok = self.bench.ns.listening("relay", self.fronts["sink"])
            if base is Nginx:
                ok = ok and len(child_pids(self.proc.pid)) >= self.bench.threads
            return ok
    P.name = base.name
    return P


class Fair:
    def __init__(self, args, ns):
        self.args = args
        self.ns = ns
        build = os.path.abspath(args.build)
        if not os.path.exists(os.path.join(build, "bin", "relay_bench")) and \
                os.path.exists(os.path.join(build, "relay_bench")):
            build = os.path.dirname(build)  # --build build/bin
        self.server_bin = os.path.join(build, "bin", "ostrel-server")
        self.tool_bin = os.path.join(build, "bin", "relay_bench")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-fair-")
        self.quick = args.quick
        self.seconds = args.seconds or (1.0 if self.quick else 5.0)
        self.warmup = 0.3 if self.quick else 1.0
        self.rounds = args.rounds or (1 if self.quick else 3)
        self.methods = args.methods.split(",") if args.methods else ["aes-256-cfb"] if self.quick \
            else ["aes-256-cfb", "chacha20-ietf"]
        self.threads = [int(t) for t in args.threads.split(",")] if args.threads else \
            list(QUICK_THREADS if self.quick else THREADS)
        cpus = idlest_cpus()
        width = max(self.threads)
        rest = cpus[width:]
        self.setup = Setup(self.tmp, {"relay": sorted(cpus[:width]), "client": sorted(rest[:4] or cpus),
                                      "targets": sorted(rest[4:8] or rest[:4] or cpus)}, ns)
        self.peers = {n: nsPeer(c)(self.setup) for n, c in (("haproxy", Haproxy), ("nginx", Nginx))
                      if not args.peers or n in args.peers.split(",")}
        self.server = None
        self.ports = None
        self.rows = []
        self.notes = []

    def start_targets(self):
        self.setup.targets = start_targets(self.setup.pinned("targets", [
            self.tool_bin, "serve", "--listen", TARGET_ADDR, "--threads", "4"]), self.tmp)

    def start_server(self, method, threads):
        self.stop_server()
        self.ports = {"small": free_port(), "bulk": free_port()}
        cfg = {"port_password": {str(p): PASSWORD for p in self.ports.values()}, "method": method,
               "timeout": 600}
        cfgpath = os.path.join(self.tmp, "server.json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        logpath = os.path.join(self.tmp, "server.log")
        self.setup.threads = threads
        self.server = PROCS.start(self.setup.pinned("relay", [self.server_bin, "-c", cfgpath, "-core",
                                                              str(threads)] + SERVER_ARGS), open(logpath, "w"))
        wait_for(lambda: self.server.poll() is not None or
                 all(self.ns.listening("relay", p) for p in self.ports.values()), 10, "ostrel-server")
        if self.server.poll() is not None:
            raise RuntimeError("ostrel-server ended: %s" % tail(logpath))

    def stop_server(self):
        if self.server:
            PROCS.stop(self.server)
        self.server = None

    def tool(self, side, method, case, seconds, warmup):
        """The command of one client process of a measurement."""
        target = "echo" if case == "requests" else "sink"
        cmd = [self.tool_bin, "run", "--case", case, "--threads", "2",
               "--seconds", str(seconds), "--warmup", str(warmup)]
        if case == "requests":
            cmd += ["--conns", str(SMALL_CONNS), "--size", str(SMALL_SIZE), "--interval-ms", str(SMALL_INTERVAL_MS)]
        else:
            cmd += ["--conns", str(BULK_CONNS)]
        if side == "ostrel":
            port = self.ports["small" if case == "requests" else "bulk"]
            cmd += ["--mode", "ostrel", "--server", "%s:%d" % (RELAY_ADDR, port), "--method", method,
                    "--password", PASSWORD, "--target-host", TARGET_ADDR,
                    "--target-port", str(self.setup.targets[target]), "--pid", str(self.server.pid)]
        else:
            peer = self.peers[side]
            cmd += ["--mode", "plain", "--server", "%s:%d" % (RELAY_ADDR, peer.fronts[target]),
                    "--pid", ",".join(map(str, peer.pids()))]
        return self.setup.pinned("client", cmd)

    def measure(self, side, method, bulk):
        """One measurement: the small tenant, with the bulk tenant beside it
        when bulk; returns the small tenant's figures (and bulk_mbs)."""
        outs = {}
        procs = {}
        cases = {"small": ("requests", self.seconds, self.warmup + (0.5 if bulk else 0))}
        if bulk:
            cases["bulk"] = ("stream-up", self.seconds + 0.5, self.warmup)
        for k, (case, secs, warm) in cases.items():
            outs[k] = open(os.path.join(self.tmp, "%s.out" % k), "w+")
            procs[k] = PROCS.start(self.tool(side, method, case, secs, warm), outs[k])
        results = {}
        for k, p in procs.items():
            try:
                p.wait(timeout=self.seconds + self.warmup + 40)
            except subprocess.TimeoutExpired:
                pass
            PROCS.stop(p)
            outs[k].seek(0)
            text = outs[k].read()
            try:
                results[k] = json.loads(text.strip().splitlines()[-1])
            except (ValueError, IndexError):
                results[k] = {"error": text.strip()[-200:] or "no output"}
        small = results["small"]
        if "value" not in small:
            return None, small.get("error", "no result")
        row = {k: small.get(k) for k in ("p50_ms", "p99_ms", "p999_ms", "max_ms", "done", "due", "relay_cores")}
        if bulk:
            if "value" not in results["bulk"]:
                return None, "bulk: " + results["bulk"].get("error", "no result")
            row["bulk_mbs"] = results["bulk"]["value"]
        return row, None

    def run(self):
        self.ns.make()
        self.start_targets()
        for threads in self.threads:
            self.setup.threads = threads
            for peer in self.peers.values():
                peer.stop()
            for name, peer in self.peers.items():
                try:
                    peer.start()
                except RuntimeError as e:
                    self.notes.append("%s did not start: %s" % (name, e))
            for method in self.methods:
                self.start_server(method, threads)
                for bulk in (True, False):
                    sides = ["ostrel"] + [p for p, peer in self.peers.items() if peer.proc]
                    got = {s: [] for s in sides}
                    for r in range(self.rounds):
                        for side in (sides if r % 2 == 0 else list(reversed(sides))):
                            row, problem = self.measure(side, method, bulk)
                            if row:
                                got[side].append(row)
                            else:
                                self.notes.append("%s %s %d threads%s: %s" % (
                                    side, method, threads, "" if bulk else " alone", problem))
                            log("fair %s %s threads=%d bulk=%s: %s" % (side, method, threads, bulk, row or problem))
                    self.rows.append({"method": method, "threads": threads, "bulk": bulk, "rounds": got})
                self.stop_server()
        for peer in self.peers.values():
            peer.stop()


def summary(rounds):
    """The round of median p99, with the p99's range and the bulk MB/s range."""
    if not rounds:
        return None
    by = sorted(rounds, key=lambda r: r["p99_ms"])
    mid = dict(by[(len(by) - 1) // 2])
    mid["p99_min"], mid["p99_max"] = by[0]["p99_ms"], by[-1]["p99_ms"]
    if "bulk_mbs" in mid:
        mid["bulk_median"] = statistics.median(r["bulk_mbs"] for r in rounds)
        mid["bulk_min"] = min(r["bulk_mbs"] for r in rounds)
        mid["bulk_max"] = max(r["bulk_mbs"] for r in rounds)
    return mid


def write_results(fair, path):
    os.makedirs(path, exist_ok=True)
    meta = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "quick": fair.quick,
            "seconds": fair.seconds, "rounds": fair.rounds, "relay_cpus": fair.setup.cpus["relay"],
            "small": "%d conns, %d B every %d ms" % (SMALL_CONNS, SMALL_SIZE, SMALL_INTERVAL_MS),
            "bulk": "%d conns to a sink" % BULK_CONNS, "notes": fair.notes}
    with open(os.path.join(path, "fair.json"), "w") as f:
        json.dump({"meta": meta, "cases": fair.rows}, f, indent=2)
        f.write("\n")
    f3 = lambda v: "-" if v is None else ("%.2f" % v if v < 100 else "%.0f" % v)
    out = ["# Fairness: a small tenant beside a bulk tenant", "",
           "%s. Namespaces client / relay / targets joined by veth pairs; small tenant %s (its echo "
           "read before the next), bulk tenant %s on another port; %d round(s) of %g s per figure, "
           "the relays alternating; the row is the round of median p99, the lower middle one for an even count (p99 range beside it; bulk "
           "MB/s: median and range). Goal: ostrel's p99 at most the better peer's (lower), its bulk "
           "MB/s at least the better peer's." % (meta["date"], meta["small"], meta["bulk"],
                                                  fair.rounds, fair.seconds), "",
           "| method | threads | bulk | relay | p50 ms | p99 ms (range) | p99.9 ms | done / due | bulk MB/s "
           "(range) | relay cores |", "|---|---:|---|---|---:|---:|---:|---:|---:|---:|"]
    for row in fair.rows:
        for side, rounds in row["rounds"].items():
            s = summary(rounds)
            if not s:
                out.append("| %s | %d | %s | %s | - | - | - | - | - | - |" % (
                    row["method"], row["threads"], "yes" if row["bulk"] else "no", side))
                continue
            bulk = "%s (%s-%s)" % (f3(s["bulk_median"]), f3(s["bulk_min"]), f3(s["bulk_max"])) \
                if "bulk_median" in s else "-"
            out.append("| %s | %d | %s | %s | %s | %s (%s-%s) | %s | %d / %d | %s | %s |" % (
                row["method"] if side == "ostrel" else "", row["threads"], "yes" if row["bulk"] else "no",
                side, f3(s["p50_ms"]), f3(s["p99_ms"]), f3(s["p99_min"]), f3(s["p99_max"]),
                f3(s["p999_ms"]), s["done"], s["due"], bulk, f3(s.get("relay_cores"))))
    if fair.notes:
        out += ["", "Notes:", ""] + ["- " + n for n in fair.notes]
    with open(os.path.join(path, "fair.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="one method, 1 thread, one round of 1 s")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--threads", help="relay worker threads, comma-separated (default 1,4, quick 1)")
    ap.add_argument("--methods", help="ostrel's methods, comma-separated")
    ap.add_argument("--peers", help="baseline relays, comma-separated (default haproxy,nginx)")
    ap.add_argument("--seconds", type=float, help="length of each measurement")
    ap.add_argument("--rounds", type=int, help="measurements per relay (default 3, quick 1)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("fair_cases: skipped, the namespaces need root", file=sys.stderr)
        return 0
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    ns = Namespaces("obf")
    atexit.register(ns.delete)
    atexit.register(PROCS.stop_all)
    fair = Fair(args, ns)
    try:
        fair.run()
        print("\n" + write_results(fair, args.results))
    finally:
        PROCS.stop_all()
        ns.delete()
        shutil.rmtree(fair.tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
