"""Runs inside the container's network namespace (nsenter -n), on the host's
files: an echo target on loopback, long relayed streams through the server
under test that each send a numbered chunk every 20 ms and check every echo
byte for byte, one idle stream, and a prober that opens one new relayed
connection after another. Prints "ready" once every stream flows, then runs
until a line (or the end) on standard input; then it closes the streams and
prints one JSON line: streams kept and broken, new connections served and
refused, and when the idle stream was closed (seconds after the input
line's "mark", or null).

Usage: stream_probe.py METHOD PORT:PASSWORD[:STREAMS] ..."""

import json
import sys
import threading
import time

import ostrel_client as oc
from targets import EchoTarget


def relayed(port, password, method, echo, payload=b"hello"):
    c = oc.Client(port, method, password, timeout=5)
    c.send(oc.header_ipv4("127.0.0.1", echo.port) + payload)
    if c.recv_exact(len(payload)) != payload:
        raise AssertionError("wrong bytes back")
    return c


class Stream(threading.Thread):
    def __init__(self, client):
        super().__init__(daemon=True)
        self.client, self.rounds, self.error = client, 0, None
        self.halt = threading.Event()

    def run(self):
        try:
            while not self.halt.is_set():
                chunk = f"{self.rounds:08d}".encode() * 128
                self.client.send(chunk)
                if self.client.recv_exact(len(chunk)) != chunk:
                    raise AssertionError(f"round {self.rounds}: bytes differ")
                self.rounds += 1
                time.sleep(0.02)
        except Exception as e:  # noqa: BLE001 - reported
            self.error = repr(e)
        finally:
            self.client.close()


def main():
    method, forms = sys.argv[1], sys.argv[2:]
    echo = EchoTarget()
    ports, streams = [], []
    for form in forms:
        port, password, *n = form.split(":")
        ports.append((int(port), password))
        for _ in range(int(n[0]) if n else 1):
            streams.append(Stream(relayed(int(port), password, method, echo)))
    for s in streams:
        s.start()
    idle = relayed(*ports[0], method, echo)
    idle.sock.settimeout(None)
    idle_closed = {}

    def watch_idle():
        try:
            idle.sock.recv(1)
        except OSError:
            pass
        idle_closed["at"] = time.monotonic()
    threading.Thread(target=watch_idle, daemon=True).start()

    counts = {"served": 0, "refused": 0}
    halt = threading.Event()

    def probe():
        while not halt.is_set():
            for port, password in ports:
                try:
                    relayed(port, password, method, echo).close()
                    counts["served"] += 1
                except (OSError, EOFError, AssertionError):
                    counts["refused"] += 1
    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    while any(s.rounds < 3 for s in streams) and not any(s.error for s in streams):
        time.sleep(0.01)
    print("ready", flush=True)
    line = sys.stdin.readline()
    mark = time.monotonic()
    if line.strip() == "idle":  # wait for the idle stream's close, up to 10 s
        deadline = mark + 10
        while "at" not in idle_closed and time.monotonic() < deadline:
            time.sleep(0.01)
        sys.stdin.readline()
    # Before the echo target goes, which ends the idle stream too.
    idle_at = idle_closed.get("at")
    halt.set()
    prober.join(10)
    for s in streams:
        s.halt.set()
    for s in streams:
        s.join(10)
    echo.stop()
    print(json.dumps({
        "streams_kept": sum(1 for s in streams if s.error is None),
        "streams_broken": [s.error for s in streams if s.error is not None],
        "served": counts["served"], "refused": counts["refused"],
        "idle_closed_after": round(idle_at - mark, 3) if idle_at is not None else None,
    }), flush=True)


if __name__ == "__main__":
    main()
