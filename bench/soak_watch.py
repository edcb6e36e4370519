"""Watches the server process: its descriptors and resident memory, that it
stays the same process, and what it writes that only a fault writes."""
import re
import threading
import time

import harness

FAULT_OUTPUT = re.compile(r"panic|Sanitizer|runtime error|terminate called|Assertion|"
                          r"Aborted|core dumped|Segmentation fault", re.I)


def identity(pid):
    """(pid, start time in clock ticks since boot): a restarted or replaced
    process cannot have both."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return pid, int(fields[19])


def sample(pid):
    return harness.descriptors(pid), harness.rss_kib(pid)


class Watch:
    """Samples every `period` seconds on its own thread: peaks, and whether
    the process was ever gone."""

    def __init__(self, pid, period=0.5):
        self.pid, self.period = pid, period
        self.identity = identity(pid)
        self.start = sample(pid)
        self.peak = list(self.start)
        self.vanished = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.period):
            try:
                if identity(self.pid) != self.identity:
                    raise OSError("another process under the pid")
                fds, rss = sample(self.pid)
            except (OSError, ValueError, AssertionError) as e:
                self.vanished = self.vanished or str(e)
                return
            self.peak = [max(self.peak[0], fds), max(self.peak[1], rss)]

    def stop(self):
        self._stop.set()
        self._thread.join()


def settle(pid, start_fds, margin, deadline, quiet=3.0):
    """Waits until the descriptor count is within `margin` of the start and
    has not moved for `quiet` seconds, or until `deadline` (monotonic);
    returns the count and RSS then."""
    last, since = None, time.monotonic()
    while True:
        fds, rss = sample(pid)
        now = time.monotonic()
        if fds != last:
            last, since = fds, now
        if (abs(fds - start_fds) <= margin and now - since >= quiet) or now >= deadline:
            return fds, rss
        time.sleep(0.5)


def fault_lines(server):
    return [line for stream in ("stdout", "stderr") for line in server.lines(stream)
            if FAULT_OUTPUT.search(line)]
