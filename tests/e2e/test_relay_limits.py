"""The stream relay at the descriptor limit: a listener that cannot accept
for lack of descriptors waits and accepts again, and a connect that fails for
the same reason is logged as a dial error."""

import re
import socket

import harness
import ostrel_client as oc
from targets import EchoTarget

PASSWORD = "limits-pw"


def test_descriptor_exhaustion_is_survived(server_bin, config_file, free_port):
    echo = EchoTarget()
    port = free_port()
    cfg = config_file({"server_port": port, "password": PASSWORD, "timeout": 30})
    args = ["-c", cfg, "-d", "-core", "1"]
    listening = rf"server listening port {port} \.\.\.$"

    # How many descriptors the server holds once it listens and has served
    # one connection (the port's cipher is made then).
    with harness.Server(args, binary=server_bin) as probe:
        probe.wait_for_line(listening)
        with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"p")
            assert c.recv_exact(1) == b"p"
        probe.wait_for_line(r"closed pipe")
        base = harness.settled_descriptors(probe.pid)

    room = 3
    limit = base + room
    idle, queued, server = [], None, None
    try:
        server = harness.Server([f"--nofile={limit}:{limit}", "--", server_bin, *args],
                                binary="prlimit")
        server.wait_for_line(listening)
        # Clients that send nothing hold one server descriptor each; once they
        # fill the room, the next client stays queued in the kernel.
        for _ in range(room + 2):
            mark = server.mark()
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if server.stdout.wait_for(r"new client", 2.0, mark) is None:
                queued = s
                break
            idle.append(s)
        assert queued is not None, server.output()
        server.wait_for_line(r"\[DEBUG\] \S+ accept error: .*(?i:too many open files)")
        assert server.alive()

        # The queued client carries a valid request; freeing one descriptor
        # lets the listener accept it, and its connect finds none left.
        cipher = oc.StreamCipher("aes-256-cfb", PASSWORD)
        iv, enc = cipher.encryptor()
        queued.sendall(iv + enc.encrypt(oc.header_ipv4("127.0.0.1", echo.port) + b"lost"))
        idle.pop().close()
        server.wait_for_line(r"error getting request .* EOF$")
        server.wait_for_line(r"^\S+ \S+ dial error: .*(?i:too many open files)", timeout=10)
        queued.settimeout(5)
        try:  # closed: an end of stream, or a reset for the unread bytes
            assert queued.recv(100) == b""
        except ConnectionResetError:
            pass

        # Once descriptors are free again the same listener serves as before.
        for s in idle:
            s.close()
        idle = []
        # The server frees their descriptors when it reads their ends; a
        # client sent before then could find none left for its dial.
        harness.wait_until(lambda: harness.descriptors(server.pid) <= base, 10,
                           "the idle clients' descriptors freed")
        with oc.Client(port, "aes-256-cfb", PASSWORD, timeout=5) as c:
            c.send(oc.header_ipv4("127.0.0.1", echo.port) + b"back again")
            assert c.recv_exact(10) == b"back again"
        # And every descriptor the exhaustion cost is given back.
        assert harness.settled_descriptors(server.pid) == base
        assert server.alive()
        assert not re.search(r"error listening", server.stdout.text())
    finally:
        for s in idle + ([queued] if queued else []):
            s.close()
        if server:
            server.stop()
        echo.stop()
