"""Byte-verified stream clients through the relay to the echo target: a long
stream that runs until told to stop, and one short connection.

Each returns a Result: "verified" (every byte sent came back, in order, and
the stream then ended), "ended" (closed, reset or refused before that, with
no wrong byte), "stalled" (nothing for the whole wait: the server neither
relayed nor closed) or "corrupted" (a byte came back that was not sent).
"""
import random
import select
import socket
import threading
import time
from dataclasses import dataclass

import ostrel_client as oc


@dataclass
class Result:
    outcome: str
    verified: int = 0   # bytes checked against what was sent
    sent: int = 0
    bad: int = 0        # wrong bytes in the first chunk that differed
    detail: str = ""


class Expected:
    """The pseudo-random chunks a client sends. The reading side replays
    the same seed to know which bytes must come back."""

    def __init__(self, seed, max_chunk):
        self._rng = random.Random(seed)
        self._max = max_chunk
        self._buf = bytearray()

    def next_chunk(self):
        return self._rng.randbytes(self._rng.randint(1, self._max))

    def take(self, n):
        while len(self._buf) < n:
            self._buf += self.next_chunk()
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out


def _wrong_bytes(got, want):
    return sum(a != b for a, b in zip(got, want))


def _connect(cred, timeout):
    port, method, pw = cred
    return oc.Client(port, method, pw, timeout=timeout)


def long_stream(cred, header, seed, rate, stop, timeout, max_chunk=16384):
    """Streams pseudo-random chunks at about `rate` bytes/s until `stop` is
    set, reads the echo up to the last byte sent, then closes. (The relay
    closes both ways when either side ends, so a half-close would cut off
    the echo still on its way.)"""
    try:
        c = _connect(cred, timeout)
    except socket.timeout:
        return Result("stalled", detail="connect timed out")
    except OSError as e:
        return Result("ended", detail=f"connect: {e}")
    sent = [0]
    finished = threading.Event()
    write_error = []

    def write():
        gen, first, t0 = Expected(seed, max_chunk), True, time.monotonic()
        try:
            while not stop.is_set():
                data = gen.next_chunk()
                c.send(header + data if first else data)
                first = False
                sent[0] += len(data)
                ahead = sent[0] / rate - (time.monotonic() - t0)
                if ahead > 0:
                    stop.wait(ahead)
        except OSError as e:
            write_error.append(e)
        finally:
            finished.set()

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    expected, got, result = Expected(seed, max_chunk), 0, None
    quiet_since = time.monotonic()
    try:
        while not (finished.is_set() and got >= sent[0]):
            if not select.select([c.sock], [], [], 0.25)[0]:
                if time.monotonic() - quiet_since > timeout:
                    result = Result("stalled", detail=f"no echo for {timeout}s after {got} of {sent[0]} bytes")
                    break
                continue
            quiet_since = time.monotonic()
            chunk = c.recv_some()
            if not chunk:
                result = Result("ended", detail=f"echo ended after {got} of {sent[0]} bytes "
                                                f"{write_error[0] if write_error else ''}")
                break
            want = expected.take(len(chunk))
            if chunk != want:
                result = Result("corrupted", bad=_wrong_bytes(chunk, want),
                                detail=f"wrong bytes after {got} good ones")
                break
            got += len(chunk)
    except socket.timeout:
        result = Result("stalled", detail=f"no echo for {timeout}s after {got} bytes")
    except (OSError, EOFError) as e:
        result = Result("ended", detail=f"after {got} of {sent[0]} bytes: {e}")
    if result is not None:
        try:  # unblocks the writer
            c.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    writer.join(timeout)
    c.close()
    if result is None:
        result = Result("verified")
    result.verified, result.sent = got, sent[0]
    return result


def short_conn(cred, header, payload, timeout):
    """Connect, header and payload, read the echo of the payload, close."""
    try:
        c = _connect(cred, timeout)
    except socket.timeout:
        return Result("stalled", sent=len(payload), detail="connect timed out")
    except OSError as e:
        return Result("ended", sent=len(payload), detail=f"connect: {e}")
    got = bytearray()
    try:
        c.send(header + payload)
        while len(got) < len(payload):
            chunk = c.recv_some()
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        return Result("stalled", sent=len(payload), detail=f"no echo for {timeout}s")
    except (OSError, EOFError):
        pass
    finally:
        c.close()
    if bytes(got) != payload[:len(got)]:
        return Result("corrupted", sent=len(payload), bad=_wrong_bytes(got, payload))
    if len(got) == len(payload):
        return Result("verified", verified=len(got), sent=len(payload))
    return Result("ended", verified=len(got), sent=len(payload),
                  detail=f"closed after {len(got)} of {len(payload)} bytes")


def record(tally, result, changed):
    """Adds one connection to a tally. On a port that was never changed
    only "verified" is right; on a changed port a clean end is too."""
    tally.add(ops=1, bytes=result.verified)
    if result.outcome == "verified":
        return
    if result.outcome == "corrupted":
        tally.note(f"corrupted: {result.detail}", corrupted=max(result.bad, 1))
    elif result.outcome == "ended" and changed:
        tally.add(clean=1)
    else:
        tally.note(f"{result.outcome}: {result.detail}", errors=1,
                   lost=0 if changed else result.sent - result.verified)
