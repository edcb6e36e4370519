"""The test suite's own client of the relay protocol, written from the wire
format on top of pycryptodome (never the server's cipher code).

Each direction of a stream connection is the sender's initialisation vector in
clear followed by one continuous encrypted stream; the client's stream starts
with the target address header.
"""
import hashlib
import ipaddress
import os
import socket
import struct

from Cryptodome.Cipher import AES, ARC4, Blowfish, CAST, ChaCha20, DES, Salsa20


def evp_bytes_to_key(password: bytes, key_len: int) -> bytes:
    """OpenSSL's EVP_BytesToKey with MD5, one round, no salt."""
    out, prev = b"", b""
    while len(out) < key_len:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:key_len]


def _cfb(module, segment_bits):
    return lambda key, iv: module.new(key, module.MODE_CFB, iv=iv, segment_size=segment_bits)


def _ctr(key, iv):
    # The whole 16-byte vector is the initial big-endian counter block.
    return AES.new(key, AES.MODE_CTR, nonce=b"", initial_value=iv)


def _rc4_md5(key, iv):
    return ARC4.new(hashlib.md5(key + iv).digest())


def _chacha20(key, iv):
    return ChaCha20.new(key=key, nonce=iv)  # 8-byte nonce: original; 12-byte: IETF


def _salsa20(key, iv):
    return Salsa20.new(key=key, nonce=iv)


# name: (key length, vector length, stream factory)
METHODS = {
    "aes-128-cfb": (16, 16, _cfb(AES, 128)),
    "aes-192-cfb": (24, 16, _cfb(AES, 128)),
    "aes-256-cfb": (32, 16, _cfb(AES, 128)),
    "aes-128-ctr": (16, 16, _ctr),
    "aes-192-ctr": (24, 16, _ctr),
    "aes-256-ctr": (32, 16, _ctr),
    "des-cfb": (8, 8, _cfb(DES, 64)),
    "bf-cfb": (16, 8, _cfb(Blowfish, 64)),
    "cast5-cfb": (16, 8, _cfb(CAST, 64)),
    "rc4-md5": (16, 16, _rc4_md5),
    "rc4-md5-6": (16, 6, _rc4_md5),
    "chacha20": (32, 8, _chacha20),
    "chacha20-ietf": (32, 12, _chacha20),
    "salsa20": (32, 8, _salsa20),
}


class StreamCipher:
    """One direction of one connection: vector, then a continuous stream."""

    def __init__(self, method: str, password: str):
        self.key_len, self.iv_len, self._factory = METHODS[method]
        self.key = evp_bytes_to_key(password.encode(), self.key_len)

    def encryptor(self, iv=None):
        iv = os.urandom(self.iv_len) if iv is None else iv
        return iv, self._factory(self.key, iv)

    def decryptor(self, iv):
        return self._factory(self.key, iv)


# Target address headers.
def header_ipv4(ip: str, port: int, type_byte: int = 0x01) -> bytes:
    return bytes([type_byte]) + ipaddress.IPv4Address(ip).packed + struct.pack(">H", port)


def header_ipv6(ip: str, port: int, type_byte: int = 0x04) -> bytes:
    return bytes([type_byte]) + ipaddress.IPv6Address(ip).packed + struct.pack(">H", port)


def header_domain(name, port: int, type_byte: int = 0x03) -> bytes:
    raw = name.encode() if isinstance(name, str) else bytes(name)
    return bytes([type_byte, len(raw)]) + raw + struct.pack(">H", port)


class Client:
    """A client stream connection to one server port.

    send() encrypts (the first call puts the vector in front); recv_*()
    decrypt (the first reads the server's vector). Every socket operation is
    bounded by `timeout` seconds.
    """

    def __init__(self, port, method, password, host="127.0.0.1", timeout=10.0, iv=None):
        """iv: the vector to send (bytes of the method's length); by default
        a fresh random one, as a real client draws."""
        self.cipher = StreamCipher(method, password)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._iv = iv
        self._enc = None
        self._dec = None

    # -- sending
    def send(self, data: bytes) -> None:
        prefix = b""
        if self._enc is None:
            prefix, self._enc = self.cipher.encryptor(self._iv)
        self.sock.sendall(prefix + self._enc.encrypt(data))

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def shutdown_write(self) -> None:
        self.sock.shutdown(socket.SHUT_WR)

    # -- receiving
    def _read_raw_exact(self, n: int) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"connection ended after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def _ensure_dec(self) -> bool:
        """Reads the server's vector; False when the stream ended before it."""
        if self._dec is not None:
            return True
        iv = bytearray()
        while len(iv) < self.cipher.iv_len:
            chunk = self.sock.recv(self.cipher.iv_len - len(iv))
            if not chunk:
                if iv:
                    raise EOFError("stream ended inside the server's vector")
                return False
            iv += chunk
        self._dec = self.cipher.decryptor(bytes(iv))
        return True

    def recv_some(self, n: int = 65536) -> bytes:
        """Up to n decrypted bytes; b"" at end of stream."""
        if not self._ensure_dec():
            return b""
        data = self.sock.recv(n)
        return self._dec.decrypt(data) if data else b""

    def recv_exact(self, n: int) -> bytes:
        if not self._ensure_dec():
            raise EOFError("stream ended before the server's vector")
        return self._dec.decrypt(self._read_raw_exact(n))

    def recv_all(self) -> bytes:
        """Everything up to the end of the stream."""
        out = bytearray()
        while True:
            chunk = self.recv_some()
            if not chunk:
                return bytes(out)
            out += chunk

    def wait_closed(self) -> bytes:
        """Waits for the server to end the stream (EOF or reset) and returns
        what raw bytes came before; raises socket.timeout if it stays open."""
        raw = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return bytes(raw)
            if not chunk:
                return bytes(raw)
            raw += chunk

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Datagrams: each one is a fresh vector followed by its own encrypted
# plaintext (target header, then payload); nothing carries over between them.
def split_header(plain: bytes):
    """(header, payload) of a decrypted datagram; raises ValueError when it
    does not start with a whole header."""
    if not plain:
        raise ValueError("empty datagram")
    kind = plain[0] & 0x0F
    if kind == 1:
        n = 7
    elif kind == 4:
        n = 19
    elif kind == 3 and len(plain) > 1:
        n = plain[1] + 4
    else:
        raise ValueError(f"bad header type byte {plain[0]}")
    if len(plain) < n:
        raise ValueError("datagram shorter than its header")
    return plain[:n], plain[n:]


def header_target(header: bytes):
    """(host, port) named by a header: an IP text or the name as str."""
    kind = header[0] & 0x0F
    port = struct.unpack(">H", header[-2:])[0]
    if kind == 1:
        return str(ipaddress.IPv4Address(header[1:5])), port
    if kind == 4:
        return str(ipaddress.IPv6Address(header[1:17])), port
    return header[2:2 + header[1]].decode("latin-1"), port


class DatagramClient:
    """A client of one server port's datagram relay, from one local socket.

    send(header, payload) seals and sends one datagram; recv() returns the
    next reply as (header, payload). Every receive is bounded by `timeout`.
    """

    def __init__(self, port, method, password, host="127.0.0.1", timeout=5.0):
        self.cipher = StreamCipher(method, password)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(timeout)
        self.server = (host, port)

    @property
    def iv_len(self):
        return self.cipher.iv_len

    def seal(self, plaintext: bytes, iv=None) -> bytes:
        """A fresh random vector unless one is given."""
        iv, enc = self.cipher.encryptor(iv)
        return iv + enc.encrypt(plaintext)

    def open(self, datagram: bytes) -> bytes:
        iv, body = datagram[:self.iv_len], datagram[self.iv_len:]
        if len(iv) < self.iv_len:
            raise ValueError("datagram shorter than the vector")
        return self.cipher.decryptor(iv).decrypt(body) if body else b""

    def send(self, header: bytes, payload: bytes = b"", iv=None) -> None:
        self.sock.sendto(self.seal(header + payload, iv), self.server)

    def send_raw(self, data: bytes) -> None:
        self.sock.sendto(data, self.server)

    def recv_raw(self) -> bytes:
        data, _ = self.sock.recvfrom(65536)
        return data

    def recv(self):
        return split_header(self.open(self.recv_raw()))

    def local_addr(self) -> str:
        host, port = self.sock.getsockname()[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
