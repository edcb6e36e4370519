"""Junk sent without the key against the replay filter. It makes the server
decrypt random bytes and send to random addresses, so run it only in a
private network namespace:

  unshare --net sh -c 'ip link set lo up && /usr/bin/python3 bench/replay_junk.py MODE BIN ...'

  flush BIN [--window W] [--size S] [--batch B] [--max M] [--streams]
      a genuine flight, its replay refused, then random datagrams (or
      connections) of S bytes in batches of B, the flight replayed after
      each, until it is relayed again or M were sent: how much junk the
      server read before it forgot the flight
  rss BIN [--ports N] [--per-port K]
      the server's RSS with N ports and -u, at start and after K random
      16-byte datagrams a port"""
import argparse, json, os, re, socket, subprocess, sys, tempfile, threading, time, urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import ostrel_client as oc

PW, METHOD = "junk-pw", "aes-256-cfb"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0)); return s.getsockname()[1]

def start(binary, cfg, flags):
    d = tempfile.mkdtemp()
    path = os.path.join(d, "config.json")
    json.dump(cfg, open(path, "w"))
    p = subprocess.Popen([binary, "-c", path, *flags], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    def pump():
        for l in p.stdout: lines.append(l)
    threading.Thread(target=pump, daemon=True).start()
    return p, lines

def metric(mport, name, label):
    text = urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=5).read().decode()
    total = 0
    for l in text.splitlines():
        if l.startswith(name) and label in l: total += float(l.split()[-1])
    return total

def wait_metrics(mport, t=10):
    end = time.time() + t
    while time.time() < end:
        try: return metric(mport, "ostrel_", "")
        except Exception: time.sleep(0.05)
    raise SystemExit("no metrics")

def flush(a):
    port, mport = free_port(), free_port()
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(("127.0.0.1", 0))
    sink = socket.socket(); sink.bind(("127.0.0.1", 0)); sink.listen(1000)
    got = []
    def echo_run():
        while True:
            d, peer = echo.recvfrom(65536); got.append(d)
    def sink_run():
        while True:
            c, _ = sink.accept(); got.append(c.recv(100)); c.close()
    threading.Thread(target=echo_run, daemon=True).start()
    threading.Thread(target=sink_run, daemon=True).start()
    flags = ["-u", "-metrics-address", f"127.0.0.1:{mport}"]
    if a.window: flags += ["-replay-window", str(a.window)]
    p, lines = start(a.binary, {"server_port": port, "password": PW, "method": METHOD}, flags)
    wait_metrics(mport); time.sleep(0.3)
    iv = os.urandom(16)
    if a.streams:
        flight = oc.header_ipv4("127.0.0.1", sink.getsockname()[1]) + b"flight"
        def send_flight():
            c = oc.Client(port, METHOD, PW, iv=iv, timeout=5); c.send(flight)
            try: c.wait_closed()
            except Exception: pass
            c.close()
    else:
        c = oc.DatagramClient(port, METHOD, PW)
        head = oc.header_ipv4("127.0.0.1", echo.getsockname()[1])
        dgram = c.seal(head + b"flight", iv=iv)
        def send_flight(): c.send_raw(dgram)
    def relayed(n):
        end = time.time() + 1.0
        while time.time() < end and len(got) < n: time.sleep(0.01)
        return len(got) >= n
    send_flight(); assert relayed(1), "genuine flight not relayed"
    send_flight(); assert not relayed(2), "replay relayed at once"
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0; t0 = time.time()
    label = 'reason='
    while sent < a.max:
        pool = os.urandom(a.size * a.batch)
        if a.streams:
            for i in range(a.batch):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(pool[i*a.size:(i+1)*a.size]); s.shutdown(socket.SHUT_WR)
                try: s.recv(10)
                except OSError: pass
                s.close()
            processed = sent + a.batch
        else:
            for i in range(a.batch):
                junk.sendto(pool[i*a.size:(i+1)*a.size], ("127.0.0.1", port))
            time.sleep(0.05)
            processed = int(metric(mport, "ostrel_udp_dropped_datagrams_total", label))
        sent += a.batch
        send_flight()
        if relayed(2):
            print(f"flushed: the refused flight relayed again after {processed} junk "
                  f"{'connections' if a.streams else 'datagrams'} the server read ({sent} sent), {time.time()-t0:.1f} s")
            break
    else:
        print(f"not flushed: the flight still refused after {processed} junk read ({sent} sent), {time.time()-t0:.1f} s")
    p.terminate(); p.wait()

def rss(a):
    ports = [free_port() for _ in range(a.ports)]
    p, lines = start(a.binary, {"port_password": {str(x): PW for x in ports}, "method": METHOD}, ["-u"])
    time.sleep(2)
    def vmrss():
        for l in open(f"/proc/{p.pid}/status"):
            if l.startswith("VmRSS:"): return int(l.split()[1]) * 1024
    before = vmrss()
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for x in ports:
        pool = os.urandom(16 * a.per_port)
        for i in range(a.per_port):
            junk.sendto(pool[i*16:(i+1)*16], ("127.0.0.1", x))
            if i % 2000 == 1999: time.sleep(0.002)
    time.sleep(2)
    after = vmrss()
    print(f"{a.ports} ports with -u: RSS {before/1e6:.1f} MB at start, {after/1e6:.1f} MB after {a.per_port} junk datagrams a port")
    p.terminate(); p.wait()

ap = argparse.ArgumentParser()
ap.add_argument("mode"); ap.add_argument("binary")
ap.add_argument("--window", type=int, default=0); ap.add_argument("--size", type=int, default=16)
ap.add_argument("--batch", type=int, default=100000); ap.add_argument("--max", type=int, default=5000000)
ap.add_argument("--streams", action="store_true")
ap.add_argument("--ports", type=int, default=100); ap.add_argument("--per-port", type=int, default=30000)
a = ap.parse_args()
{"flush": flush, "rss": rss}[a.mode](a)
