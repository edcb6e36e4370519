"""A byte-verified datagram flow: one client socket of one port's datagram
relay, a UDP echo behind it.

Every datagram carries a sequence number and pseudo-random bytes; a reply
must bring back the header that was sent and exactly those bytes. A small
window of datagrams in flight bounds what sits in any socket buffer on the
way, so loopback has no reason to drop one: a datagram unanswered after
`loss_after` seconds is counted lost, and one that comes later still is
counted late instead. Lost is told apart from corrupted: a reply that
decrypts to another header, unknown sequence number or other bytes is
corrupted.
"""
import random
import socket
import struct
import time

import ostrel_client as oc


class Flow:
    def __init__(self, cred, header, seed, rate, window=4, loss_after=3.0, host="127.0.0.1",
                 max_payload=1200):
        port, method, pw = cred
        self.client = oc.DatagramClient(port, method, pw, host=host)
        self.header = header
        self.rate = rate
        self.window = window
        self.loss_after = loss_after
        self.max_payload = max_payload
        self._rng = random.Random(seed)
        self._seq = 0
        self._out = {}        # seq -> (sent at, payload)
        self._expired = set()
        self.sent = self.verified = self.bytes = self.corrupted = self.lost = self.late = 0
        self.samples = []

    def _send(self):
        self._seq += 1
        body = struct.pack(">Q", self._seq) + self._rng.randbytes(self._rng.randint(0, self.max_payload))
        self._out[self._seq] = (time.monotonic(), body)
        self.client.send(self.header, body)
        self.sent += 1

    def _bad(self, text):
        self.corrupted += 1
        if len(self.samples) < 3:
            self.samples.append(text)

    def _receive(self, wait):
        self.client.sock.settimeout(max(wait, 0.001))
        try:
            data, sender = self.client.sock.recvfrom(65536)
        except (socket.timeout, BlockingIOError):
            return
        except OSError as e:  # an ICMP error (port closed meanwhile): nothing arrived
            if len(self.samples) < 3:
                self.samples.append(f"receive: {e}")
            return
        if sender[1] != self.client.server[1]:
            return
        try:
            header, payload = oc.split_header(self.client.open(data))
        except ValueError as e:
            return self._bad(f"undecodable reply: {e}")
        if header != self.header or len(payload) < 8:
            return self._bad(f"reply header {header.hex()} for {self.header.hex()}")
        seq = struct.unpack(">Q", payload[:8])[0]
        if seq in self._out:
            body = self._out.pop(seq)[1]
            if payload != body:
                return self._bad(f"reply {seq}: other bytes")
            self.verified += 1
            self.bytes += len(body)
        elif seq in self._expired:
            self._expired.discard(seq)
            self.late += 1
            self.lost -= 1
        else:
            self._bad(f"reply to {seq}, never sent or answered twice")

    def _expire(self):
        now = time.monotonic()
        for seq in [s for s, (at, _) in self._out.items() if now - at > self.loss_after]:
            del self._out[seq]
            self._expired.add(seq)
            self.lost += 1

    def run(self, stop):
        """Sends at about `rate` datagrams/s, never more than `window`
        unanswered, until stop is set; then waits for the last replies."""
        next_at = time.monotonic()
        try:
            while not stop.is_set():
                now = time.monotonic()
                if len(self._out) < self.window and now >= next_at:
                    self._send()
                    next_at = max(next_at + 1 / self.rate, now - 1)
                    continue
                self._receive(min(max(next_at - now, 0), 0.05))
                self._expire()
            deadline = time.monotonic() + self.loss_after + 0.5
            while self._out and time.monotonic() < deadline:
                self._receive(0.05)
                self._expire()
        except OSError as e:
            self.samples.append(f"send: {e}")
            self.lost += len(self._out)
            self._out.clear()
        self._expire()
        self.client.close()
        return self

    def add_to(self, tally):
        tally.add(ops=self.sent, bytes=self.bytes)
        if self.corrupted or self.lost:
            tally.note(f"{self.corrupted} corrupted, {self.lost} lost: {'; '.join(self.samples)}",
                       corrupted=self.corrupted, lost=self.lost)
