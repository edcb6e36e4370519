#!/usr/bin/python3
"""The relay cases of `make bench`: ostrel-server beside two plain relays.

Starts the load tool's targets (relay_bench serve), the peers (haproxy in TCP
mode, nginx's stream module) and ostrel-server, runs every case for ostrel and
each peer in alternating rounds, parallel-64 also at several worker-thread
counts, and writes bench/results/latest.{json,md,png}. Every process it starts
is ended on every exit, by its process id.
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import ostrel_client as oc  # noqa: E402  (the tests' client: the vectors that warm the replay filter)
PASSWORD = "bench-password"
STREAM_METHODS = ["aes-256-cfb", "aes-128-ctr", "chacha20-ietf", "rc4-md5", "salsa20"]
OTHER_METHODS = ["chacha20-ietf", "aes-256-cfb"]
# parallel-64 runs for a method of each class the relay treats apart: AES-CFB
# (serial encryption, batched), ChaCha20 and AES-CTR (key stream in one pass).
PARALLEL_METHODS = ["chacha20-ietf", "aes-256-cfb", "aes-128-ctr"]
# parallel-mixed: one relay port per method, the 64 connections spread over
# them in turn (the peers get the same 64 plain connections).
MIX_METHODS = ["aes-256-cfb", "aes-128-ctr", "chacha20-ietf", "salsa20"]
PARALLEL_CASES = ("parallel-64", "parallel-mixed")
# The ratio's spread (see ratio_range) that a case is measured down to: at
# WIDE_THREADS and more, a parallel case runs more rounds (WIDE_ROUNDS: at
# least, at most) until its spread is below this, after one warm-up run of
# every relay.
NOISE_GOAL = 0.03
WIDE_THREADS = 8
WIDE_ROUNDS = (3, 6)
QUICK_WIDE_ROUNDS = (2, 2)  # no warm-up run then (it comes with a range to go for)
# More options for every ostrel-server the cases start (an A/B run of one
# build, e.g. OSTREL_BENCH_SERVER_ARGS="-replay-window 0").
SERVER_ARGS = os.environ.get("OSTREL_BENCH_SERVER_ARGS", "").split()
# Vectors given to the port's replay filter before idle-memory samples the
# relay's memory with no connection: a filter takes its pages only as
# vectors land on them (its size is fixed at start and reported apart, in
# the replay-filter line), so without them the first 8,000 connections would
# be charged the filling of its table, some 10 MiB, as if each held 1.3 KB
# more. Each comes in a datagram whose header names a target, since the
# server remembers only the vectors of datagrams and streams that name one
# (junk sent without the key leaves the filter alone). As many as the soak
# gives: enough to land on every page of the current table at the default
# -replay-window.
WARM_VECTORS = 60_000


def warm_replay_filter(port, method, pid, password=PASSWORD):
    """Sends the relay's port WARM_VECTORS datagrams, each a fresh vector and
    a header naming a datagram socket of ours that reads nothing (the server,
    under -u, remembers each vector and relays one byte there), then waits
    until its memory stops growing."""
    cipher = oc.StreamCipher(method, password)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        sink.bind(("127.0.0.1", 0))
        head = oc.header_ipv4("127.0.0.1", sink.getsockname()[1]) + b"w"
        for i in range(WARM_VECTORS):
            iv, enc = cipher.encryptor()
            s.sendto(iv + enc.encrypt(head), ("127.0.0.1", port))
            if i % 1000 == 999:  # within the port's datagram tasks in flight
                time.sleep(0.01)
    last = None
    for _ in range(50):
        time.sleep(0.2)
        with open("/proc/%d/status" % pid) as f:
            rss = next(l for l in f if l.startswith("VmRSS:"))
        if rss == last:
            return
        last = rss


CASE_ORDER = ["stream-up", "stream-down", "parallel-64", "parallel-mixed", "connect-rate", "idle-memory"]
# The tool's case name and the target it needs, per case of the report.
TOOL_CASE = {
    "stream-up": ("stream-up", "sink"),
    "stream-down": ("stream-down", "source"),
    "parallel-64": ("parallel", "duplex"),
    "parallel-mixed": ("parallel", "duplex"),
    "connect-rate": ("connect-rate", "echo"),
    "idle-memory": ("idle-memory", "idle"),
}
TARGET_KINDS = ("sink", "source", "duplex", "echo", "idle", "check")
PEERS = ("haproxy", "nginx")
# parallel-64 runs at these worker-thread counts as well as at --threads.
SCALING_THREADS = (1, 4, 8)
# connect-rate also runs at those of these counts that are scaling counts.
CONNECT_SCALING_THREADS = (8,)
IDLE_CONNS = 8000
IDLE_KB_GOAL = 8.0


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


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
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


def child_pids(pid):
    """The processes whose parent is pid (nginx's workers under its master)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found.append(int(name))
    return sorted(found)


class Peer:
    """A plain relay to compare against: one frontend per target of relay_bench
    serve, configured from bench/<template>, pinned to the relay's cores."""

    name = template = binary = None

    def __init__(self, bench):
        self.bench = bench
        self.bin = shutil.which(self.binary)
        self.fronts = {k: free_port() for k in TARGET_KINDS}
        self.proc = None
        self.log = os.path.join(bench.tmp, self.name + ".log")

    def missing(self):
        """Why this peer cannot run, or None."""
        return None if self.bin else "%s is not installed (scripts/install-deps)" % self.binary

    def fields(self):
        raise NotImplementedError

    def command(self, cfgpath):
        raise NotImplementedError

    def started(self):
        return can_connect(self.fronts["sink"], self.bench.relay_host)

    def start(self):
        self.stop()
        with open(os.path.join(ROOT, "bench", self.template)) as f:
            cfg = f.read()
        fields = self.fields()
        fields["LISTEN"] = self.bench.relay_host
        fields["TARGET_HOST"] = self.bench.target_host
        for kind, port in self.fronts.items():
            fields["FRONT_" + kind.upper()] = str(port)
            fields["TARGET_" + kind.upper()] = str(self.bench.targets[kind])
        for k, v in fields.items():
            cfg = cfg.replace("@%s@" % k, v)
        path = os.path.join(self.bench.tmp, self.template.replace(".in", ""))
        with open(path, "w") as f:
            f.write(cfg)
        self.proc = PROCS.start(self.bench.pinned("relay", self.command(path)), open(self.log, "a"))
        wait_for(lambda: self.started() or self.proc.poll() is not None, 10, self.name)
        if self.proc.poll() is not None:
            raise RuntimeError("%s ended: %s" % (self.name, tail(self.log)))

    def stop(self):
        if self.proc:
            PROCS.stop(self.proc)
        self.proc = None

    def pids(self):
        return [self.proc.pid] if self.proc else []

    def version(self):
        return self.name


class Haproxy(Peer):
    name, template, binary = "haproxy", "haproxy.cfg.in", "haproxy"

    def fields(self):
        return {"THREADS": str(self.bench.threads), "MAXCONN": str(IDLE_CONNS + 1000),
                "BUFSIZE": "16384", "PIDFILE": os.path.join(self.bench.tmp, "haproxy.pid")}

    def command(self, cfgpath):
        return [self.bin, "-f", cfgpath, "-db"]

    def version(self):
        out = subprocess.run([self.bin, "-v"], capture_output=True, text=True).stdout
        return out.splitlines()[0].split(" - ")[0] if out else "haproxy"


class Nginx(Peer):
    name, template, binary = "nginx", "nginx.conf.in", "nginx"
    MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

    def missing(self):
        if not self.bin:
            return "nginx is not installed (scripts/install-deps)"
        if not os.path.exists(self.MODULE):
            return "nginx's stream module is not installed (libnginx-mod-stream)"
        return None

    def fields(self):
        return {"WORKERS": str(self.bench.threads), "MAXCONN": str(2 * IDLE_CONNS + 1000),
                "NOFILE": str(max(1024, self.bench.nfile)),
                "PIDFILE": os.path.join(self.bench.tmp, "nginx.pid"),
                "ERRORLOG": self.log, "MODULE": self.MODULE}

    def command(self, cfgpath):
        # -e: the error log before the configuration is read (not /var/log).
        return [self.bin, "-p", self.bench.tmp, "-c", cfgpath, "-e", self.log]

    def started(self):
        # Every worker up, so that the pids cover the whole relay.
        return can_connect(self.fronts["sink"], self.bench.relay_host) and \
            len(child_pids(self.proc.pid)) >= self.bench.threads

    def pids(self):
        return [self.proc.pid] + child_pids(self.proc.pid) if self.proc else []

    def version(self):
        out = subprocess.run([self.bin, "-v"], capture_output=True, text=True).stderr.strip()
        return out.split(":", 1)[-1].strip() or "nginx"


PEER_CLASSES = {"haproxy": Haproxy, "nginx": Nginx}


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.server_bin = os.path.join(self.build, "bin", "ostrel-server")
        self.tool_bin = os.path.join(self.build, "bin", "relay_bench")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-bench-")
        self.relay_host = self.target_host = "127.0.0.1"  # the loss case's namespaces change them
        self.quick = args.quick
        ncpu = len(os.sched_getaffinity(0))
        self.base_threads = args.threads or max(1, min(2, ncpu))
        self.threads = self.base_threads  # the relays' thread count right now
        self.scaling = [int(t) for t in args.scaling.split(",") if t] if args.scaling is not None \
            else [max(SCALING_THREADS)] if self.quick else list(SCALING_THREADS)
        self.scaling = [t for t in dict.fromkeys(self.scaling) if t != self.base_threads]
        # Pin the relays (one after the other on the same cores), the client
        # and the targets to cores of their own when there are enough of them:
        # the relays get as many as the largest thread count, the client and
        # the targets share the rest.
        cpus = idlest_cpus()
        width = max([self.base_threads] + self.scaling)
        spare = len(cpus) - width
        self.tool_threads = max(1, min(4, (spare + 1) // 2))
        self.target_threads = max(1, min(4, spare - self.tool_threads))
        if not args.no_pin and spare >= 2:
            self.pin = {
                "relay": sorted(cpus[:width]),
                "client": sorted(cpus[width:width + self.tool_threads]),
                "targets": sorted(cpus[width + self.tool_threads:
                                       width + self.tool_threads + self.target_threads]),
            }
        else:
            self.pin = None
        # Streams run until 2 GB have moved or for 5 s; the other cases for 5 s.
        self.seconds = args.seconds or (1.0 if self.quick else 5.0)
        self.stream_bytes = (200 if self.quick else 2000) * 10**6
        self.rounds = args.rounds or (1 if self.quick else 2)
        self.warmup = 0.3 if self.quick else 0.5
        self.stream_methods = ["chacha20-ietf"] if self.quick else STREAM_METHODS
        self.other_methods = ["chacha20-ietf"] if self.quick else OTHER_METHODS
        self.parallel_methods = ["chacha20-ietf"] if self.quick else PARALLEL_METHODS
        self.mix = None  # PORT:METHOD,... of the mixed server
        self.targets = None
        self.nfile = raise_file_limit(2 * IDLE_CONNS + 2048)
        names = args.peers.split(",") if args.peers else list(PEERS)
        self.peers = {n: PEER_CLASSES[n](self) for n in names}
        self.server = None
        self.server_port = None
        self.server_key = None  # (method, threads) of the running server
        self.rows = []
        self.notes = []

    # --- processes -------------------------------------------------------

    def pinned(self, role, cmd):
        if not self.pin:
            return cmd
        cpus = self.pin[role][:self.threads] if role == "relay" else self.pin[role]
        return ["taskset", "-c", ",".join(map(str, cpus))] + cmd

    def start_targets(self):
        path = os.path.join(self.tmp, "targets.log")
        out = open(path, "w+")
        p = PROCS.start(self.pinned("targets", [self.tool_bin, "serve", "--threads",
                                                str(self.target_threads)]), out)
        wait_for(lambda: os.path.getsize(path) > 0 or p.poll() is not None, 10, "relay_bench serve")
        time.sleep(0.05)
        with open(path) as f:
            self.targets = json.loads(f.readline())

    def start_peers(self):
        for name, peer in list(self.peers.items()):
            try:
                peer.start()
            except RuntimeError as e:
                self.notes.append("%s did not start: %s" % (name, e))
                log("%s did not start: %s" % (name, e))
                peer.stop()

    def start_server(self, method, extra=()):
        self.stop_server()
        self.server_port = free_port()
        cfg = {"port_password": {str(self.server_port): PASSWORD}, "method": method, "timeout": 600}
        cfgpath = os.path.join(self.tmp, "server.json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        logpath = os.path.join(self.tmp, "server-%s.log" % method)
        open(logpath, "w").close()
        self.server = PROCS.start(self.pinned("relay", [self.server_bin, "-c", cfgpath, "-core",
                                                        str(self.threads)] + list(extra) + SERVER_ARGS),
                                  open(logpath, "a"))
        self.server_key = (method, self.threads)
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

    def start_mixed_server(self):
        """ostrel-server with one port per method of MIX_METHODS. The method is
        the configuration's, one for every port, and a port takes the one in
        force at its first connection: the ports are opened one by one, each by
        a reload of a file that names its method, and each given a connection
        (its cipher made, "creating cipher for port") before the next."""
        ports = [free_port() for _ in MIX_METHODS]
        cfgpath = os.path.join(self.tmp, "server.json")

        def write(n):
            with open(cfgpath, "w") as f:
                json.dump({"port_password": {str(p): PASSWORD for p in ports[:n]},
                           "method": MIX_METHODS[n - 1], "timeout": 600}, f)
        write(1)
        self.stop_server()
        logpath = os.path.join(self.tmp, "server-mixed.log")
        open(logpath, "w").close()
        self.server = PROCS.start(self.pinned("relay", [self.server_bin, "-c", cfgpath, "-core",
                                                        str(self.threads)] + SERVER_ARGS),
                                  open(logpath, "a"))
        self.server_key = ("mixed", self.threads)
        self.server_log = logpath

        def logged(text):
            def seen():
                if self.server.poll() is not None:
                    raise RuntimeError("ostrel-server ended (%s)" % (tail(logpath) or "no output"))
                with open(logpath, errors="replace") as f:
                    return text in f.read()
            return seen
        try:
            for n, port in enumerate(ports, 1):
                if n > 1:
                    write(n)
                    self.server.send_signal(signal.SIGHUP)
                wait_for(logged("server listening port %d" % port), 10, "port %d" % port)
                wait_for(lambda: can_connect(port), 10, "port %d" % port)
                wait_for(logged("creating cipher for port: %d" % port), 10, "port %d's cipher" % port)
        except RuntimeError as e:
            self.stop_server()
            raise RuntimeError("ostrel-server (mixed ports): %s" % e)
        self.server_port = ports[0]
        self.mix = ",".join("%d:%s" % pm for pm in zip(ports, MIX_METHODS))

    def stop_server(self):
        if self.server:
            PROCS.stop(self.server)
        self.server = None
        self.server_key = None

    def set_threads(self, threads):
        """Restarts the relays at another worker-thread count."""
        if threads == self.threads:
            return
        self.threads = threads
        self.stop_server()
        self.start_peers()

    # --- one measurement ---------------------------------------------------

    def rounds_for(self, case):
        """(at least, at most) rounds of a case at the current thread count."""
        if case == "idle-memory":
            return 1, 1
        if case in PARALLEL_CASES and self.threads >= WIDE_THREADS:
            least, most = QUICK_WIDE_ROUNDS if self.quick else WIDE_ROUNDS
            least = max(least, self.rounds)
            return least, max(least, most)
        return self.rounds, self.rounds

    def tool(self, case, side, method, seconds=None):
        """Runs relay_bench against one relay; returns (result dict or None, problem or None)."""
        tool_case, target = TOOL_CASE[case]
        seconds = seconds or self.seconds
        cmd = [self.tool_bin, "run", "--case", tool_case,
               "--mode", "ostrel" if side == "ostrel" else "plain",
               "--threads", str(self.tool_threads),
               "--seconds", str(seconds), "--warmup", str(self.warmup)]
        if side == "ostrel":
            if not self.server:
                return None, "no server"
            cmd += ["--server", "127.0.0.1:%d" % self.server_port, "--method",
                    MIX_METHODS[0] if method == "mixed" else method,
                    "--password", PASSWORD, "--target-port", str(self.targets[target])]
            if method == "mixed":
                cmd += ["--mix", self.mix]
            pids = [self.server.pid]
        else:
            peer = self.peers[side]
            if not peer.proc:
                return None, "not running"
            cmd += ["--server", "127.0.0.1:%d" % peer.fronts[target]]
            pids = peer.pids()
        cmd += ["--pid", ",".join(map(str, pids))]
        if case == "idle-memory":
            cmd += ["--conns", str(IDLE_CONNS)]
        if case in ("stream-up", "stream-down"):
            cmd += ["--bytes", str(self.stream_bytes)]
        timeout = 240 if case == "idle-memory" else seconds + self.warmup + 40
        out_path = os.path.join(self.tmp, "tool.out")
        with open(out_path, "w") as out:
            p = subprocess.Popen(self.pinned("client", cmd), stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
            try:
                if self.args.perf and case != "idle-memory":
                    self.profile(p, pids, "%s-%s-%dt-%s" % (case, method, self.threads, side))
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

    def profile(self, tool, pids, name):
        """perf record of the relay over the measured window."""
        os.makedirs(self.args.perf, exist_ok=True)
        time.sleep(self.warmup)
        if tool.poll() is not None:
            return
        base = os.path.join(self.args.perf, name)
        dur = str(max(0.5, self.seconds - 0.2))
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,16384",
                                "-o", base + ".data", "-p", ",".join(map(str, pids)), "--",
                                "sleep", dur],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        PROCS.children.append(rec)
        rec.wait()
        PROCS.children.remove(rec)

    def measure_side(self, case, side, method, seconds=None):
        try:
            if case == "idle-memory":  # a fresh process: memory with no connection yet
                if side == "ostrel":
                    self.start_server(method, ["-u"])
                    warm_replay_filter(self.server_port, method, self.server.pid)
                else:
                    self.peers[side].start()
            got, err = self.tool(case, side, method, seconds)
        except RuntimeError as e:
            got, err = None, str(e)
        if case == "idle-memory" and side == "ostrel":
            self.stop_server()
        return got, err

    def measure(self, case, method, index, total):
        unit = {"connect-rate": "conn/s", "idle-memory": "KB/conn"}.get(case, "MB/s")
        lower_better = case == "idle-memory"
        sides = ["ostrel"] + list(self.peers)
        best = {s: None for s in sides}
        problems = []

        def better(a, b):
            if a is None:
                return b
            if b is None:
                return a
            return b if (b["value"] < a["value"] if lower_better else b["value"] > a["value"]) else a
        values = {s: [] for s in sides}

        def base_of():
            known = {p: best[p]["value"] for p in self.peers if best[p]}
            return (min if lower_better else max)(known, key=known.get) if known else None

        def spread():
            peer = base_of()
            return ratio_range(values["ostrel"], values[peer], lower_better) if peer else None
        # Rounds alternate the relays (reversed every other round) and each keeps
        # its best round, so a burst of other load on the machine hurts no side alone.
        # Wide parallel cases: first one unmeasured run of every relay, so that
        # each meets the rounds warmed up alike (the relays' own CPUs, one
        # after the other), then rounds until the ratio's spread is small.
        least, most = self.rounds_for(case)
        if least < most:
            for side in sides:
                self.measure_side(case, side, method, seconds=min(self.seconds, 1.0))
        r = 0
        while r < most:
            for side in (sides if r % 2 == 0 else list(reversed(sides))):
                got, err = self.measure_side(case, side, method)
                if err:
                    problems.append("%s: %s" % (side, err))
                if got:
                    values[side].append(got["value"])
                best[side] = better(best[side], got)
            r += 1
            got_range = spread()
            if r >= least and got_range and got_range[1] / got_range[0] - 1 <= NOISE_GOAL:
                break
        problems = list(dict.fromkeys(problems))
        value = lambda s: best[s]["value"] if best[s] else None
        peers = {p: value(p) for p in self.peers}
        base_peer = base_of()
        ours, base = value("ostrel"), peers.get(base_peer)
        row = {"case": case, "method": method}
        if case in PARALLEL_CASES + ("connect-rate",):
            row["threads"] = self.threads
        row["rounds"] = {s: [rnd(v) for v in values[s]] for s in sides}
        row["spread"] = {s: {"min": rnd(min(values[s])), "max": rnd(max(values[s]))} if values[s] else None
                         for s in sides}
        got_range = spread()
        if got_range:
            row["ratio_range"] = [round(got_range[0], 3), round(got_range[1], 3)]
            row["ratio_spread"] = round(got_range[1] / got_range[0] - 1, 3)
            if least < most and row["ratio_spread"] > NOISE_GOAL:
                problems.append("the ratio's spread is %.1f %% after %d rounds, above %.0f %%: "
                                "the machine was too busy for a firmer figure"
                                % (100 * row["ratio_spread"], r, 100 * NOISE_GOAL))
        row.update({"ostrel": rnd(ours), "baseline": rnd(base), "baseline_peer": base_peer,
                    "peers": {p: rnd(v) for p, v in peers.items()}, "unit": unit, "ratio": None})
        if ours and base:
            row["ratio"] = round(base / ours if lower_better else ours / base, 3)
        if case != "idle-memory":
            row["cores"] = {s: rnd(best[s].get("relay_cores")) if best[s] else None for s in sides}
            row["client_cores"] = {s: rnd(best[s].get("client_cores")) if best[s] else None
                                   for s in sides}
        if case in ("stream-up", "stream-down"):
            # The client moves one connection on one thread: a busy one means it,
            # not the relay, may have set the pace.
            busy = [s for s in sides if (row["client_cores"].get(s) or 0) > 0.95]
            if busy:
                problems.append("the client kept a core busy beside %s: it may have "
                                "limited the figure" % " and ".join(busy))
            # One connection runs on one relay thread: a relay that is the bound
            # keeps one core busy. Less means other load on the machine took it.
            idle = [s for s in sides if row["cores"].get(s) is not None and row["cores"][s] < 0.85]
            if idle:
                problems.append("%s kept only %s of a core busy: other load on the machine, "
                                "figure uncertain" % (" and ".join(idle), " and ".join(
                                    fmt(row["cores"][s]) for s in idle)))
        if problems:
            row["note"] = "; ".join(problems)
        self.rows.append(row)
        log("[%2d/%d] %-12s %-13s %2dt ostrel %s | %s %s | ratio %s%s" % (
            index, total, case, method, self.threads, fmt(row["ostrel"]),
            " | ".join("%s %s" % (p, fmt(v)) for p, v in row["peers"].items()), unit,
            "-" if row["ratio"] is None else "%.2f" % row["ratio"],
            ("   (" + row["note"] + ")") if problems else ""))

    # --- the whole run ---------------------------------------------------------

    def plan(self):
        """(case, method, threads) steps: every case at the base thread count,
        then parallel-64 at each scaling count (grouped: one restart per count)."""
        steps = []
        t = self.base_threads
        for m in dict.fromkeys(self.stream_methods + self.parallel_methods + self.other_methods):
            for case in ("stream-up", "stream-down"):
                if m in self.stream_methods:
                    steps.append((case, m, t))
            if m in self.parallel_methods:
                steps.append(("parallel-64", m, t))
            if m in self.other_methods:
                steps.append(("connect-rate", m, t))
        steps.append(("parallel-mixed", "mixed", t))
        for m in self.other_methods:
            steps.append(("idle-memory", m, t))
        for n in self.scaling:
            for m in self.parallel_methods:
                steps.append(("parallel-64", m, n))
            if not self.quick:
                steps.append(("parallel-mixed", "mixed", n))
            for m in self.other_methods:
                if n in CONNECT_SCALING_THREADS:
                    steps.append(("connect-rate", m, n))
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
        for name, peer in list(self.peers.items()):
            why = peer.missing()
            if why:
                self.notes.append("no %s figures: %s" % (name, why))
                log("no %s figures: %s" % (name, why))
                del self.peers[name]
        if not self.peers:
            raise RuntimeError("no baseline relay can run: " + "; ".join(self.notes))
        self.started = datetime.datetime.now().astimezone()
        self.clock0 = time.monotonic()
        log("relay cases: %d relay threads (-core / nbthread / worker_processes), parallel-64 also "
            "at %s; client %d and targets %d threads%s"
            % (self.base_threads, ",".join(map(str, self.scaling)) or "no other count",
               self.tool_threads, self.target_threads,
               ", relays pinned to CPUs %s" % self.pin["relay"] if self.pin else ""))
        self.start_targets()
        self.start_peers()
        steps = self.plan()
        idle_ok = self.nfile >= 2 * IDLE_CONNS + 1024
        for i, (case, method, threads) in enumerate(steps, 1):
            if case == "idle-memory" and not idle_ok:
                note = ("skipped: needs %d descriptors per process, the limit is %d and cannot "
                        "be raised" % (2 * IDLE_CONNS + 1024, self.nfile))
                self.rows.append({"case": case, "method": method, "ostrel": None,
                                  "baseline": None, "peers": {}, "unit": "KB/conn",
                                  "ratio": None, "note": note})
                log("[%2d/%d] %-12s %-13s %s" % (i, len(steps), case, method, note))
                continue
            self.set_threads(threads)
            if case != "idle-memory" and self.server_key != (method, threads):
                try:
                    if method == "mixed":
                        self.start_mixed_server()
                    else:
                        self.start_server(method)
                except RuntimeError as e:
                    log("ostrel-server (%s): %s" % (method, e))
            self.measure(case, method, i, len(steps))
        self.stop_server()
        PROCS.stop_all()


def ratio_range(ours, base, lower_better=False):
    """The range of the ratio of the best rounds (ostrel's and the better
    peer's), taking either side's second best for its best: (low, high), or
    None with fewer than two rounds a side. The best of a side is its figure;
    how far its second best falls short says how firmly that best is known,
    and the range narrows as rounds are added once a side's best rounds
    agree (min and max, also reported, only widen)."""
    if len(ours) < 2 or len(base) < 2:
        return None
    o = sorted(ours, reverse=not lower_better)
    b = sorted(base, reverse=not lower_better)
    if min(o[:2] + b[:2]) <= 0:
        return None
    if lower_better:  # ratio = base / ours
        return b[0] / o[1], b[1] / o[0]
    return o[1] / b[0], o[0] / b[1]


def rnd(v):
    return None if v is None else round(v, 1 if v >= 100 else 3)


def fmt(v):
    if v is None:
        return "-"
    return "%.0f" % v if v >= 100 else "%.2f" % v


# --- goals and reports -----------------------------------------------------


def primitive_speed(cipher, method, case):
    """The bare primitive's speed for the relay's cipher work in that direction:
    upstream the relay decrypts, downstream it encrypts."""
    for c in cipher:
        if c.get("method") == method:
            if case == "stream-up":
                return c.get("primitive_decrypt") or c.get("primitive") or c.get("decrypt")
            return c.get("primitive") or c.get("encrypt")
    return None


def cipher_speed(cipher, method, case):
    """The cipher's speed for the relay's work in that direction (encrypt
    downstream, decrypt upstream): the faster of our own path and the bare
    primitive."""
    for c in cipher:
        if c.get("method") == method:
            keys = ("decrypt", "primitive_decrypt") if case == "stream-up" else ("encrypt", "primitive")
            speeds = [c.get(k) for k in keys if c.get(k)]
            return max(speeds) if speeds else None
    return None


def serial_limit(row, cipher):
    """A stream case's serial limit, 1 / (1/cipher + 1/better peer): one
    connection's cipher work and its copying one after the other on a core,
    each at its own best speed. None for other cases or a missing figure."""
    if row["case"] not in ("stream-up", "stream-down") or not row.get("baseline"):
        return None
    c = cipher_speed(cipher, row["method"], row["case"])
    return 1.0 / (1.0 / c + 1.0 / row["baseline"]) if c else None


def goal_for(row, cipher):
    """(goal text, goal as a ratio to the baseline or None, met: True/False/None)."""
    case, m, ours, base = row["case"], row["method"], row["ostrel"], row["baseline"]
    if case == "idle-memory":
        ratio = base / IDLE_KB_GOAL if base else None
        return "<= %g KB/conn" % IDLE_KB_GOAL, ratio, (None if ours is None else ours <= IDLE_KB_GOAL)
    if case in PARALLEL_CASES + ("connect-rate",):
        factor, capped = 1.0, False
    elif m in ("aes-128-ctr", "chacha20-ietf") or (m == "aes-256-cfb" and case == "stream-up"):
        factor, capped = 0.9, False
    elif m == "aes-256-cfb" or m in ("rc4-md5", "salsa20"):
        factor, capped = 0.8, True
    else:
        return "", None, None
    if not capped:
        return ("ratio >= %.1f" % factor, factor,
                None if row["ratio"] is None else row["ratio"] >= factor)
    prim = primitive_speed(cipher, m, case)
    if base is None or ours is None:
        return ">= %.1f x min(baseline, primitive)" % factor, None, None
    ref = min(base, prim) if prim else base
    return (">= %.1f x %s MB/s (min of baseline, primitive)" % (factor, fmt(ref)),
            factor * ref / base, ours >= factor * ref)


def write_results(bench, cipher, outdir):
    meta = {
        "date": bench.started.isoformat(timespec="seconds"),
        "cpu": cpu_model(), "cpus": os.cpu_count(), "quick": bench.quick,
        "threads": bench.base_threads, "scaling_threads": bench.scaling,
        "tool_threads": bench.tool_threads, "target_threads": bench.target_threads,
        "seconds": bench.seconds, "rounds": bench.rounds,
        "stream_mb": bench.stream_bytes // 10**6,
        "relay_cpus": bench.pin["relay"] if bench.pin else None,
        "peers": {n: p.version() for n, p in bench.peers.items()},
        "notes": bench.notes,
        "duration_s": round(time.monotonic() - bench.clock0, 1),
    }
    report(bench.rows, cipher, meta, outdir)


def report(rows, cipher, meta, outdir):
    for row in rows:
        limit = serial_limit(row, cipher)
        row["serial_limit"] = round(limit, 1) if limit else None
        row["limit_ratio"] = round(row["ostrel"] / limit, 3) if limit and row.get("ostrel") else None
        row["goal"], row["goal_ratio"], row["met"] = goal_for(row, cipher)
        if row["goal_ratio"] is not None:
            row["goal_ratio"] = round(row["goal_ratio"], 3)
        # Short of the goal by less than the ratio's spread: not told apart from it.
        rr = row.get("ratio_range")
        row["within_noise"] = bool(row["met"] is False and rr and row["goal_ratio"] is not None
                                   and row["case"] != "idle-memory" and rr[1] >= row["goal_ratio"])
    os.makedirs(outdir, exist_ok=True)
    data = {"meta": meta, "cases": rows, "cipher": cipher}
    with open(os.path.join(outdir, "latest.json"), "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    write_markdown(rows, cipher, meta, os.path.join(outdir, "latest.md"))
    with tempfile.TemporaryDirectory(prefix="ostrel-chart-") as tmp:
        write_chart(rows, meta, os.path.join(outdir, "latest.png"), tmp)


def is_main(row, meta):
    return row.get("threads", meta["threads"]) == meta["threads"]


def with_spread(r, side):
    """A side's figure, with the min and max of its rounds when it had several."""
    best = r["ostrel"] if side == "ostrel" else r.get("peers", {}).get(side)
    sp = (r.get("spread") or {}).get(side)
    if best is None or not sp or len((r.get("rounds") or {}).get(side) or []) < 2:
        return fmt(best)
    return "%s (%s-%s)" % (fmt(best), fmt(sp["min"]), fmt(sp["max"]))


def ratio_cell(r):
    if r["ratio"] is None:
        return "-"
    rr = r.get("ratio_range")
    return "%.2f (%.2f-%.2f)" % (r["ratio"], rr[0], rr[1]) if rr else "%.2f" % r["ratio"]


def table_row(r, peers):
    met = {True: "yes", False: "**no**", None: ""}[r["met"]]
    if r.get("within_noise"):
        met = "within noise"
    sides = ["ostrel"] + peers
    cores = client = ""
    if r.get("cores"):
        cores = " / ".join(fmt(r["cores"].get(s)) for s in sides)
    if r.get("client_cores"):
        client = " / ".join(fmt(r["client_cores"].get(s)) for s in sides)
    return "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        r["case"], r["method"], r.get("threads", ""), with_spread(r, "ostrel"),
        " | ".join(with_spread(r, p) for p in peers),
        ratio_cell(r), r.get("baseline_peer") or "-",
        fmt(r.get("serial_limit")) if r.get("serial_limit") else "",
        "%.2f" % r["limit_ratio"] if r.get("limit_ratio") is not None else "",
        r["unit"], r["goal"], met, cores, client)


def write_markdown(rows, cipher, meta, path):
    peers = list(meta.get("peers", {}))
    pinned = ", all pinned to CPUs %s (as many as the thread count)" % ",".join(
        map(str, meta["relay_cpus"])) if meta.get("relay_cpus") else ""
    versions = " and ".join("%s (%s)" % (v, {"haproxy": "TCP mode, nbthread N, tune.bufsize 16384",
                                             "nginx": "stream module, worker_processes N, default "
                                                      "proxy_buffer_size 16k"}.get(n, n))
                            for n, v in meta.get("peers", {}).items())
    out = ["# ostrel-server benchmark", "",
           "%s, %s, %d CPUs. ostrel-server with `-core N` beside %s, N = %d (parallel-64 also at "
           "N = %s)%s; %s run. Each timed figure is the best of %d measurement(s) of %g s, taken "
           "in rounds that alternate the relays (the stream cases end earlier once they have "
           "moved %d MB)." % (
               meta["date"], meta["cpu"], meta["cpus"], versions, meta["threads"],
               ", ".join(map(str, meta.get("scaling_threads", []))) or "-", pinned,
               "quick" if meta["quick"] else "full", meta.get("rounds", 1), meta["seconds"],
               meta.get("stream_mb", 2000)),
           "",
           "Spread: beside each best figure, the lowest and highest of its rounds; beside the "
           "ratio, its range: the ratio with either side's second-best round in place of its "
           "best (how firmly the best figures are known). A goal missed by less than that "
           "range says \"within noise\" instead of \"no\". Wall time of the relay cases: %s."
           % (("%.0f s" % meta["duration_s"]) if meta.get("duration_s") else "-"),
           "",
           "Ratio is ostrel against the better peer (the higher figure; the lower for "
           "idle-memory, where the ratio is peer / ostrel), so higher is better everywhere. "
           "Serial limit (stream cases): 1 / (1/cipher + 1/better peer), with cipher the faster of "
           "our own path and the bare primitive in that direction (encrypt down, decrypt up; the "
           "cipher table below): a lone stream's cipher work and copying one after the other on "
           "one core. Ratio to limit is ostrel against it. "
           "Cores: CPU time over the measured window divided by its length (1.00 is one core kept "
           "busy), for the relay and for the load tool's client (%d threads); a relay at its thread "
           "count with a client below its threads means the relay set the pace."
           % meta.get("tool_threads", 4), "",
           "| case | method | threads | ostrel | %s | ratio | better peer | serial limit | "
           "ratio to limit | unit | goal | met | relay cores (%s) | client cores (beside %s) |" % (
               " | ".join(peers), " / ".join(["ostrel"] + peers), " / ".join(["ostrel"] + peers)),
           "|---|---|---:|---:|%s---:|---|---:|---:|---|---|---|---|---|" % ("---:|" * len(peers))]
    out += [table_row(r, peers) for r in rows if is_main(r, meta)]
    scaling = sorted((r for r in rows if r["case"] in PARALLEL_CASES + ("connect-rate",)),
                     key=lambda r: (CASE_ORDER.index(r["case"]), r["method"], r.get("threads", 0)))
    if any(not is_main(r, meta) for r in scaling):
        out += ["", "## Scaling: parallel-64 and connect-rate by worker threads", "",
                "The same cases with every relay at 1 to 8 worker threads (ostrel `-core`, haproxy "
                "`nbthread`, nginx `worker_processes`; connect-rate also at 8), the client and the "
                "targets unchanged. parallel-mixed: ostrel's 64 connections spread over one port "
                "per method (%s), the peers' the same 64 plain connections. At %d threads and "
                "more every relay first gets one unmeasured run on the same CPUs, then %d to %d "
                "rounds are taken until the ratio's spread is at most %.0f %%." % (
                    ", ".join(MIX_METHODS), WIDE_THREADS,
                    *(QUICK_WIDE_ROUNDS if meta["quick"] else WIDE_ROUNDS), 100 * NOISE_GOAL), "",
                "| case | method | threads | ostrel | %s | ratio | better peer | serial limit | "
                "ratio to limit | unit | goal | met | relay cores (%s) | client cores (beside %s) |" % (
                    " | ".join(peers), " / ".join(["ostrel"] + peers),
                    " / ".join(["ostrel"] + peers)),
                "|---|---|---:|---:|%s---:|---|---:|---:|---|---|---|---|---|" % ("---:|" * len(peers))]
        out += [table_row(r, peers) for r in scaling]
    notes = [r for r in rows if r.get("note")]
    if notes or meta.get("notes"):
        out += ["", "Notes:", ""]
        out += ["- %s" % n for n in meta.get("notes", [])]
        out += ["- %s %s%s: %s" % (r["case"], r["method"],
                                   " (%d threads)" % r["threads"] if "threads" in r else "",
                                   r["note"]) for r in notes]
    out += ["", "## Cipher primitives", "",
            "Through the Cipher interface (encrypt, decrypt) and the bare primitive, "
            "one core, 32 KiB chunks (bench/cipher_bench). Limit (AES-CFB): a chain of AES "
            "blocks, each encrypting the one before, the bound of serial CFB encryption.", ""]
    if cipher:
        out += ["| method | encrypt | decrypt | primitive encrypt | primitive decrypt | limit | "
                "encrypt / limit | unit |",
                "|---|---:|---:|---:|---:|---:|---:|---|"]
        for c in cipher:
            limit = c.get("limit")
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                c.get("method"), fmt(c.get("encrypt")), fmt(c.get("decrypt")),
                fmt(c.get("primitive")), fmt(c.get("primitive_decrypt")), fmt(limit) if limit else "",
                "%.2f" % (c["encrypt"] / limit) if limit and c.get("encrypt") else "",
                c.get("unit", "MB/s")))
    else:
        out.append("The cipher micro-benchmark did not run (bench/cipher_bench).")
    out += ["", "Cases (bench/README.md): stream-up and stream-down move one connection's "
            "bytes client to target and target to client; parallel-64 moves both directions on 64 "
            "connections at once; connect-rate counts connect, header, 1 KB echoed and close from "
            "64 concurrent workers; idle-memory is the relay's resident memory per open idle "
            "relayed connection at %d connections." % IDLE_CONNS, ""]
    with open(path, "w") as f:
        f.write("\n".join(out))


COLORS = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1"]
PEER_COLORS = {"haproxy": "#bab0ac", "nginx": "#9c755f"}


def write_chart(rows, meta, png, tmp):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot not installed: no chart")
        return
    peers = list(meta.get("peers", {})) or list(PEERS)
    main = [r for r in rows if is_main(r, meta)]
    cases = [c for c in CASE_ORDER if c != "idle-memory"]
    methods = list(dict.fromkeys(r["method"] for r in main if r["case"] in cases))
    q = lambda v: "?" if v is None else str(v)
    by = {(r["case"], r["method"]): r for r in main}
    # Ratios and goals per case (rows) and method (column pairs).
    dat = os.path.join(tmp, "ratio.dat")
    with open(dat, "w") as f:
        for c in cases:
            cells = []
            for m in methods:
                r = by.get((c, m), {})
                cells += [q(r.get("ratio")), q(r.get("goal_ratio"))]
            f.write(c + " " + " ".join(cells) + "\n")
    # Idle memory: ostrel and each peer per method.
    idle = [r for r in main if r["case"] == "idle-memory"]
    mem = os.path.join(tmp, "idle.dat")
    with open(mem, "w") as f:
        for r in idle or [{"method": "none", "ostrel": None, "peers": {}}]:
            f.write("%s %s %s\n" % (r["method"], q(r["ostrel"]),
                                    " ".join(q(r.get("peers", {}).get(p)) for p in peers)))
    # Scaling: MB/s by thread count, ostrel per method, peers averaged over the methods' rounds.
    par = sorted((r for r in rows if r["case"] == "parallel-64"), key=lambda r: r.get("threads", 0))
    threads = sorted(set(r.get("threads", meta["threads"]) for r in par))
    pmethods = list(dict.fromkeys(r["method"] for r in par))
    scale = os.path.join(tmp, "scale.dat")
    with open(scale, "w") as f:
        for t in threads:
            at = [r for r in par if r.get("threads", meta["threads"]) == t]
            ours = [q(next((r["ostrel"] for r in at if r["method"] == m), None)) for m in pmethods]
            pv = []
            for p in peers:
                vals = [r["peers"].get(p) for r in at if r.get("peers", {}).get(p) is not None]
                pv.append(q(round(sum(vals) / len(vals), 1) if vals else None))
            f.write("%d %s %s\n" % (t, " ".join(ours), " ".join(pv)))

    nm = max(1, len(methods))
    bar = 1.0 / (nm + 1)
    plots = []
    for j, m in enumerate(methods):
        plots.append("'%s' using %d:xtic(1) title '%s' lc rgb '%s'"
                     % (dat, 2 * j + 2, m, COLORS[j % len(COLORS)]))
    for j, m in enumerate(methods):
        x = "($0+%.4f)" % ((j - (nm - 1) / 2.0) * bar)
        plots.append("'%s' using %s:(column(%d)):(sprintf('%%.2f',column(%d))) "
                     "with labels offset 0,0.6 font ',8' notitle" % (dat, x, 2 * j + 2, 2 * j + 2))
        plots.append("'%s' using %s:(column(%d)) with points pt 6 ps 1.2 lc rgb 'red' %s"
                     % (dat, x, 2 * j + 3, "title 'goal'" if j == 0 else "notitle"))
    # An invisible point keeps the panel drawable when a run produced no ratio at all.
    plots.append("'%s' using 0:(0):xtic(1) with points pt -1 notitle" % dat)
    top = max([1.0] + [r["ratio"] for r in main if r["ratio"] is not None and r["case"] in cases]
              + [r["goal_ratio"] for r in main if r.get("goal_ratio") and r["case"] in cases])

    mem_plots = ["'%s' using 2:xtic(1) title 'ostrel' lc rgb '#4e79a7'" % mem]
    for k, p in enumerate(peers):
        mem_plots.append("'' using %d title '%s' lc rgb '%s'" % (k + 3, p, PEER_COLORS.get(p, "#888")))
    mem_plots.append("%g with lines dt 2 lw 2 lc rgb 'red' title 'goal <= %g KB'"
                     % (IDLE_KB_GOAL, IDLE_KB_GOAL))
    memtop = 1.4 * max([IDLE_KB_GOAL] + [r["ostrel"] or 0 for r in idle] +
                       [v or 0 for r in idle for v in r.get("peers", {}).values()])

    scale_plots = []
    for j, m in enumerate(pmethods):
        scale_plots.append("'%s' using 1:%d with linespoints lw 2 pt 7 lc rgb '%s' title 'ostrel %s'"
                           % (scale, j + 2, COLORS[j % len(COLORS)], m))
    for k, p in enumerate(peers):
        scale_plots.append("'%s' using 1:%d with linespoints lw 2 dt 2 pt 5 lc rgb '%s' title '%s'"
                           % (scale, len(pmethods) + k + 2, PEER_COLORS.get(p, "#888"), p))
    if not scale_plots:
        scale_plots.append("0 notitle")

    script = """
set terminal pngcairo size 1400,1000 font 'Sans,11'
set output '{out}'
set multiplot title "ostrel-server vs {peers}, {threads} worker thread(s), {date}{quick}\\n{cpu}" font ',12'
set datafile missing '?'
set size 1,0.5
set origin 0,0.46
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set ylabel 'ostrel / better peer (higher is better)'
set yrange [0:{top}]
set grid ytics
plot {plots}
set style data linespoints
set size 0.6,0.46
set origin 0,0
set key top left
set xlabel 'worker threads'
set ylabel 'parallel-64, MB/s'
set xrange [0.7:{xmax}]
set yrange [0:*]
set logscale x 2
set xtics ({xtics})
plot {scale_plots}
unset logscale x
unset xlabel
set xrange [*:*]
set xtics autofreq
set style data histograms
set style histogram clustered gap 1
set size 0.4,0.46
set origin 0.6,0
set key top right
set ylabel 'resident memory per idle connection (KB, lower is better)'
set xtics font ',9'
set yrange [0:{memtop}]
plot {mem_plots}
unset multiplot
""".format(out=png, peers=" and ".join(peers), threads=meta["threads"],
           date=meta["date"][:16].replace("T", " "), quick=" (quick)" if meta["quick"] else "",
           cpu="%s, %d CPUs" % (meta["cpu"], meta["cpus"]), plots=", ".join(plots),
           top=round(1.2 * top, 2), scale_plots=", ".join(scale_plots),
           xtics=", ".join(str(t) for t in threads) or "1", xmax=1.4 * max(threads or [1]),
           mem_plots=", ".join(mem_plots), memtop=round(memtop, 1))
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
    ap.add_argument("--scaling", help="other thread counts for parallel-64, comma-separated "
                    "(default 1,4,8; empty for none)")
    ap.add_argument("--peers", help="baseline relays, comma-separated (default haproxy,nginx)")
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
        report(data["cases"], data.get("cipher", []), data["meta"], args.results)
        return
    if args.peers and any(p not in PEER_CLASSES for p in args.peers.split(",")):
        ap.error("--peers: known peers are %s" % ",".join(PEER_CLASSES))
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
