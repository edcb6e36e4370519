#!/usr/bin/python3
"""The relay cases of `make bench`: ostrel-server and haproxy side by side.

Starts the load tool's targets (relay_bench serve), haproxy in TCP mode and
ostrel-server, runs every case for ostrel and then for the baseline, and writes
bench/results/latest.{json,md,png}. Every process it starts is ended on every
exit, by its process id.
"""

import argparse
import atexit
import datetime
import json
import os
import platform
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "bench-password"
STREAM_METHODS = ["aes-256-cfb", "aes-128-ctr", "chacha20-ietf", "rc4-md5", "salsa20"]
OTHER_METHODS = ["chacha20-ietf", "aes-256-cfb"]
CASE_ORDER = ["stream-up", "stream-down", "parallel-64", "connect-rate", "idle-memory"]
# The tool's case name and the target it needs, per case of the report.
TOOL_CASE = {
    "stream-up": ("stream-up", "sink"),
    "stream-down": ("stream-down", "source"),
    "parallel-64": ("parallel", "duplex"),
    "connect-rate": ("connect-rate", "echo"),
    "idle-memory": ("idle-memory", "idle"),
}
IDLE_CONNS = 8000
IDLE_KB_GOAL = 25.0
RATIO_GOAL = 0.8


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Processes:
    """Children of this driver, each in its own session, ended by pid."""

    def __init__(self):
        self.children = []

    def start(self, cmd, stdout, **kw):
        p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.children.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.children:
            self.children.remove(p)

    def stop_all(self):
        for p in list(reversed(self.children)):
            self.stop(p)


PROCS = Processes()


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def tail(path, n=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-n:])
    except OSError:
        return ""


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def idlest_cpus(sample=0.5):
    """The CPUs this process may use, the least busy over a short sample first."""
    allowed = os.sched_getaffinity(0)

    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *vals = line.split()
                if name.startswith("cpu") and name != "cpu" and int(name[3:]) in allowed:
                    v = list(map(int, vals))
                    out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))  # busy, total
        return out
    try:
        a = busy()
        time.sleep(sample)
        b = busy()
    except (OSError, ValueError):
        return sorted(allowed)
    load = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in a}
    return sorted(load, key=lambda c: (load[c], c))


def raise_file_limit(need):
    """Soft limit to the hard one (and the hard one up when allowed); returns the soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, need))
        except (ValueError, OSError):
            pass
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.server_bin = os.path.join(self.build, "bin", "ostrel-server")
        self.tool_bin = os.path.join(self.build, "bin", "relay_bench")
        self.haproxy_bin = shutil.which("haproxy")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-bench-")
        ncpu = len(os.sched_getaffinity(0))
        self.threads = args.threads or max(1, min(2, ncpu))
        self.tool_threads = max(1, min(4, (ncpu - self.threads) // 2))
        # Pin the relays (one after the other on the same cores), the client
        # and the targets to their own cores when there are enough of them.
        cpus = idlest_cpus()
        if not args.no_pin and len(cpus) >= self.threads + 2 * self.tool_threads:
            t, c = self.threads, self.tool_threads
            self.pin = {
                "relay": sorted(cpus[:t]),
                "client": sorted(cpus[t:t + c]),
                "targets": sorted(cpus[t + c:t + 2 * c]),
            }
        else:
            self.pin = None
        self.quick = args.quick
        # Streams run until 2 GB have moved or for 5 s; the other cases for 5 s.
        self.seconds = args.seconds or (1.0 if self.quick else 5.0)
        self.stream_bytes = (200 if self.quick else 2000) * 10**6
        self.rounds = args.rounds or (1 if self.quick else 2)
        self.warmup = 0.3 if self.quick else 0.5
        self.stream_methods = ["chacha20-ietf"] if self.quick else STREAM_METHODS
        self.other_methods = ["chacha20-ietf"] if self.quick else OTHER_METHODS
        self.targets = None
        self.fronts = {k: free_port() for k in ("sink", "source", "duplex", "echo", "idle")}
        self.haproxy = None
        self.server = None
        self.server_port = None
        self.server_method = None
        self.rows = []
        self.reference_rows = []
        self.nfile = raise_file_limit(2 * IDLE_CONNS + 2048)

    # --- processes -------------------------------------------------------

    def pinned(self, role, cmd):
        if not self.pin:
            return cmd
        return ["taskset", "-c", ",".join(map(str, self.pin[role]))] + cmd

    def start_targets(self):
        path = os.path.join(self.tmp, "targets.log")
        out = open(path, "w+")
        p = PROCS.start(self.pinned("targets", [self.tool_bin, "serve", "--threads",
                                                str(self.tool_threads)]), out)
        wait_for(lambda: os.path.getsize(path) > 0 or p.poll() is not None, 10, "relay_bench serve")
        time.sleep(0.05)
        with open(path) as f:
            self.targets = json.loads(f.readline())

    def start_haproxy(self, bufsize=16384):
        if self.haproxy:
            PROCS.stop(self.haproxy)
        with open(os.path.join(ROOT, "bench", "haproxy.cfg.in")) as f:
            cfg = f.read()
        fields = {"THREADS": str(self.threads), "MAXCONN": str(IDLE_CONNS + 1000),
                  "BUFSIZE": str(bufsize),
                  "PIDFILE": os.path.join(self.tmp, "haproxy.pid")}
        for kind, port in self.fronts.items():
            fields["FRONT_" + kind.upper()] = str(port)
            fields["TARGET_" + kind.upper()] = str(self.targets[kind])
        for k, v in fields.items():
            cfg = cfg.replace("@%s@" % k, v)
        path = os.path.join(self.tmp, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(cfg)
        logpath = os.path.join(self.tmp, "haproxy.log")
        self.haproxy = PROCS.start(self.pinned("relay", [self.haproxy_bin, "-f", path, "-db"]),
                                   open(logpath, "a"))
        wait_for(lambda: can_connect(self.fronts["sink"]) or self.haproxy.poll() is not None,
                 10, "haproxy")
        if self.haproxy.poll() is not None:
            raise RuntimeError("haproxy ended: " + tail(logpath))

    def start_server(self, method):
        self.stop_server()
        self.server_port = free_port()
        cfg = {"port_password": {str(self.server_port): PASSWORD}, "method": method, "timeout": 600}
        cfgpath = os.path.join(self.tmp, "server.json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        logpath = os.path.join(self.tmp, "server-%s.log" % method)
        open(logpath, "w").close()
        self.server = PROCS.start(self.pinned("relay", [self.server_bin, "-c", cfgpath, "-core",
                                                        str(self.threads)]), open(logpath, "a"))
        self.server_method = method
        self.server_log = logpath

        def up():
            if self.server.poll() is not None:
                return True
            with open(logpath, errors="replace") as f:
                return "server listening port" in f.read()
        try:
            wait_for(up, 10, "ostrel-server")
        except RuntimeError:
            pass
        if self.server.poll() is not None or not can_connect(self.server_port):
            msg = "ostrel-server did not start (%s)" % (tail(logpath) or "no output")
            self.stop_server()
            raise RuntimeError(msg)

    def stop_server(self):
        if self.server:
            PROCS.stop(self.server)
        self.server = None

    # --- one measurement ---------------------------------------------------

    def tool(self, case, mode, method):
        """Runs relay_bench for one side; returns (result dict or None, problem text or None)."""
        tool_case, target = TOOL_CASE[case]
        cmd = [self.tool_bin, "run", "--case", tool_case, "--mode", mode,
               "--threads", str(self.tool_threads),
               "--seconds", str(self.seconds), "--warmup", str(self.warmup)]
        if mode == "ostrel":
            cmd += ["--server", "127.0.0.1:%d" % self.server_port, "--method", method,
                    "--password", PASSWORD, "--target-port", str(self.targets[target])]
            pid = self.server.pid
        else:
            cmd += ["--server", "127.0.0.1:%d" % self.fronts[target]]
            pid = self.haproxy.pid
        cmd += ["--pid", str(pid)]
        if case == "idle-memory":
            cmd += ["--conns", str(IDLE_CONNS)]
        if case in ("stream-up", "stream-down"):
            cmd += ["--bytes", str(self.stream_bytes)]
        timeout = 240 if case == "idle-memory" else self.seconds + self.warmup + 40
        out_path = os.path.join(self.tmp, "tool.out")
        with open(out_path, "w") as out:
            p = subprocess.Popen(self.pinned("client", cmd), stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
            try:
                if self.args.perf and case != "idle-memory":
                    self.profile(p, pid, "%s-%s-%s" % (case, method, "ostrel" if mode == "ostrel"
                                                        else "haproxy"))
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                return None, "relay_bench timed out"
        with open(out_path, errors="replace") as f:
            text = f.read()
        lines = [l for l in text.splitlines() if l.startswith("{")]
        if not lines:
            return None, "relay_bench: " + (text.strip() or "no result, status %d" % p.returncode)
        res = json.loads(lines[-1])
        if "skipped" in res:
            return None, "skipped: " + res["skipped"]
        if "value" not in res:
            return None, res.get("error", "no value")
        return res, res.get("error")

    def profile(self, tool, pid, name):
        """perf record and perf stat of the relay over the measured window."""
        os.makedirs(self.args.perf, exist_ok=True)
        time.sleep(self.warmup)
        if tool.poll() is not None:
            return
        base = os.path.join(self.args.perf, name)
        dur = str(max(0.5, self.seconds - 0.2))
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,16384",
                                "-o", base + ".data", "-p", str(pid), "--", "sleep", dur],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        PROCS.children.append(rec)
        rec.wait()
        PROCS.children.remove(rec)

    def measure(self, case, method, index, total):
        unit = {"connect-rate": "conn/s", "idle-memory": "KB/conn"}.get(case, "MB/s")
        problems = []
        value = lambda r: r["value"] if r else None
        best = lambda a, b: b if a is None or (b is not None and value(b) > value(a)) else a
        ours = base = None
        # Rounds alternate ostrel and haproxy; each side keeps its best round,
        # so a burst of other load on the machine hurts neither side alone.
        rounds = 1 if case == "idle-memory" else self.rounds
        for _ in range(rounds):
            try:
                if case == "idle-memory":
                    self.start_server(method)   # a fresh process: memory with no connection yet
                got, err = self.tool(case, "ostrel", method) if self.server else (None, "no server")
            except RuntimeError as e:
                got, err = None, str(e)
            if err:
                problems.append("ostrel: " + err)
            ours = best(ours, got)
            if case == "idle-memory":
                self.stop_server()
                self.start_haproxy()
            got, err = self.tool(case, "plain", method)
            if err:
                problems.append("haproxy: " + err)
            base = best(base, got)
        problems = list(dict.fromkeys(problems))
        row = {"case": case, "method": method, "ostrel": rnd(value(ours)),
               "baseline": rnd(value(base)), "unit": unit, "ratio": None}
        if row["ostrel"] and row["baseline"]:
            row["ratio"] = round(value(base) / value(ours) if case == "idle-memory"
                                 else value(ours) / value(base), 3)
        if case != "idle-memory":
            row["ostrel_cores"] = rnd(ours.get("relay_cores")) if ours else None
            row["baseline_cores"] = rnd(base.get("relay_cores")) if base else None
            row["client_cores"] = [rnd(r.get("client_cores")) if r else None for r in (ours, base)]
        if case in ("stream-up", "stream-down"):
            # The client moves one connection on one thread: a busy one means it,
            # not the relay, may have set the pace.
            busy = [side for side, r in (("ostrel", ours), ("haproxy", base))
                    if r and r.get("client_cores", 0) > 0.95]
            if busy:
                problems.append("the client kept a core busy beside %s: it may have "
                                "limited the figure" % " and ".join(busy))
            # One connection runs on one relay thread: a relay that is the bound
            # keeps one core busy. Less means other load on the machine took it.
            idle = [side for side, key in (("ostrel", "ostrel_cores"), ("haproxy", "baseline_cores"))
                    if row.get(key) is not None and row[key] < 0.85]
            if idle:
                problems.append("%s kept only %s of a core busy: other load on the machine, "
                                "figure uncertain" % (" and ".join(idle), " and ".join(
                                    fmt(row["ostrel_cores" if s == "ostrel" else "baseline_cores"])
                                    for s in idle)))
        if problems:
            row["note"] = "; ".join(problems)
        self.rows.append(row)
        cores = ""
        if row.get("ostrel_cores") is not None or row.get("baseline_cores") is not None:
            cores = " | cores %s/%s" % (fmt(row.get("ostrel_cores")), fmt(row.get("baseline_cores")))
        log("[%2d/%d] %-12s %-13s ostrel %s | haproxy %s %s | ratio %s%s%s" % (
            index, total, case, method, fmt(row["ostrel"]), fmt(row["baseline"]), unit,
            "-" if row["ratio"] is None else "%.2f" % row["ratio"], cores,
            ("   (" + row["note"] + ")") if problems else ""))

    # --- the whole run ---------------------------------------------------------

    def plan(self):
        steps = []
        for m in dict.fromkeys(self.stream_methods + self.other_methods):
            for case in ("stream-up", "stream-down"):
                if m in self.stream_methods:
                    steps.append((case, m))
            for case in ("parallel-64", "connect-rate"):
                if m in self.other_methods:
                    steps.append((case, m))
        for m in self.other_methods:
            steps.append(("idle-memory", m))
        if self.args.cases:
            keep = self.args.cases.split(",")
            steps = [s for s in steps if s[0] in keep]
        if self.args.methods:
            keep = self.args.methods.split(",")
            steps = [s for s in steps if s[1] in keep]
        return steps

    def run(self):
        for path, what in ((self.tool_bin, "relay_bench"), (self.server_bin, "ostrel-server")):
            if not os.access(path, os.X_OK):
                raise RuntimeError("%s not built at %s" % (what, path))
        if not self.haproxy_bin:
            raise RuntimeError("haproxy is not installed (scripts/install-deps)")
        self.started = datetime.datetime.now().astimezone()
        log("relay cases: %d relay threads (-core / nbthread), client and targets %d threads each%s"
            % (self.threads, self.tool_threads,
               ", relays pinned to CPUs %s" % self.pin["relay"] if self.pin else ""))
        self.start_targets()
        self.start_haproxy()
        steps = self.plan()
        idle_ok = self.nfile >= 2 * IDLE_CONNS + 1024
        for i, (case, method) in enumerate(steps, 1):
            if case == "idle-memory" and not idle_ok:
                note = ("skipped: needs %d descriptors per process, the limit is %d and cannot "
                        "be raised" % (2 * IDLE_CONNS + 1024, self.nfile))
                self.rows.append({"case": case, "method": method, "ostrel": None,
                                  "baseline": None, "unit": "KB/conn", "ratio": None, "note": note})
                log("[%2d/%d] %-12s %-13s %s" % (i, len(steps), case, method, note))
                continue
            if case != "idle-memory" and self.server_method != method:
                try:
                    self.start_server(method)
                except RuntimeError as e:
                    log("ostrel-server (%s): %s" % (method, e))
            self.measure(case, method, i, len(steps))
        self.stop_server()
        if not self.quick and not self.args.cases and not self.args.methods:
            self.reference()
        PROCS.stop_all()

    def reference(self):
        """haproxy with buffers of the relay's chunk size: what chunk size alone costs."""
        self.start_haproxy(bufsize=4108)
        for case in ("stream-up", "stream-down"):
            best = None
            for _ in range(self.rounds):
                got, err = self.tool(case, "plain", None)
                if got and (best is None or got["value"] > best["value"]):
                    best = got
            base = max((r["baseline"] for r in self.rows
                        if r["case"] == case and r["baseline"] is not None), default=None)
            row = {"case": case, "haproxy_16384": base, "haproxy_4108": rnd(best and best["value"]),
                   "unit": "MB/s"}
            self.reference_rows.append(row)
            log("[ref] %-12s haproxy tune.bufsize 4108: %s MB/s (16384: %s MB/s)"
                % (case, fmt(row["haproxy_4108"]), fmt(base)))


def rnd(v):
    return None if v is None else round(v, 1 if v >= 100 else 3)


def fmt(v):
    if v is None:
        return "-"
    return "%.0f" % v if v >= 100 else "%.2f" % v


# --- goals and reports -----------------------------------------------------


def goal_for(row, cipher):
    """Goal text and whether it holds (None when it cannot be judged)."""
    case, m, ours, base = row["case"], row["method"], row["ostrel"], row["baseline"]
    if case == "idle-memory":
        return "<= %g KB/conn" % IDLE_KB_GOAL, (None if ours is None else ours <= IDLE_KB_GOAL)
    if case in ("stream-up", "stream-down") and m not in ("chacha20-ietf", "aes-128-ctr", "aes-256-cfb"):
        return "", None
    if case == "stream-down" and m == "aes-256-cfb":
        # The bare primitive's CFB encryption, else the Cipher interface's figure.
        enc = next((c.get("primitive") or c.get("encrypt") for c in cipher
                    if c.get("method") == m), None)
        if base is None or ours is None:
            return ">= 0.8 x min(haproxy, CFB encrypt)", None
        ref = min(base, enc) if enc else base
        return ">= 0.8 x %s MB/s" % fmt(ref), ours >= RATIO_GOAL * ref
    return "ratio >= 0.8", (None if row["ratio"] is None else row["ratio"] >= RATIO_GOAL)


def write_results(bench, cipher, outdir):
    meta = {
        "date": bench.started.isoformat(timespec="seconds"),
        "cpu": cpu_model(), "cpus": os.cpu_count(), "quick": bench.quick,
        "threads": bench.threads, "tool_threads": bench.tool_threads,
        "seconds": bench.seconds, "rounds": bench.rounds,
        "stream_mb": bench.stream_bytes // 10**6,
        "relay_cpus": bench.pin["relay"] if bench.pin else None,
        "haproxy": subprocess.run([bench.haproxy_bin, "-v"], capture_output=True,
                                  text=True).stdout.splitlines()[0].split(" - ")[0],
    }
    report(bench.rows, cipher, meta, outdir, bench.reference_rows)


def report(rows, cipher, meta, outdir, reference=()):
    for row in rows:
        row["goal"], row["met"] = goal_for(row, cipher)
    os.makedirs(outdir, exist_ok=True)
    data = {"meta": meta, "cases": rows, "cipher": cipher}
    if reference:
        data["reference"] = list(reference)
    with open(os.path.join(outdir, "latest.json"), "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    write_markdown(rows, cipher, meta, os.path.join(outdir, "latest.md"), reference)
    with tempfile.TemporaryDirectory(prefix="ostrel-chart-") as tmp:
        write_chart(rows, meta, os.path.join(outdir, "latest.png"), tmp)


def write_markdown(rows, cipher, meta, path, reference=()):
    pinned = ", both pinned to CPUs %s" % ",".join(map(str, meta["relay_cpus"])) \
        if meta.get("relay_cpus") else ""
    out = ["# ostrel-server benchmark", "",
           "%s, %s, %d CPUs. ostrel-server with `-core %d` and %s with `nbthread %d` "
           "(TCP mode, tune.bufsize 16384)%s; %s run. Each timed figure is the best of %d "
           "measurement(s), taken alternately for ostrel and haproxy, each %g s long (the stream "
           "cases end earlier once they have moved %d MB)." % (
               meta["date"], meta["cpu"], meta["cpus"], meta["threads"], meta["haproxy"],
               meta["threads"], pinned, "quick" if meta["quick"] else "full",
               meta.get("rounds", 1), meta["seconds"], meta.get("stream_mb", 2000)),
           "",
           "Ratio is ostrel / haproxy, and haproxy / ostrel for idle-memory, so higher is better "
           "everywhere. Cores: CPU time over the measured window divided by its length (1.00 is "
           "one core kept busy), for the relay and for the load tool's client; a relay at its "
           "thread count with a client well below its %d threads means the relay set the pace."
           % meta.get("tool_threads", 4), "",
           "| case | method | ostrel | baseline (haproxy) | ratio | unit | goal | met | "
           "relay cores (ostrel / haproxy) | client cores (beside ostrel / haproxy) |",
           "|---|---|---:|---:|---:|---|---|---|---|---|"]
    for r in rows:
        met = {True: "yes", False: "**no**", None: ""}[r["met"]]
        cores = client = ""
        if r.get("ostrel_cores") is not None or r.get("baseline_cores") is not None:
            cores = "%s / %s" % (fmt(r.get("ostrel_cores")), fmt(r.get("baseline_cores")))
        if r.get("client_cores"):
            client = "%s / %s" % tuple(fmt(c) for c in r["client_cores"])
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["case"], r["method"], fmt(r["ostrel"]), fmt(r["baseline"]),
            "-" if r["ratio"] is None else "%.2f" % r["ratio"], r["unit"], r["goal"], met, cores,
            client))
    notes = [r for r in rows if r.get("note")]
    if notes:
        out += ["", "Notes:", ""]
        out += ["- %s %s: %s" % (r["case"], r["method"], r["note"]) for r in notes]
    if reference:
        out += ["", "## Reference: haproxy at the relay's chunk size", "",
                "The relay moves at most 4108 bytes per read and write (its pool buffer size); "
                "haproxy reads up to tune.bufsize. The same haproxy with tune.bufsize 4108 shows "
                "what the chunk size alone costs a plain relay on this machine.", "",
                "| case | haproxy, tune.bufsize 16384 (best of this run) | haproxy, tune.bufsize 4108 | unit |",
                "|---|---:|---:|---|"]
        for r in reference:
            out.append("| %s | %s | %s | %s |" % (r["case"], fmt(r["haproxy_16384"]),
                                                 fmt(r["haproxy_4108"]), r["unit"]))
    out += ["", "## Cipher primitives", "",
            "Through the Cipher interface (encrypt, decrypt) and the bare primitive "
            "(encryption), 4108-byte chunks, one core.", ""]
    if cipher:
        out += ["| method | encrypt | decrypt | primitive | unit |", "|---|---:|---:|---:|---|"]
        for c in cipher:
            out.append("| %s | %s | %s | %s | %s |" % (
                c.get("method"), fmt(c.get("encrypt")), fmt(c.get("decrypt")),
                fmt(c.get("primitive")), c.get("unit", "MB/s")))
    else:
        out.append("The cipher micro-benchmark did not run (bench/cipher_bench).")
    out += ["", "Cases (bench/README.md): stream-up and stream-down move one connection's "
            "bytes client to target and target to client; parallel-64 moves both directions on 64 "
            "connections at once; connect-rate counts connect, header, 1 KB echoed and close from "
            "64 concurrent workers; idle-memory is the relay's resident memory per open idle "
            "relayed connection at %d connections." % IDLE_CONNS, ""]
    with open(path, "w") as f:
        f.write("\n".join(out))


def write_chart(rows, meta, png, tmp):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot not installed: no chart")
        return
    cases = [c for c in CASE_ORDER if c != "idle-memory"]
    methods = list(dict.fromkeys(r["method"] for r in rows if r["case"] in cases))
    ratio = {(r["case"], r["method"]): r["ratio"] for r in rows}
    dat = os.path.join(tmp, "ratio.dat")
    with open(dat, "w") as f:
        for c in cases:
            f.write(c + " " + " ".join("?" if ratio.get((c, m)) is None else str(ratio[(c, m)])
                                         for m in methods) + "\n")
    idle = [r for r in rows if r["case"] == "idle-memory"]
    mem = os.path.join(tmp, "idle.dat")
    with open(mem, "w") as f:
        for r in idle or [{"method": "none", "ostrel": None, "baseline": None}]:
            f.write("%s %s %s\n" % (r["method"], "?" if r["ostrel"] is None else r["ostrel"],
                                     "?" if r["baseline"] is None else r["baseline"]))
    nm = max(1, len(methods))
    bar = 1.0 / (nm + 1)
    colors = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1"]
    plots = []
    for j, m in enumerate(methods):
        plots.append("'%s' using %d:xtic(1) title '%s' lc rgb '%s'"
                     % (dat, j + 2, m, colors[j % len(colors)]))
    for j, m in enumerate(methods):
        plots.append("'%s' using ($0+%.4f):(column(%d)):(sprintf('%%.2f',column(%d))) "
                     "with labels offset 0,0.6 font ',8' notitle"
                     % (dat, (j - (nm - 1) / 2.0) * bar, j + 2, j + 2))
    # An invisible point keeps the panel drawable when a run produced no ratio at all.
    plots.append("'%s' using 0:(0):xtic(1) with points pt -1 notitle" % dat)
    top = max([1.0] + [v for v in ratio.values() if v is not None])
    script = """
set terminal pngcairo size 1400,620 font 'Sans,11'
set output '{out}'
set multiplot title "ostrel-server vs haproxy (TCP mode), {threads} worker thread(s), {date}{quick}\\n{cpu}" font ',12'
set size 0.68,0.92
set origin 0,0
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set ylabel 'ostrel / haproxy (higher is better)'
set yrange [0:{top}]
set grid ytics
set datafile missing '?'
plot {plots}, 0.8 with lines dt 2 lw 2 lc rgb 'red' title 'goal 0.8'
set size 0.32,0.92
set origin 0.68,0
set ylabel 'resident memory per idle connection (KB, lower is better)'
set yrange [0:*]
set xtics font ',9'
set offsets 0,0,0,0
set yrange [0:{memtop}]
plot '{mem}' using 2:xtic(1) title 'ostrel' lc rgb '#4e79a7', '' using 3 title 'haproxy' lc rgb '#bab0ac', \\
     '' using ($0-0.17):2:(sprintf('%.1f',column(2))) with labels offset 0,0.6 font ',8' notitle, \\
     '' using ($0+0.17):3:(sprintf('%.1f',column(3))) with labels offset 0,0.6 font ',8' notitle, \\
     {goal} with lines dt 2 lw 2 lc rgb 'red' title 'goal <= {goal:g} KB'
unset multiplot
""".format(out=png, threads=meta["threads"], date=meta["date"][:16].replace("T", " "),
           quick=" (quick)" if meta["quick"] else "", cpu="%s, %d CPUs" % (meta["cpu"], meta["cpus"]),
           plots=", ".join(plots), goal=IDLE_KB_GOAL, mem=mem,
           top=round(1.25 * top, 2), memtop=1.5 * max([IDLE_KB_GOAL] + [r["ostrel"] or 0 for r in idle] +
                            [r["baseline"] or 0 for r in idle]))
    path = os.path.join(tmp, "chart.gp")
    with open(path, "w") as f:
        f.write(script)
    r = subprocess.run([gnuplot, path], capture_output=True, text=True)
    if r.returncode != 0:  # warnings about panels without data are expected on partial runs
        log("gnuplot: " + r.stderr.strip())


def load_cipher(path):
    if not path or not os.path.exists(path):
        return []
    with open(path) as f:
        data = json.load(f)
    return data.get("cipher", []) if isinstance(data, dict) else data


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="one method, short cases")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--cipher-json", help="results of the cipher micro-benchmark")
    ap.add_argument("--threads", type=int, default=0, help="relay worker threads (default: 2)")
    ap.add_argument("--cases", help="only these cases (comma-separated)")
    ap.add_argument("--methods", help="only these methods (comma-separated)")
    ap.add_argument("--seconds", type=float, help="length of each measurement")
    ap.add_argument("--no-pin", action="store_true", help="do not pin relays, client and targets to CPUs")
    ap.add_argument("--rounds", type=int, help="measurements per side, best kept (default 2, quick 1)")
    ap.add_argument("--perf", metavar="DIR", help="perf record each relay over each window into DIR")
    ap.add_argument("--replot", metavar="JSON", help="only rewrite latest.md and latest.png from a latest.json")
    args = ap.parse_args()
    if args.replot:
        with open(args.replot) as f:
            data = json.load(f)
        report(data["cases"], data.get("cipher", []), data["meta"], args.results,
               data.get("reference", []))
        return
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    atexit.register(PROCS.stop_all)
    bench = Bench(args)
    try:
        bench.run()
        write_results(bench, load_cipher(args.cipher_json), args.results)
        log("results: %s/latest.{md,json,png}" % os.path.relpath(args.results))
    finally:
        PROCS.stop_all()
        shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
