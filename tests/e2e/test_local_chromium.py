"""A headless Chromium loads a local page (several images and a script)
through ostrel-local and ostrel-server: the DOM shows what the script wrote,
and every request of the page reached the HTTP server through the relay."""

import os
import shutil
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

import pytest

from local_chain import FileServer, chain, need  # noqa: F401

IMAGES = 4


def _png(rgb):
    """A valid 8x8 PNG of one colour."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + bytes(rgb) * 8 for _ in range(8))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_chromium_loads_a_page_through_the_chain(chain, tmp_path):
    chromium = need("chromium")
    site = tmp_path / "site"
    site.mkdir()
    for i in range(IMAGES):
        (site / f"img{i}.png").write_bytes(_png((40 * i, 200, 255 - 40 * i)))
    (site / "app.js").write_text(
        "window.addEventListener('load', () => {\n"
        "  const ok = [...document.images].filter(i => i.complete && i.naturalWidth === 8).length;\n"
        "  document.getElementById('out').textContent = 'script ran, images ' + ok + ' of ' +"
        " document.images.length;\n"
        "});\n")
    imgs = "".join(f'<img src="img{i}.png">' for i in range(IMAGES))
    (site / "index.html").write_text(
        f'<!doctype html><html><body>{imgs}<p id="out">not run</p><script src="app.js"></script></body></html>')
    web = FileServer(site)
    c = chain(local_args=["-d"])
    profile = tempfile.mkdtemp(prefix="ostrel-chromium-")
    try:
        args = [chromium, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                f"--proxy-server=socks5://127.0.0.1:{c.port}", "--proxy-bypass-list=<-loopback>",
                "--virtual-time-budget=10000", "--dump-dom", f"http://127.0.0.1:{web.port}/index.html"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
        web.stop()
    assert f"script ran, images {IMAGES} of {IMAGES}" in r.stdout, f"{r.stdout}\n{r.stderr[-3000:]}"
    paths = web.paths()
    for p in ["/index.html", "/app.js", *[f"/img{i}.png" for i in range(IMAGES)]]:
        assert p in paths, paths
    # Each of them came through the relay: the client took every connection
    # to the page's server as a SOCKS5 request, and the server relayed it.
    connects = [l for l in c.local.lines() if f"-> 127.0.0.1:{web.port}" in l and "socks5 connect" in l]
    assert connects, c.local.output()
    assert len(connects) >= len({peer for peer, _ in web.requests}), (connects, web.requests)
    assert c.server.alive()
