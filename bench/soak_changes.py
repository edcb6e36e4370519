"""The changes made to the running server, one at a time from one thread, so
that the method a new listener takes (the one in force at its first
connection) is always known: hang-up reloads that re-key the churn port and
add or remove the flip port, and manager adds, re-keys and removes of ports
of their own. Clients on these ports run while they are open, and a long
stream on each spans the change; all of them must end byte-verified or
cleanly."""
import random
import signal
import socket
import threading
import time

from manage import ManagerPeer, eventually
import soak_plan
from soak_datagrams import Flow
from soak_plan import HEADER_KINDS, ROTATION, STABLE_METHODS
from soak_streams import long_stream, record, short_conn
from soak_tally import Tally

LINE_WAIT = 10.0         # for a log line that a change writes
SPAN_RATE = 500_000      # bytes/s of a stream that spans a change
SHORT_INTERVAL = 0.1     # between short connections on a changed port
FLOW_RATE = 40


class SetupError(Exception):
    pass


def refused(port):
    """True when the port refuses connections. A connect the kernel queued
    just before the listener closed ends in a reset: try again."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    except OSError:
        pass
    return False


class Changes:
    def __init__(self, plan, cfg_path):
        self.server = None  # set once started from initial_config()
        self.plan, self.cfg = plan, cfg_path
        self.rng = random.Random(plan.seed * 3)
        self.method = STABLE_METHODS[0]          # the file's "method"
        self.churn = (plan.churn_port, STABLE_METHODS[0], soak_plan.password(self.rng))
        self.flip = None                         # (port, method, password) while open
        self.rotation = 0
        self.methods_used = set()                # by the changed ports
        self.rows = {k: Tally() for k in ("changed streams", "changed datagrams", "reloads", "manager")}
        self.manager = ManagerPeer(plan.manager_port)
        self._seed = plan.seed * 100_000

    # -- plumbing
    def initial_config(self):
        return soak_plan.config(self.plan, 1, self.churn[2], None, self.method)

    def _write(self, stable_count, flip_pw):
        soak_plan.write_config(self.cfg, soak_plan.config(self.plan, stable_count, self.churn[2],
                                                          flip_pw, self.method))

    def _line(self, pattern, start):
        found = self.server.stdout.wait_for(pattern, LINE_WAIT, start)
        return found[0] if found else None

    def _reload(self):
        """Sends a hang-up; returns the log index it started at, or None when
        the reload did not end in time."""
        start = self.server.mark()
        self.server.signal(signal.SIGHUP)
        return start if self._line(r"password updated$", start) is not None else None

    def _next_seed(self):
        self._seed += 1
        return self._seed

    def _probe(self, cred, row, what):
        result = short_conn(cred, self.plan.stream_header("ipv4"), self.rng.randbytes(64), self.plan.io_timeout)
        if result.outcome != "verified":
            row.note(f"{what}: port {cred[0]} does not serve its password ({result.outcome} {result.detail})",
                     errors=1)
            return False
        return True

    def _span(self, cred):
        """A long stream in the background; stop() ends it and records it."""
        stop, out = threading.Event(), []
        kind = self.rng.choice(HEADER_KINDS)
        seed = self._next_seed()
        t = threading.Thread(target=lambda: out.append(long_stream(
            cred, self.plan.stream_header(kind), seed, SPAN_RATE, stop, self.plan.io_timeout)), daemon=True)
        t.start()

        def finish():
            stop.set()
            t.join(3 * self.plan.io_timeout)
            if out:
                record(self.rows["changed streams"], out[0], changed=True)
            else:
                self.rows["changed streams"].note(f"stream on port {cred[0]} never ended", errors=1)
        return finish

    def _shorts(self, cred, stop):
        """A thread making short connections to the port until stop is set."""
        rng = random.Random(self._next_seed())

        def run():
            while not stop.wait(SHORT_INTERVAL):
                header = self.plan.stream_header(rng.choice(HEADER_KINDS))
                record(self.rows["changed streams"],
                       short_conn(cred, header, rng.randbytes(rng.randint(1, 4096)), self.plan.io_timeout),
                       changed=True)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def _during(self, cred):
        """Short connections with the key of now, through the change that
        follows: they meet the old listener, no listener, or the new one
        under the old key; stop() waits for the last."""
        stop = threading.Event()
        t = self._shorts(cred, stop)

        def finish():
            stop.set()
            t.join(3 * self.plan.io_timeout)
        return finish

    def _exercise(self, creds, seconds):
        """Short connections and a datagram flow on each port for a while."""
        stop = threading.Event()
        threads = []
        for cred in creds:
            kind = self.rng.choice(HEADER_KINDS)
            flow = Flow(cred, self.plan.datagram_header(kind), self._next_seed(), FLOW_RATE,
                        host="::1" if kind == "ipv6" else "127.0.0.1")
            threads += [self._shorts(cred, stop),
                        threading.Thread(target=lambda f=flow: f.run(stop).add_to(self.rows["changed datagrams"]),
                                         daemon=True)]
            threads[-1].start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(3 * self.plan.io_timeout)

    # -- the steps
    def bring_up(self):
        """Opens the stable ports one by one, each under its own method, and
        gives each (and the churn port) its first connection."""
        for port in (self.plan.stable[0][0], self.plan.churn_port):
            if self._line(rf"server listening port {port} \.\.\.$", 0) is None:
                raise SetupError(f"port {port} did not open")
        for i, cred in enumerate(self.plan.stable):
            if i > 0:
                self.method = cred[1]
                self._write(i + 1, None)
                start = self._reload()
                if start is None or self._line(rf"server listening port {cred[0]} \.\.\.$", start) is None:
                    raise SetupError(f"reload did not open port {cred[0]}\n{self.server.output()}")
                if i == len(self.plan.stable) - 1 and \
                        self._line(rf"listening udp port {self.plan.hostile[0]}$", start) is None:
                    raise SetupError(f"reload did not open port {self.plan.hostile[0]}")
            if not self._probe(cred, self.rows["reloads"], "set-up"):
                raise SetupError(f"port {cred[0]} does not relay\n{self.server.output()}")
            if i == 0 and not self._probe(self.churn, self.rows["reloads"], "set-up"):
                raise SetupError(f"port {self.churn[0]} does not relay\n{self.server.output()}")

    def reload_step(self):
        """Re-keys the churn port under the next method and adds or removes
        the flip port, while a stream of the old key runs on."""
        row = self.rows["reloads"]
        finish = self._span(self.churn)
        through = self._during(self.churn)
        self.rotation += 1
        self.method = ROTATION[self.rotation % len(ROTATION)]
        self.methods_used.add(self.method)
        self.churn = (self.plan.churn_port, self.method, soak_plan.password(self.rng))
        adding = self.flip is None
        flip_pw = soak_plan.password(self.rng) if adding else None
        self._write(len(self.plan.stable), flip_pw)
        row.add(ops=1)
        start = self._reload()
        if start is None:
            row.note("no \"password updated\" after a hang-up", errors=1)
            through()
            finish()
            return
        waits = [rf"closing port {self.churn[0]} to update password$",
                 rf"server listening port {self.churn[0]} \.\.\.$", rf"listening udp port {self.churn[0]}$"]
        if adding:
            waits += [rf"new port {self.plan.flip_port} added$",
                      rf"server listening port {self.plan.flip_port} \.\.\.$",
                      rf"listening udp port {self.plan.flip_port}$"]
        else:
            waits += [rf"closing port {self.plan.flip_port} as it's deleted$"]
        for pattern in waits:
            if self._line(pattern, start) is None:
                row.note(f"reload: no line {pattern!r}", errors=1)
        through()
        self.flip = (self.plan.flip_port, self.method, flip_pw) if adding else None
        if not adding and not eventually(lambda: refused(self.plan.flip_port), 5):
            row.note(f"removed port {self.plan.flip_port} still accepts", errors=1)
        time.sleep(0.2)  # the datagram sockets open just after their lines
        creds = [self.churn] + ([self.flip] if self.flip else [])
        for cred in creds:
            self._probe(cred, row, "after reload")
        self._exercise(creds, 3.0)
        finish()

    def manager_step(self):
        """Adds a port through the manager, re-keys it, removes it; streams
        of each key run across the next change."""
        row = self.rows["manager"]
        port = self.plan.ports.take()
        cred = (port, self.method, soak_plan.password(self.rng))
        start = self.server.mark()
        if not self._command(f'add: {{"server_port": {port}, "password": "{cred[2]}"}}\n'):
            return
        if self._line(rf"server listening port {port} \.\.\.$", start) is None:
            row.note(f"manager add: port {port} did not open", errors=1)
        time.sleep(0.2)
        self._probe(cred, row, "after add")
        finish_first = self._span(cred)
        self._exercise([cred], 2.0)
        through = self._during(cred)
        cred = (port, self.method, soak_plan.password(self.rng))
        start = self.server.mark()
        if self._command(f'add: {{"server_port": "{port}", "password": "{cred[2]}"}}'):
            if (self._line(rf"closing port {port} to update password$", start) is None
                    or self._line(rf"server listening port {port} \.\.\.$", start) is None):
                row.note(f"manager re-key: port {port} did not reopen", errors=1)
            through()
            time.sleep(0.2)
            self._probe(cred, row, "after re-key")
            self._exercise([cred], 2.0)
        else:
            through()
        finish_second = self._span(cred)
        through = self._during(cred)
        time.sleep(0.5)
        if self._command(f'remove: {{"server_port": {port}}}'):
            if not eventually(lambda: refused(port), 5):
                row.note(f"manager remove: port {port} still accepts", errors=1)
        through()
        time.sleep(0.5)  # the streams run on after their port is gone
        finish_first()
        finish_second()

    def _command(self, text):
        row = self.rows["manager"]
        row.add(ops=1)
        reply = self.manager.ask(text)
        if reply != b"ok":
            row.note(f"{text.strip()!r} answered {reply!r}", errors=1)
            return False
        return True

    def run(self, until):
        steps = [(self.reload_step, "reloads"), (self.manager_step, "manager")]
        i = 0
        while time.monotonic() < until:
            step, row = steps[i % 2]
            i += 1
            try:
                step()
            except Exception as e:  # counted, and the soak goes on
                self.rows[row].note(f"{step.__name__}: {e!r}", errors=1)

    def restore(self):
        """The port set of the start again (the flip port closed), so that the
        server's descriptors can be compared with the start."""
        if self.flip is None:
            return
        self._write(len(self.plan.stable), None)
        self.rows["reloads"].add(ops=1)
        start = self._reload()
        if start is None or self._line(rf"closing port {self.plan.flip_port} as it's deleted$", start) is None:
            self.rows["reloads"].note("final reload did not close the flip port", errors=1)
        self.flip = None

    def snapshots(self):
        return {name: t.snapshot() for name, t in self.rows.items()}
