"""Runs inside the container's network namespace (nsenter -n), on the host's
files: an echo target on loopback and one client through a port of the
server under test. Prints "relayed" and exits 0 when the bytes came back.

Usage: relay_probe.py PORT METHOD PASSWORD"""

import sys

import ostrel_client as oc
from targets import EchoTarget


def main():
    port, method, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    echo = EchoTarget()
    try:
        data = b"through the service " * 100
        with oc.Client(port, method, password, timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + data)
            got = c.recv_exact(len(data))
        if got != data:
            print("wrong bytes back")
            return 1
        print("relayed")
        return 0
    except (OSError, EOFError) as e:
        print(f"no relay: {e}")
        return 1
    finally:
        echo.stop()


if __name__ == "__main__":
    sys.exit(main())
