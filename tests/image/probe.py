"""Runs inside the test's network namespace (ip netns exec), where the
container listens on loopback: one check against it, its result on
standard output, status 0 when it holds.

  probe.py tcp PORT METHOD PASSWORD   an echo target and one stream through
                                      the port; prints "relayed"
  probe.py udp PORT METHOD PASSWORD   the same with one datagram (the reply
                                      back through the relay)
  probe.py http URL                   prints the status of a GET (0 when
                                      nothing answers)"""

import sys
import urllib.error
import urllib.request

import ostrel_client as oc
from targets import EchoTarget, UdpEchoTarget


def tcp(port, method, password):
    echo = EchoTarget()
    try:
        data = b"through the image " * 100
        with oc.Client(port, method, password, timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + data)
            if c.recv_exact(len(data)) != data:
                print("wrong bytes back")
                return 1
        print("relayed")
        return 0
    except (OSError, EOFError) as e:
        print(f"no relay: {e}")
        return 1
    finally:
        echo.stop()


def udp(port, method, password):
    echo = UdpEchoTarget()
    try:
        head = oc.header_ipv4("127.0.0.1", echo.port)
        with oc.DatagramClient(port, method, password, timeout=5) as c:
            c.send(head, b"a datagram through the image")
            if c.recv() != (head, b"a datagram through the image"):
                print("wrong datagram back")
                return 1
        print("relayed")
        return 0
    except (OSError, ValueError) as e:
        print(f"no relay: {e}")
        return 1
    finally:
        echo.stop()


def http(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            print(r.status)
    except urllib.error.HTTPError as e:
        print(e.code)
    except OSError:
        print(0)
    return 0


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "http":
        return http(args[0])
    port, method, password = int(args[0]), args[1], args[2]
    return (tcp if kind == "tcp" else udp)(port, method, password)


if __name__ == "__main__":
    sys.exit(main())
