"""Target servers for the end-to-end tests, on loopback: echo, sink and
speaker. Each runs its accept loop and connections on daemon threads and
records what it saw; stop() closes everything."""
import socket
import threading


class _Target:
    def __init__(self, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(1024)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.peers = []
        self._lock = threading.Lock()
        self._conns = []
        self._stopped = False
        self._cond = threading.Condition(self._lock)
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with self._cond:
                if self._stopped:
                    conn.close()
                    return
                self.accepted += 1
                self.peers.append(peer)
                self._conns.append(conn)
                self._cond.notify_all()
            threading.Thread(target=self._serve_guarded, args=(conn,), daemon=True).start()

    def _serve_guarded(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def serve(self, conn):
        raise NotImplementedError

    def wait_accepted(self, n, timeout=10.0) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self.accepted >= n, timeout)

    def stop(self):
        with self._lock:
            self._stopped = True
            conns, self._conns = self._conns, []
        try:
            self.sock.close()
        except OSError:
            pass
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


class EchoTarget(_Target):
    """Sends back everything it receives; closes its side at end of stream."""

    def serve(self, conn):
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


class SinkTarget(_Target):
    """Keeps everything each connection sends, in arrival order."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.received = []  # one bytearray per connection, in accept order
        self.ended = 0

    def serve(self, conn):
        buf = bytearray()
        with self._cond:
            self.received.append(buf)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            with self._cond:
                buf += data
                self._cond.notify_all()
        with self._cond:
            self.ended += 1
            self._cond.notify_all()

    def wait_bytes(self, index, n, timeout=10.0) -> bytes:
        with self._cond:
            self._cond.wait_for(
                lambda: len(self.received) > index and len(self.received[index]) >= n, timeout)
            return bytes(self.received[index]) if len(self.received) > index else b""

    def wait_ended(self, n, timeout=10.0) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self.ended >= n, timeout)


class SpeakerTarget(_Target):
    """Speaks first: sends `greeting` as soon as a connection arrives, then
    echoes."""

    def __init__(self, greeting: bytes, *a, **kw):
        self.greeting = greeting
        super().__init__(*a, **kw)

    def serve(self, conn):
        conn.sendall(self.greeting)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def free_port(host="127.0.0.1", family=socket.AF_INET) -> int:
    """A port nobody listens on right now (for refused connects)."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class UdpEchoTarget:
    """A UDP target on loopback that sends every datagram back to its sender
    and records (payload, sender) of each."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)  # so that stop() is seen soon
        self.received = []
        self._stopped = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopped:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.received.append((data, peer))
                self._cond.notify_all()
            try:
                self.sock.sendto(self.reply(data), peer)
            except OSError:
                pass

    def reply(self, data):
        """What a datagram is answered with: itself."""
        return data

    def wait_received(self, n, timeout=5.0) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: len(self.received) >= n, timeout)

    def peers(self):
        with self._cond:
            return [peer for _, peer in self.received]

    def stop(self):
        self._stopped = True
        self._thread.join(2)
        self.sock.close()


class SilentNameServer:
    """A name server on 127.0.0.1:53 that answers nothing and counts the
    queries for each name (a private namespace's own loopback: nothing
    leaves it)."""

    def __init__(self):
        # No SO_REUSEADDR: on a datagram socket it would let two of these
        # share the port. stop() frees the port before it returns instead.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.by_name = {}
        self._stopped = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _qname(query):
        labels, i = [], 12
        while i < len(query) and query[i] != 0:
            n = query[i]
            labels.append(query[i + 1:i + 1 + n].decode("latin-1"))
            i += 1 + n
        return ".".join(labels)

    def _run(self):
        while True:
            try:
                query = self.sock.recv(512)
            except OSError:
                return
            if self._stopped:
                return
            with self._cond:
                name = self._qname(query)
                self.by_name[name] = self.by_name.get(name, 0) + 1
                self._cond.notify_all()

    def total(self):
        with self._cond:
            return sum(self.by_name.values())

    def queries(self, name):
        with self._cond:
            return self.by_name.get(name, 0)

    def wait(self, test, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(test, timeout)

    def stop(self):
        """Returns once the port is free: a thread in recv() holds the socket
        (and with it the port) past close() until the call returns, so the
        reader is woken and joined before the socket is closed, and the next
        test's name server can bind the port at once."""
        self._stopped = True
        try:  # wakes the reader (an unconnected socket reports ENOTCONN, but wakes)
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(10)
        assert not self._thread.is_alive(), "the silent name server's reader did not end"
        self.sock.close()
