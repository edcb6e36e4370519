#!/usr/bin/python3
"""The datagram case of `make bench`, udp-echo: ostrel-server -u beside nginx.

64 client sockets each keep a window of 4 datagrams of 1 KB in flight to a
UDP echo target, for 5 s (1 s with --quick), and the rate of round trips is
reported for: the echo target driven directly (the limit), nginx's stream
module relaying the same plain datagrams (`listen ... udp`, as many worker
processes as ostrel has threads), and ostrel-server with -u for each method.
Then the memory of idle associations: the relay's resident size grows by so
much per association (its kernel socket not counted) when many clients have
each sent one datagram and had its reply.

Writes bench/results/udp.{json,md} (or --results DIR). Every process it
starts is ended on every exit, by its process id.
"""

import argparse
import atexit
import datetime
import json
import os
import platform
import socket
import subprocess
import sys
import tempfile
import time

from relay_cases import SERVER_ARGS, idlest_cpus, warm_replay_filter  # the same core choice as the stream cases

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "bench-password"
METHODS = ["aes-256-cfb", "chacha20-ietf"]
CLIENTS, WINDOW, SIZE = 64, 4, 1024
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
RATIO_GOAL, IDLE_KB_GOAL = 1.0, 2.0

CHILDREN = []


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def start(cmd, **kw):
    p = subprocess.Popen(cmd, stdin=kw.pop("stdin", subprocess.DEVNULL), start_new_session=True, **kw)
    CHILDREN.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


@atexit.register
def stop_all():
    for p in CHILDREN:
        stop(p)


def free_udp_port():
    """A port free for UDP and TCP on all addresses (ostrel opens both sides)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as u, \
                socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as t:
            u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            u.bind(("::", 0))
            port = u.getsockname()[1]
            t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                t.bind(("::", port))
            except OSError:
                continue
            return port
    sys.exit("udp_cases: no free port")


def wait_udp_bound(port, timeout=5.0):
    suffix = f":{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for table in ("/proc/net/udp6", "/proc/net/udp"):
            with open(table) as f:
                next(f)
                if any(line.split()[1].endswith(suffix) for line in f):
                    return
        time.sleep(0.02)
    sys.exit(f"udp_cases: nothing bound port {port} within {timeout}s")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Cpus:
    """Relay, load tool and echo target on cores of their own (the idlest)
    when there are enough."""

    def __init__(self, relay_threads):
        cpus = idlest_cpus()
        self.relay_threads = relay_threads
        self.enough = len(cpus) >= relay_threads + 6
        self.sets = {}
        if self.enough:
            t = relay_threads
            self.sets = {"relay": sorted(cpus[:t]), "load": sorted(cpus[t:t + 4]),
                         "echo": sorted(cpus[t + 4:t + 6])}

    def pinned(self, role, cmd):
        if not self.enough:
            return cmd
        return ["taskset", "-c", ",".join(map(str, self.sets[role]))] + cmd


def nginx_conf(directory, port, target, workers):
    user = "user root root;\n" if os.geteuid() == 0 else ""
    return (f"load_module {NGINX_MODULE};\n{user}worker_processes {workers};\ndaemon off;\n"
            f"pid {directory}/nginx.pid;\nerror_log {directory}/error.log warn;\n"
            "events { worker_connections 16384; }\n"
            "stream {\n  server {\n"
            f"    listen 127.0.0.1:{port} udp reuseport;\n"
            f"    proxy_pass 127.0.0.1:{target};\n"
            "    proxy_responses 1;\n    proxy_timeout 30s;\n  }\n}\n")


def load(bench, cpus, port, target, seconds, method=None):
    cmd = [bench, "load", str(port), str(target), str(seconds), str(CLIENTS), str(WINDOW), str(SIZE), "4"]
    if method:
        cmd += [method, PASSWORD]
    out = subprocess.run(cpus.pinned("load", cmd), check=True, stdout=subprocess.PIPE, text=True,
                         timeout=seconds + 30).stdout
    return json.loads(out)


def best_of(runs):
    """The median run by rate, with its client cores."""
    runs = sorted(runs, key=lambda r: r["round_trips_per_s"])
    return runs[len(runs) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="1 s per run, one run, one method")
    ap.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--threads", type=int, default=2, help="relay threads (-core / worker_processes)")
    ap.add_argument("--idle", type=int, default=0, help="idle associations to measure (default 4000, quick 500)")
    opts = ap.parse_args()

    bench = os.path.join(opts.build, "bin", "udp_bench")
    server_bin = os.path.join(opts.build, "bin", "ostrel-server")
    for b in (bench, server_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"udp_cases: {b} is missing; run `make build` first")
    seconds = 1 if opts.quick else 5
    repeats = 1 if opts.quick else 3
    methods = METHODS[:1] if opts.quick else METHODS
    idle_n = opts.idle or (500 if opts.quick else 4000)
    cpus = Cpus(opts.threads)
    tmp = tempfile.mkdtemp(prefix="ostrel-udp-bench-")

    echo_port = free_udp_port()
    start(cpus.pinned("echo", [bench, "echo", str(echo_port), "2"]))
    wait_udp_bound(echo_port)
    rows = []

    log(f"udp-echo: direct to the echo target, {seconds}s x {repeats}")
    direct = best_of([load(bench, cpus, echo_port, 0, seconds) for _ in range(repeats)])
    rows.append({"relay": "direct (limit)", **direct})

    nginx_rate = None
    if os.path.exists(NGINX_MODULE) and shutil_which("nginx"):
        port = free_udp_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(nginx_conf(tmp, port, echo_port, opts.threads))
        ng = start(cpus.pinned("relay", ["nginx", "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp]),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_udp_bound(port)
        log("udp-echo: nginx stream (udp)")
        run = best_of([load(bench, cpus, port, 0, seconds) for _ in range(repeats)])
        nginx_rate = run["round_trips_per_s"]
        rows.append({"relay": f"nginx {opts.threads} workers", **run})
        stop(ng)
    else:
        log("udp-echo: nginx or its stream module is missing; no baseline")

    idle = None
    for method in methods:
        port = free_udp_port()
        cfg = os.path.join(tmp, f"{method}.json")
        with open(cfg, "w") as f:
            json.dump({"server_port": port, "password": PASSWORD, "method": method}, f)
        srv = start(cpus.pinned("relay", [server_bin, "-c", cfg, "-u", "-core", str(opts.threads)] + SERVER_ARGS),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_udp_bound(port)
        log(f"udp-echo: ostrel-server -u, {method}")
        run = best_of([load(bench, cpus, port, echo_port, seconds, method) for _ in range(repeats)])
        rows.append({"relay": f"ostrel {method}", "method": method, **run})
        if idle is None:
            # Wait for the load's associations to end (30 s idle) before the
            # count, so that the growth is the idle clients' alone.
            stop(srv)
            srv = start(cpus.pinned("relay", [server_bin, "-c", cfg, "-u", "-core", str(opts.threads)] + SERVER_ARGS),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_udp_bound(port)
            # The replay filter's table fills as vectors land on it; its size
            # is fixed and reported apart, so it is filled before the count.
            warm_replay_filter(port, method, srv.pid)
            before = rss_kb(srv.pid)
            holder = start([bench, "idle", str(port), str(echo_port), str(idle_n), method, PASSWORD],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            made = json.loads(holder.stdout.readline())["associations"]
            time.sleep(0.5)
            after = rss_kb(srv.pid)
            holder.stdin.close()
            stop(holder)
            idle = {"associations": made, "rss_before_kb": before, "rss_after_kb": after,
                    "kb_per_association": round((after - before) / made, 2) if made else None}
        stop(srv)

    for r in rows:
        r["round_trips_per_s"] = round(r["round_trips_per_s"])
        if nginx_rate and r["relay"].startswith("ostrel"):
            r["ratio_to_nginx"] = round(r["round_trips_per_s"] / nginx_rate, 2)

    os.makedirs(opts.results, exist_ok=True)
    report = {"case": "udp-echo", "date": datetime.datetime.now().isoformat(timespec="seconds"),
              "machine": f"{platform.node()} {platform.machine()}, {os.cpu_count()} CPUs",
              "load_average": os.getloadavg()[0],
              "clients": CLIENTS, "window": WINDOW, "payload": SIZE, "seconds": seconds, "repeats": repeats,
              "relay_threads": opts.threads, "pinned": cpus.enough, "quick": opts.quick,
              "rows": rows, "idle": idle, "goals": {"ratio_to_nginx": RATIO_GOAL, "idle_kb": IDLE_KB_GOAL}}
    with open(os.path.join(opts.results, "udp.json"), "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    md = markdown(report)
    with open(os.path.join(opts.results, "udp.md"), "w") as f:
        f.write(md)
    print(md)


def shutil_which(name):
    from shutil import which
    return which(name)


def markdown(r):
    out = [f"# udp-echo ({r['date']})", "",
           f"{r['machine']} (load average {r['load_average']:.1f} at the end: other work on the "
           f"machine makes runs differ). {r['clients']} client sockets, a window of {r['window']} datagrams of "
           f"{r['payload']} bytes each, {r['seconds']} s per run, median of {r['repeats']}; relays with "
           f"{r['relay_threads']} threads (ostrel `-core`, nginx `worker_processes`)"
           f"{', each role on cores of its own' if r['pinned'] else ''}.", "",
           "| relay | round trips/s | vs nginx (goal ≥ %.1f) | client cores |" % r["goals"]["ratio_to_nginx"],
           "|---|---:|---:|---:|"]
    for row in r["rows"]:
        ratio = row.get("ratio_to_nginx")
        out.append(f"| {row['relay']} | {row['round_trips_per_s']} | {'-' if ratio is None else ratio} | "
                   f"{row['client_cores']} |")
    idle = r.get("idle")
    if idle:
        out += ["", f"Idle associations: {idle['associations']} clients with one datagram each; the relay's "
                    f"resident size went from {idle['rss_before_kb']} KB to {idle['rss_after_kb']} KB, "
                    f"**{idle['kb_per_association']} KB per association** beyond its kernel socket "
                    f"(goal ≤ {r['goals']['idle_kb']} KB)."]
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    main()
