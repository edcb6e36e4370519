"""The steady load on the stable ports, one load kind per process (so that no
kind waits on another's interpreter lock): long streams, connect churn,
datagram flows, garbage. Each runs until `stop` is set and returns
{row name: tally snapshot}."""
import random
import socket
import threading
import time

import soak_garbage
from soak_datagrams import Flow
from soak_plan import HEADER_KINDS
from soak_streams import long_stream, record, short_conn
from soak_tally import Tally

STREAMS_PER_PORT = 2
STREAM_RATE = 2_000_000        # bytes/s per stream
CHURN_RATE = 40                # connections/s over all stable ports
CHURN_WORKERS = 8
FLOW_RATE = 40                 # datagrams/s per flow; one flow per header kind and port
GARBAGE_WORKERS = 4
GARBAGE_DATAGRAM_RATE = 10     # datagrams/s over all stable ports


def _threads(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    return threads


def streams(plan, stop):
    tally = Tally()

    def run(cred, kind, index):
        seed = plan.seed * 1000 + index
        while not stop.is_set():  # a stream that fails is counted and started again
            record(tally, long_stream(cred, plan.stream_header(kind), seed, STREAM_RATE, stop,
                                      plan.io_timeout), changed=False)
            seed += 100

    jobs = []
    for i, cred in enumerate(plan.stable):
        for j in range(STREAMS_PER_PORT):
            kind = HEADER_KINDS[(i + j) % len(HEADER_KINDS)]
            jobs.append(lambda cred=cred, kind=kind, n=len(jobs): run(cred, kind, n))
    for t in _threads(jobs):
        t.join()
    return {"streams": tally.snapshot()}


def churn(plan, stop):
    tally = Tally()
    interval = CHURN_WORKERS / CHURN_RATE

    def run(worker):
        rng = random.Random(plan.seed * 7 + worker)
        next_at = time.monotonic()
        while not stop.is_set():
            cred = rng.choice(plan.stable)
            header = plan.stream_header(rng.choice(HEADER_KINDS))
            record(tally, short_conn(cred, header, rng.randbytes(rng.randint(1, 4096)), plan.io_timeout),
                   changed=False)
            next_at += interval
            stop.wait(max(0.0, next_at - time.monotonic()))

    for t in _threads([lambda w=w: run(w) for w in range(CHURN_WORKERS)]):
        t.join()
    return {"churn": tally.snapshot()}


def datagrams(plan, stop):
    tally = Tally()
    flows = []
    for i, cred in enumerate(plan.stable):
        for kind in HEADER_KINDS:
            host = "::1" if kind == "ipv6" else "127.0.0.1"  # both families reach the dual-stack socket
            flows.append(Flow(cred, plan.datagram_header(kind), plan.seed * 31 + len(flows),
                              FLOW_RATE, host=host))
    for t in _threads([lambda f=f: f.run(stop) for f in flows]):
        t.join()
    for f in flows:
        f.add_to(tally)
    return {"datagrams": tally.snapshot()}


def garbage(plan, stop):
    rows = {"garbage streams": Tally(), "wrong-key streams": Tally(), "garbage datagrams": Tally()}

    def run_streams(worker):
        rng = random.Random(plan.seed * 13 + worker)
        while not stop.is_set():
            port, method, _ = rng.choice(plan.stable)
            wrong_key = rng.random() < 0.5
            tally = rows["wrong-key streams" if wrong_key else "garbage streams"]
            outcome = soak_garbage.stream(port, method, rng, wrong_key, plan.tcp_echo, plan.io_timeout)
            tally.add(ops=1)
            if outcome != "closed":
                tally.note(f"{outcome} (port {port})", errors=1)
            stop.wait(0.1)

    def run_datagrams():
        rng = random.Random(plan.seed * 17)
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
        for s in socks:
            s.bind(("127.0.0.1", 0))
        while not stop.wait(1 / GARBAGE_DATAGRAM_RATE):
            port, method, _ = rng.choice(plan.stable)
            soak_garbage.datagram(rng.choice(socks), port, method, rng, rng.random() < 0.5, plan.udp_echo)
            rows["garbage datagrams"].add(ops=1)
        for s in socks:
            s.close()

    jobs = [lambda w=w: run_streams(w) for w in range(GARBAGE_WORKERS)] + [run_datagrams]
    for t in _threads(jobs):
        t.join()
    return {name: t.snapshot() for name, t in rows.items()}


def hostile(plan, stop):
    import soak_hostile
    return soak_hostile.hostile(plan, stop)


KINDS = {"streams": streams, "churn": churn, "datagrams": datagrams, "garbage": garbage,
         "hostile": hostile}
