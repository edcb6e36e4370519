#!/usr/bin/python3
"""The loss case of `make bench`: bulk through packet loss at zero delay.

Makes three network namespaces of its own, client, relay and target, joined
by two veth pairs (client 10.77.1.1 - 10.77.1.2 relay, relay 10.77.2.1 -
10.77.2.2 target), and in each namespace nftables rules that drop
--loss per cent of the packets at random on every link and in each direction
(`numgen random mod 100 < N drop` in the input hook of each namespace, for
every interface but lo: where each packet arrives). The load tool's targets run in the target's namespace,
ostrel-server, haproxy and nginx (bench/relay_cases.py's peers, N worker
threads) in the relay's, and this driver and its client in the client's.

Case verified-up: one connection uploads --mb MB of the bulk pattern (through
the real cipher to ostrel) to the check target, which verifies every byte and
answers its verdict; the rate is the bytes over the whole transfer. Each relay
runs --runs times, in rounds that alternate the relays; the median is the
figure, min and max beside it. --ss DIR also samples `ss -tin` in the relay's
namespace every 0.25 s during each run into DIR (one file per run).

Writes bench/results/loss.{md,json}. Needs root (namespaces) and nft
(nftables); without them it notes why and ends with status 0. Every
process it starts is ended by its pid, and the namespaces are deleted, on
every exit.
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
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_cases as rc  # noqa: E402  (the peers and the process bookkeeping)
from netns_setup import RELAY_ADDR, TARGET_ADDR, Namespaces, start_targets  # noqa: E402

ROOT = rc.ROOT
METHOD = "chacha20-ietf"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class LossBench:
    """What relay_cases' peers need of a bench, in the namespaces."""

    def __init__(self, args, ns):
        self.args = args
        self.ns = ns
        self.build = os.path.abspath(args.build)
        self.server_bin = os.path.join(self.build, "bin", "ostrel-server")
        self.tool_bin = os.path.join(self.build, "bin", "relay_bench")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-loss-")
        self.threads = args.threads
        self.nfile = rc.raise_file_limit(4096)
        self.relay_host, self.target_host = RELAY_ADDR, TARGET_ADDR
        self.targets = None
        self.server = None
        self.server_port = None
        self.peers = {n: rc.PEER_CLASSES[n](self) for n in rc.PEERS}
        self.notes = []

    def pinned(self, role, cmd):
        # This driver and its client are in the client's namespace already.
        return cmd if role == "client" else self.ns.exec(role, cmd)

    def start_targets(self):
        self.targets = start_targets(self.pinned("targets", [self.tool_bin, "serve", "--threads", "2",
                                                             "--listen", TARGET_ADDR]), self.tmp)

    def start_server(self):
        self.server_port = rc.free_port()
        cfgpath = os.path.join(self.tmp, "server.json")
        with open(cfgpath, "w") as f:
            json.dump({"port_password": {str(self.server_port): rc.PASSWORD}, "method": METHOD,
                       "timeout": 600}, f)
        logpath = os.path.join(self.tmp, "server.log")
        self.server = rc.PROCS.start(self.pinned("relay", [self.server_bin, "-c", cfgpath, "-core",
                                                           str(self.threads)] + rc.SERVER_ARGS),
                                     open(logpath, "a"))
        rc.wait_for(lambda: self.server.poll() is not None or rc.can_connect(self.server_port, RELAY_ADDR),
                    20, "ostrel-server")
        if self.server.poll() is not None:
            raise RuntimeError("ostrel-server did not start: " + rc.tail(logpath))

    def one(self, side, nbytes, ss_path):
        cmd = [self.tool_bin, "run", "--case", "verified-up", "--threads", "1",
               "--bytes", str(nbytes), "--seconds", str(self.args.timeout)]
        if side == "ostrel":
            cmd += ["--mode", "ostrel", "--server", "%s:%d" % (RELAY_ADDR, self.server_port),
                    "--method", METHOD, "--password", rc.PASSWORD,
                    "--target-port", str(self.targets["check"]), "--target-host", TARGET_ADDR]
        else:
            cmd += ["--mode", "plain", "--server", "%s:%d" % (RELAY_ADDR, self.peers[side].fronts["check"])]
        stop = threading.Event()
        sampler = None
        if ss_path:
            sampler = threading.Thread(target=self.sample_ss, args=(ss_path, stop), daemon=True)
            sampler.start()
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=self.args.timeout + 20)
        except subprocess.TimeoutExpired:
            return None, "relay_bench timed out"
        finally:
            stop.set()
            if sampler:
                sampler.join()
        lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
        if not lines:
            return None, "relay_bench: " + (out.stderr.strip() or "no result")
        res = json.loads(lines[-1])
        return (res.get("value"), res.get("error"))

    def sample_ss(self, path, stop):
        with open(path, "w") as f:
            while not stop.is_set():
                r = subprocess.run(self.ns.exec("relay", ["ss", "-tin", "state", "established"]),
                                   capture_output=True, text=True)
                f.write("@ %.2f\n%s\n" % (time.monotonic(), r.stdout))
                stop.wait(0.25)


def median(values):
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="one short run per relay")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--threads", type=int, default=2, help="relay worker threads (2)")
    ap.add_argument("--loss", type=int, default=5, help="per cent of packets dropped per link and direction")
    ap.add_argument("--mb", type=int, help="MB per upload (100, quick 40)")
    ap.add_argument("--runs", type=int, help="runs per relay (5, quick 1)")
    ap.add_argument("--timeout", type=float, default=120, help="time limit of one upload, s")
    ap.add_argument("--ss", metavar="DIR", help="sample ss -tin in the relay's namespace into DIR")
    args = ap.parse_args()
    mb = args.mb or (40 if args.quick else 100)
    runs = args.runs or (1 if args.quick else 5)

    why = None
    if os.geteuid() != 0:
        why = "needs root for its network namespaces"
    elif not shutil.which("nft"):
        why = "nft is not installed (nftables, scripts/install-deps)"
    elif not shutil.which("ip"):
        why = "ip is not installed (iproute2)"
    if why:
        log("loss case skipped: " + why)
        return 0

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, rc.on_signal)
    ns = Namespaces("obl", args.loss)
    atexit.register(ns.delete)
    atexit.register(rc.PROCS.stop_all)
    ns.make()
    ns.enter_client()
    bench = LossBench(args, ns)
    started = datetime.datetime.now().astimezone()
    t0 = time.monotonic()
    bad = True
    try:
        bench.start_targets()
        bench.start_server()
        for name, peer in list(bench.peers.items()):
            why = peer.missing()
            if not why:
                try:
                    peer.start()
                except RuntimeError as e:
                    why = str(e)
            if why:
                bench.notes.append("no %s figures: %s" % (name, why))
                del bench.peers[name]
        sides = ["ostrel"] + list(bench.peers)
        values = {s: [] for s in sides}
        problems = []
        if args.ss:
            os.makedirs(args.ss, exist_ok=True)
        for r in range(runs):
            for side in (sides if r % 2 == 0 else list(reversed(sides))):
                ss_path = os.path.join(args.ss, "%s-%d.ss" % (side, r)) if args.ss else None
                v, err = bench.one(side, mb * 10**6, ss_path)
                if err:
                    problems.append("%s: %s" % (side, err))
                if v is not None and not err:
                    values[side].append(v)
                log("loss %d %%: %-8s run %d: %s" % (args.loss, side, r + 1,
                                                     "%.1f MB/s" % v if v is not None and not err else err))
        row = {"case": "verified-up", "loss_percent": args.loss, "method": METHOD, "threads": args.threads,
               "mb": mb, "unit": "MB/s",
               "ostrel": rc.rnd(median(values["ostrel"])),
               "peers": {p: rc.rnd(median(values[p])) for p in bench.peers},
               "rounds": {s: [rc.rnd(v) for v in values[s]] for s in sides},
               "spread": {s: {"min": rc.rnd(min(values[s])), "max": rc.rnd(max(values[s]))}
                          if values[s] else None for s in sides}}
        known = {p: v for p, v in row["peers"].items() if v}
        row["baseline_peer"] = max(known, key=known.get) if known else None
        row["baseline"] = known.get(row["baseline_peer"])
        row["ratio"] = round(row["ostrel"] / row["baseline"], 3) if row["ostrel"] and row["baseline"] else None
        row["goal"] = "ratio >= 0.9"
        row["met"] = None if row["ratio"] is None else row["ratio"] >= 0.9
        if problems:
            row["note"] = "; ".join(dict.fromkeys(problems))
        meta = {"date": started.isoformat(timespec="seconds"), "quick": args.quick, "runs": runs,
                "duration_s": round(time.monotonic() - t0, 1), "notes": bench.notes,
                "peers": {n: p.version() for n, p in bench.peers.items()}}
        write(row, meta, args)
        bad = bool(problems)
    finally:
        rc.PROCS.stop_all()
        ns.delete()
        shutil.rmtree(bench.tmp, ignore_errors=True)
    return 1 if bad else 0


def write(row, meta, args):
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "loss.json"), "w") as f:
        json.dump({"meta": meta, "cases": [row]}, f, indent=1)
        f.write("\n")
    peers = list(row["peers"])

    def cell(side):
        v = row["ostrel"] if side == "ostrel" else row["peers"][side]
        sp = row["spread"].get(side)
        return rc.fmt(v) + (" (%s-%s)" % (rc.fmt(sp["min"]), rc.fmt(sp["max"])) if sp and
                            len(row["rounds"][side]) > 1 else "")
    met = {True: "yes", False: "**no**", None: ""}[row["met"]]
    out = ["# Bulk through packet loss", "",
           "%s, %s run. One upload of %d MB (%s to ostrel, plain to the peers) from the client's "
           "namespace through the relay's to the check target's, every byte verified, %d %% of "
           "the packets dropped at random on each link and in each direction (nftables, in the "
           "input hook of each namespace), no delay; relays at %d worker threads. Median of %d run(s), min "
           "and max beside it. Wall time %.0f s." % (
               meta["date"], "quick" if meta["quick"] else "full", row["mb"], row["method"],
               row["loss_percent"], row["threads"], meta["runs"], meta["duration_s"]), "",
           "| case | loss | ostrel | %s | ratio | better peer | unit | goal | met |" % " | ".join(peers),
           "|---|---:|---:|%s---:|---|---|---|---|" % ("---:|" * len(peers)),
           "| %s | %d %% | %s | %s | %s | %s | %s | %s | %s |" % (
               row["case"], row["loss_percent"], cell("ostrel"), " | ".join(cell(p) for p in peers),
               "-" if row["ratio"] is None else "%.2f" % row["ratio"], row["baseline_peer"] or "-",
               row["unit"], row["goal"], met)]
    if row.get("note") or meta["notes"]:
        out += ["", "Notes:", ""] + ["- " + n for n in meta["notes"] + ([row["note"]] if row.get("note") else [])]
    with open(os.path.join(args.results, "loss.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    sys.exit(main())
