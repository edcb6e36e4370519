"""Clients that send what no right client sends, on the stable ports: random
bytes, and correct framing under a wrong password. The server decrypts
either into a garbage header, which may name any address: run only inside
the private network namespace.

A garbage stream must be closed by the server within its idle time-out
(it is "held" otherwise). Garbage datagrams get no answer to wait for; they
are at least 17 bytes long, since a datagram shorter than a method's vector
ends that port's datagram relay by design, and that is not what is soaked.
"""
import socket

import ostrel_client as oc

MIN_DATAGRAM = 17  # longer than the longest vector (16 bytes)


def stream(port, method, rng, wrong_key, echo_port, timeout):
    """One garbage connection; returns "closed", "refused" or "held"."""
    try:
        if wrong_key:
            c = oc.Client(port, method, "wrong-" + rng.randbytes(6).hex(), timeout=timeout)
            c.send(oc.header_ipv4("127.0.0.1", echo_port) + rng.randbytes(rng.randint(0, 512)))
        else:
            c = oc.Client(port, method, "unused", timeout=timeout)
            c.send_raw(rng.randbytes(rng.randint(1, 600)))
    except ConnectionRefusedError:
        return "refused"
    except OSError:
        return "closed"  # reset while sending: the server already closed
    try:
        c.wait_closed()
        return "closed"
    except socket.timeout:
        return "held"
    except OSError:
        return "closed"
    finally:
        c.close()


def datagram(sock, port, method, rng, wrong_key, echo_port):
    """Sends one garbage datagram to the port from `sock`."""
    if wrong_key:
        cipher = oc.StreamCipher(method, "wrong-" + rng.randbytes(6).hex())
        iv, enc = cipher.encryptor()
        data = iv + enc.encrypt(oc.header_ipv4("127.0.0.1", echo_port) + rng.randbytes(rng.randint(0, 512)))
    else:
        data = rng.randbytes(rng.randint(MIN_DATAGRAM, 1200))
    sock.sendto(data, ("127.0.0.1", port))
