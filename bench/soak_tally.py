"""Counters of one load kind, safe to bump from many threads and small
enough to send from a load process back to the driver."""
import threading

FIELDS = ("ops", "bytes", "errors", "clean", "corrupted", "lost")
MAX_SAMPLES = 5


class Tally:
    def __init__(self):
        self._lock = threading.Lock()
        self.n = dict.fromkeys(FIELDS, 0)
        self.samples = []   # the first few error texts, for the report

    def add(self, **counts):
        with self._lock:
            for key, value in counts.items():
                self.n[key] += value

    def note(self, text, **counts):
        """Counts a failure and keeps its text if there is room."""
        with self._lock:
            for key, value in counts.items():
                self.n[key] += value
            if len(self.samples) < MAX_SAMPLES:
                self.samples.append(text)

    def snapshot(self):
        with self._lock:
            return {"n": dict(self.n), "samples": list(self.samples)}


def merge(snapshots):
    out = {"n": dict.fromkeys(FIELDS, 0), "samples": []}
    for s in snapshots:
        for key in FIELDS:
            out["n"][key] += s["n"][key]
        out["samples"] += s["samples"][:MAX_SAMPLES - len(out["samples"])]
    return out
