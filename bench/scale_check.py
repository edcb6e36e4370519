#!/usr/bin/python3
"""Scale check (not part of `make test`): opens N concurrent relayed
connections on one port of a fresh ostrel-server, checks that every one of
them relays a round trip, and reports the server's resident memory growth per
connection (VmRSS before and after, connections idle past the header).

    sudo bench/scale_check.py [--connections 8000] [--method aes-256-cfb]

Needs a descriptor limit above 2 * N for the server and above 2 * N for this
script (which also runs the echo target): run as root, it raises both to
--nofile (default 20000).
"""
import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import ostrel_client as oc  # noqa: E402


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def server_pid(session, binary):
    """The process of the session that runs the server binary."""
    want = os.path.realpath(binary)
    for _ in range(100):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getsid(int(entry)) == session and os.readlink(f"/proc/{entry}/exe") == want:
                    return int(entry)
            except OSError:
                continue
        time.sleep(0.05)
    raise RuntimeError("server process not found")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


class Relayed:
    """One client connection through the server, kept open."""

    def __init__(self, cipher):
        self.cipher = cipher

    async def open(self, port, target_port, payload):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        iv, enc = self.cipher.encryptor()
        header = oc.header_ipv4("127.0.0.1", target_port)
        self.writer.write(iv + enc.encrypt(header + payload))
        await self.writer.drain()
        server_iv = await self.reader.readexactly(self.cipher.iv_len)
        dec = self.cipher.decryptor(server_iv)
        got = dec.decrypt(await self.reader.readexactly(len(payload)))
        if got != payload:
            raise RuntimeError("echo mismatch")


async def main(args):
    server_port = free_port()
    password = "scale-check"
    cfg = {"server_port": server_port, "password": password, "method": args.method, "timeout": 0}
    tmp = tempfile.mkdtemp(prefix="ostrel-scale-")
    cfg_path = os.path.join(tmp, "config.json")
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)

    target = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
    target_port = target.sockets[0].getsockname()[1]

    log_path = os.path.join(tmp, "server.log")
    log = open(log_path, "wb")
    cmd = ["prlimit", f"--nofile={args.nofile}:{args.nofile}", "--", *args.wrap.split(), args.bin,
           "-c", cfg_path]
    if args.core:
        cmd += ["-core", str(args.core)]
    server = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while b"server listening port" not in open(log_path, "rb").read():
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start: " + open(log_path).read())
            await asyncio.sleep(0.05)
        # prlimit execs what follows it; behind a wrapper, find the server itself.
        pid = server_pid(server.pid, args.bin)
        cipher = oc.StreamCipher(args.method, password)

        # One connection first, so the one-time costs (the port's cipher, the
        # workers' first allocations) are not counted per connection.
        warm = Relayed(cipher)
        await warm.open(server_port, target_port, b"warm-up")
        await asyncio.sleep(0.5)
        rss_before = vm_rss_kb(pid)
        fds_before = fd_count(pid)

        conns = [Relayed(cipher) for _ in range(args.connections)]
        sem = asyncio.Semaphore(args.parallel_opens)

        async def open_one(i, c):
            async with sem:
                await c.open(server_port, target_port, f"hello {i:06d}".encode())

        t0 = time.monotonic()
        results = await asyncio.gather(*(open_one(i, c) for i, c in enumerate(conns)),
                                       return_exceptions=True)
        opened_in = time.monotonic() - t0
        failures = [r for r in results if isinstance(r, BaseException)]
        await asyncio.sleep(1.0)  # let the server settle: all connections idle past the header
        rss_after = vm_rss_kb(pid)
        fds_after = fd_count(pid)

        ok = len(conns) - len(failures)
        growth = rss_after - rss_before
        text = open(log_path, errors="replace").read()
        error_lines = [l for l in text.splitlines()
                       if "error" in l.lower() or "dial" in l.lower()]
        report = {
            "connections": args.connections,
            "relayed_ok": ok,
            "failures": len(failures),
            "first_failure": repr(failures[0]) if failures else None,
            "server_error_lines": len(error_lines),
            "open_seconds": round(opened_in, 2),
            "server_fds_before": fds_before,
            "server_fds_after": fds_after,
            "vmrss_before_kb": rss_before,
            "vmrss_after_kb": rss_after,
            "growth_per_connection_kb": round(growth / max(ok, 1), 2),
            "server_alive": server.poll() is None,
        }
        print(json.dumps(report, indent=2))
        if error_lines:
            print("first server error lines:", *error_lines[:5], sep="\n  ")
        if args.hold:
            print(f"holding connections open (server pid {pid}); Ctrl-C to end")
            await asyncio.sleep(3600)
        for c in conns + [warm]:
            if hasattr(c, "writer"):
                c.writer.close()
        return 0 if (not failures and not error_lines and report["server_alive"]) else 1
    finally:
        # The server first, gently, so that a wrapper such as heaptrack can
        # still write out what it recorded; then whatever is left of the session.
        try:
            os.kill(server_pid(server.pid, args.bin), signal.SIGTERM)
        except (OSError, RuntimeError):
            pass
        try:
            server.wait(60)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(server.pid, signal.SIGKILL)
        except OSError:
            pass
        server.wait()
        target.close()
        log.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=8000)
    ap.add_argument("--method", default="aes-256-cfb")
    ap.add_argument("--nofile", type=int, default=20000)
    ap.add_argument("--core", type=int, default=0)
    ap.add_argument("--parallel-opens", type=int, default=256)
    ap.add_argument("--wrap", default="",
                    help="command put in front of the server, e.g. 'heaptrack -o /tmp/ht' "
                         "(the memory figures are then the wrapper's, not the server's)")
    ap.add_argument("--hold", action="store_true", help="keep the connections open at the end")
    ap.add_argument("--bin", default=os.environ.get(
        "OSTREL_BIN", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin",
                                   "ostrel-server")))
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(a.nofile, soft)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError) as e:
        sys.exit(f"cannot raise the descriptor limit to {want} ({e}); run as root")
    sys.exit(asyncio.run(main(a)))
