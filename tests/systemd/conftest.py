"""A Debian 12 container booted with systemd-nspawn, for the tests of the
package under a real systemd. scripts/systemd-test makes the root and runs
this suite in a mount namespace of its own (the overlay mounted here goes
away with it)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BOOT_TIMEOUT = 90


class Container:
    """The booted container: run() runs a command in it (its files, its
    systemd), in_netns() a command of this machine's in its network
    namespace (for test clients and targets, which then reach only its
    loopback)."""

    def __init__(self, root, deb, next_deb=None):
        self.work = Path(tempfile.mkdtemp(prefix="ostrel-systemd-"))
        for d in ("upper", "work", "merged"):
            (self.work / d).mkdir()
        self.merged = self.work / "merged"
        # Every run starts from the cached root as it was made.
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={root},upperdir={self.work}/upper,workdir={self.work}/work",
                        str(self.merged)], check=True)
        shutil.copy(deb, self.merged / "ostrel-server.deb")
        if next_deb:  # the same tree built with the next version, for the upgrade
            shutil.copy(next_deb, self.merged / "ostrel-server-next.deb")
        self.log = open(self.work / "nspawn.log", "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", str(self.merged), "-b", "--private-network",
             "--register=no", "--keep-unit", "--console=passive", "--machine=ostrel-test"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = self._find_leader()
        # Until the container's systemd listens, systemctl cannot reach it.
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=BOOT_TIMEOUT)
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                break
            if time.monotonic() > deadline or self.nspawn.poll() is not None:
                raise RuntimeError(f"container did not boot: {state} {r.stderr}\n{self.boot_log()}")
            time.sleep(0.2)

    def _find_leader(self):
        """The container's PID 1 (systemd), a child of systemd-nspawn."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError(f"systemd-nspawn ended: {self.nspawn.returncode}\n{self.boot_log()}")
            for entry in Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                try:
                    stat = (entry / "stat").read_text()
                except OSError:
                    continue
                # pid (comm) state ppid ...
                comm = stat[stat.index("(") + 1:stat.rindex(")")]
                ppid = int(stat[stat.rindex(")") + 2:].split()[1])
                if ppid == self.nspawn.pid and comm == "systemd":
                    return int(entry.name)
            time.sleep(0.05)
        raise RuntimeError(f"no systemd in the container\n{self.boot_log()}")

    def boot_log(self):
        self.log.flush()
        return (self.work / "nspawn.log").read_text(errors="replace")

    def run(self, argv, check=True, timeout=60, input=None):
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "--", *argv], input=input,
                           capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: status {r.returncode}\n{r.stdout}{r.stderr}")
        return r

    def in_netns(self, argv, timeout=60, env=None):
        return subprocess.run(["nsenter", "-t", str(self.leader), "-n", "--", *argv],
                              capture_output=True, text=True, timeout=timeout, env=env)

    def write(self, path, text, mode="0640", owner="root:ostrel-config"):
        self.run(["sh", "-c", f'cat > "$1" && chown {owner} "$1" && chmod {mode} "$1"', "sh", path],
                 input=text)

    def show(self, unit, *props):
        out = self.run(["systemctl", "show", unit, "--no-pager",
                        *(f"--property={p}" for p in props)]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def close(self):
        if self.nspawn.poll() is None:
            self.run(["systemctl", "poweroff"], check=False, timeout=10)
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(10)
        self.log.close()
        subprocess.run(["umount", "-l", str(self.merged)], check=False)
        shutil.rmtree(self.work, ignore_errors=True)


@pytest.fixture(scope="session")
def container():
    root, deb = os.environ.get("OSTREL_SYSTEMD_ROOT"), os.environ.get("OSTREL_DEB")
    if not root or not deb:
        pytest.fail("run through scripts/systemd-test (make systemd-test)")
    c = Container(root, deb, os.environ.get("OSTREL_NEXT_DEB"))
    try:
        c.run(["dpkg", "-i", "/ostrel-server.deb"])
        yield c
    finally:
        c.close()


@pytest.fixture(scope="session")
def relay(container):
    """relay(port, password, method) -> True when a client through that port
    of the container's server gets its bytes echoed."""
    env = {**os.environ, "PYTHONPATH": f"{REPO / 'tests' / 'e2e'}"}

    def probe(port, password, method="chacha20-ietf"):
        r = container.in_netns([sys.executable, str(REPO / "tests" / "systemd" / "relay_probe.py"),
                                str(port), method, password], env=env)
        return r.returncode == 0 and r.stdout.strip() == "relayed"
    return probe
