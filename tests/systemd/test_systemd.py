"""The package under systemd 252 in a booted Debian 12 container: the
service is ready only once it listens, relays, reloads (and refuses a
broken file without touching the running server), fails a start with a bad
or missing file without restarting in a loop, logs with priorities, feeds
its watchdog and stays well confined.

The tests share one container and run in the order written."""

import json
import os
import subprocess
import sys
import re
import time

import pytest

from conftest import REPO

CONFIG = "/etc/ostrel-server/config.json"
UNIT = "ostrel-server.service"


def config(table, **keys):
    return json.dumps({"port_password": {str(p): pw for p, pw in table.items()},
                       "method": "chacha20-ietf", **keys})


def journal(container, unit, *args):
    return container.run(["journalctl", "--no-pager", "-o", "cat", "-u", unit, *args]).stdout


def test_package_installs_units_and_group(container):
    assert container.run(["getent", "group", "ostrel-config"]).stdout.startswith("ostrel-config:")
    props = container.show(UNIT, "Type", "NotifyAccess", "Restart", "RestartPreventExitStatus",
                           "StartLimitBurst", "UnitFileState", "TimeoutStopUSec")
    assert props["Type"] == "notify"
    # The upgrade's new process takes over as the main one (MAINPID=).
    assert props["NotifyAccess"] == "all"
    # Above the stop's drain (-drain, 300 s by default).
    assert props["TimeoutStopUSec"] == "5min 30s"
    assert props["Restart"] == "on-abnormal"
    assert props["RestartPreventExitStatus"].split() == ["1", "2"]
    assert props["UnitFileState"] == "disabled"  # installing starts nothing


def test_start_is_ready_when_it_listens_and_relays(container, relay):
    container.write(CONFIG, config({8388: "first-secret"}))
    # Type=notify: start returns once the server said READY=1, and by then
    # the port listens.
    container.run(["systemctl", "start", UNIT])
    assert relay(8388, "first-secret")
    props = container.show(UNIT, "ActiveState", "SubState", "StatusText", "WatchdogUSec")
    assert (props["ActiveState"], props["SubState"]) == ("active", "running")
    assert props["StatusText"] == "1 port open"
    assert props["WatchdogUSec"] == "30s"
    # The -check before the start wrote its line, and the server its start.
    log = journal(container, UNIT)
    assert f"configuration {CONFIG} is valid: 1 ports, method chacha20-ietf" in log
    # The unit's LimitNOFILE=, as far as the container's own limit allows.
    assert re.search(r"ostrel-server \S+ starting, open file limit \d+", log), log


def test_reload_applies_a_changed_port_table(container, relay):
    pid = container.show(UNIT, "MainPID")["MainPID"]
    container.write(CONFIG, config({8388: "first-secret", 8389: "second-secret"}))
    container.run(["systemctl", "reload", UNIT])
    assert relay(8389, "second-secret")
    assert relay(8388, "first-secret")
    props = container.show(UNIT, "MainPID", "ActiveState", "StatusText")
    assert props == {"MainPID": pid, "ActiveState": "active", "StatusText": "2 ports open"}


def test_reload_of_a_broken_file_fails_and_changes_nothing(container, relay):
    pid = container.show(UNIT, "MainPID")["MainPID"]
    mark = len(journal(container, UNIT).splitlines())
    container.write(CONFIG, '{"port_password": {"8388": "x"}')
    r = container.run(["systemctl", "reload", UNIT], check=False)
    assert r.returncode != 0
    props = container.show(UNIT, "MainPID", "ActiveState", "StatusText")
    assert props == {"MainPID": pid, "ActiveState": "active", "StatusText": "2 ports open"}
    assert relay(8389, "second-secret")
    # The server was never sent the hang-up: the check stopped the reload.
    new = journal(container, UNIT).splitlines()[mark:]
    assert not any("updating password" in line for line in new), new
    assert any(line.startswith(f"error reading {CONFIG}: ") for line in new), new
    container.write(CONFIG, config({8388: "first-secret", 8389: "second-secret"}))


HOLD_PORT = """
import socket, sys
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
print("held", flush=True)
sys.stdin.read()
"""


def test_reload_with_a_port_that_cannot_be_bound_fails_and_opens_later(container, relay):
    pid = container.show(UNIT, "MainPID")["MainPID"]
    mark = len(journal(container, UNIT).splitlines())
    # Another program holds the new port (in the container's network namespace).
    holder = subprocess.Popen(["nsenter", "-t", str(container.leader), "-n", "--", sys.executable, "-c",
                               HOLD_PORT, "8391"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        container.write(CONFIG, config({8388: "first-secret", 8389: "second-secret", 8391: "third-secret"}))
        r = container.run(["systemctl", "reload", UNIT], check=False)
        print(f"\nsystemctl reload with port 8391 held: status {r.returncode}: {r.stderr.strip()}")
        assert r.returncode != 0, r.stdout + r.stderr
        props = container.show(UNIT, "MainPID", "ActiveState", "StatusText")
        assert props == {"MainPID": pid, "ActiveState": "active",
                         "StatusText": "2 ports open, port 8391 not open (retrying)"}, props
        new = journal(container, UNIT).splitlines()[mark:]
        assert any(line.startswith(f"ostrel-ctl: reload: process {pid} applied its configuration, but a port")
                   for line in new), new
        warnings = container.run(["journalctl", "--no-pager", "-o", "cat", "-p", "warning", "-u", UNIT]).stdout
        assert "reload failed for port 8391: not open, tried again every 5 s" in warnings
        assert relay(8388, "first-secret") and relay(8389, "second-secret")
    finally:
        holder.stdin.close()
        holder.wait(10)
    # Once the other program lets it go, the port opens at a retry.
    deadline = time.monotonic() + 20
    while not relay(8391, "third-secret"):
        assert time.monotonic() < deadline, container.show(UNIT, "StatusText")
        time.sleep(0.2)
    assert container.show(UNIT, "StatusText")["StatusText"].startswith("3 ports open")
    # A reload that opens every port succeeds again.
    container.write(CONFIG, config({8388: "first-secret", 8389: "second-secret"}))
    container.run(["systemctl", "reload", UNIT])
    assert container.show(UNIT, "StatusText")["StatusText"] == "2 ports open"


def test_errors_reach_the_journal_as_errors(container):
    errors = container.run(["journalctl", "--no-pager", "-o", "cat", "-p", "err", "-u", UNIT]).stdout
    assert f"error reading {CONFIG}: " in errors
    # Informational lines are not errors, and carry no time stamp of their own.
    assert "server listening port" not in errors
    info = container.run(["journalctl", "--no-pager", "-o", "json", "-u", UNIT,
                          "MESSAGE=server listening port 8388 ..."]).stdout.splitlines()
    assert info and all(json.loads(line)["PRIORITY"] == "6" for line in info), info


def test_stop_is_clean(container):
    container.run(["systemctl", "stop", UNIT])
    props = container.show(UNIT, "ActiveState", "Result", "ExecMainStatus", "ExecMainCode")
    assert props["ActiveState"] == "inactive"
    assert props["Result"] == "success"
    assert props["ExecMainStatus"] == "0"
    log = journal(container, UNIT)
    assert log.count("received SIGTERM, closing every port and stopping") == 1


@pytest.mark.parametrize("name, content, message", [
    ("example", None, "must specify both port and password"),
    ("typo", "", "open /etc/ostrel-server/typo.json: no such file or directory"),
])
def test_bad_configuration_fails_the_start_without_a_restart_loop(container, name, content, message):
    unit = f"ostrel-server@{name}.service"
    if content is None:  # the shipped example, its password still empty
        content = container.run(["cat", "/usr/share/doc/ostrel-server/examples/config.example.json"]).stdout
    if content:
        container.write(f"/etc/ostrel-server/{name}.json", content)
    r = container.run(["systemctl", "start", unit], check=False)
    assert r.returncode != 0
    # Two restart periods later: failed, not restarting.
    time.sleep(5)
    props = container.show(unit, "ActiveState", "SubState", "NRestarts", "Result")
    assert props["ActiveState"] == "failed", props
    assert int(props["NRestarts"]) == 0, props
    errors = container.run(["journalctl", "--no-pager", "-o", "cat", "-p", "err", "-u", unit]).stdout
    assert message in errors


def test_watchdog_is_fed_and_a_hung_server_is_restarted(container, relay):
    container.run(["mkdir", "-p", f"/run/systemd/system/{UNIT}.d"])
    container.write(f"/run/systemd/system/{UNIT}.d/watchdog.conf", "[Service]\nWatchdogSec=2s\n",
                    mode="0644", owner="root:root")
    container.run(["systemctl", "daemon-reload"])
    container.run(["systemctl", "start", UNIT])
    time.sleep(5)  # past two time-outs: the workers fed it
    props = container.show(UNIT, "ActiveState", "NRestarts", "MainPID", "WatchdogUSec")
    assert (props["ActiveState"], props["NRestarts"], props["WatchdogUSec"]) == ("active", "0", "2s"), props
    # A server whose loops stop turning is killed and started again.
    container.run(["kill", "-STOP", props["MainPID"]])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        now = container.show(UNIT, "NRestarts", "MainPID", "ActiveState")
        if now["NRestarts"] == "1" and now["ActiveState"] == "active" and now["MainPID"] != props["MainPID"]:
            break
        time.sleep(0.2)
    else:
        pytest.fail(f"not restarted after the watchdog time-out: {now}")
    assert "Watchdog timeout" in container.run(["journalctl", "--no-pager", "-o", "cat"]).stdout
    assert relay(8388, "first-secret")
    container.run(["rm", "-r", f"/run/systemd/system/{UNIT}.d"])
    container.run(["systemctl", "daemon-reload"])
    container.run(["systemctl", "stop", UNIT])


def test_confinement_exposure_is_at_most_2(container):
    out = container.run(["systemd-analyze", "security", "--no-pager", UNIT]).stdout
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    assert m, out
    print(f"systemd-analyze security {UNIT}: {m.group(1)}")
    assert float(m.group(1)) <= 2.0, out


# Every unit of the package through an upgrade, a removal and a reinstall.
# The servers run and the exporter with them, all enabled, before the upgrade.
EXPORTER = "ostrel-ctl-export.service"
INSTANCE = "ostrel-server@eu.service"
PACKAGE_UNITS = (UNIT, INSTANCE, EXPORTER)


def next_package(container):
    """The second package scripts/systemd-test built: the same tree with the
    next patch version in VERSION, so every binary, man page and the
    package's version change."""
    if container.run(["test", "-f", "/ostrel-server-next.deb"], check=False).returncode != 0:
        pytest.fail("no next package: run through scripts/systemd-test")
    return "/ostrel-server-next.deb"


def deb_version(container, deb):
    return container.run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()


def exe(container, unit):
    pid = container.show(unit, "MainPID")["MainPID"]
    return pid, container.run(["readlink", f"/proc/{pid}/exe"]).stdout.strip()


def exporter_answers(container):
    r = container.in_netns([sys.executable, "-c",
                            "import socket; socket.create_connection(('127.0.0.1', 9464), timeout=2).close()"])
    return r.returncode == 0


class StreamProbe:
    """stream_probe.py in the container's network namespace: streams through
    the given ports and a prober of new connections, until told to stop."""

    def __init__(self, container, *specs):
        env = {**os.environ, "PYTHONPATH": f"{REPO / 'tests' / 'e2e'}"}
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(container.leader), "-n", "--", sys.executable,
             str(REPO / "tests" / "systemd" / "stream_probe.py"), "chacha20-ietf", *specs],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", line + self.proc.stderr.read()

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def result(self):
        self.say("")
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return json.loads(out.strip().splitlines()[-1])


def drained_after(container, unit, pid):
    """The seconds the process took to drain, from its journal line."""
    log = container.run(["journalctl", "--no-pager", "-o", "cat", f"_PID={pid}"]).stdout
    m = re.search(r"drain: every stream and association ended after (\d+\.\d+) s", log)
    return float(m.group(1)) if m else None


def wait_gone(container, pid, timeout=30):
    deadline = time.monotonic() + timeout
    while container.run(["test", "-e", f"/proc/{pid}"], check=False).returncode == 0:
        assert time.monotonic() < deadline, f"process {pid} still there"
        time.sleep(0.1)


def test_upgrade_moves_every_running_unit_onto_the_new_binaries_without_loss(container, relay):
    container.write("/etc/ostrel-server/eu.json", config({8390: "eu-secret"}))
    container.run(["systemctl", "enable", "--now", UNIT, INSTANCE, EXPORTER])
    assert relay(8390, "eu-secret")
    deadline = time.monotonic() + 10
    while not exporter_answers(container):
        assert time.monotonic() < deadline, "the exporter does not listen on 9464"
        time.sleep(0.1)
    before = {unit: exe(container, unit) for unit in PACKAGE_UNITS}
    probe = StreamProbe(container, "8388:first-secret:4", "8390:eu-secret:4")
    started = time.monotonic()
    deb = next_package(container)
    version = deb_version(container, deb)
    assert version != deb_version(container, "/ostrel-server.deb")
    container.run(["dpkg", "-i", deb], timeout=120)
    upgraded_in = time.monotonic() - started
    upstream = version.rsplit("-", 1)[0]
    # Every binary is the next version's; the servers' new processes say so.
    assert container.run(["ostrel-server", "-version"]).stdout.split()[2] == upstream
    assert container.run(["ostrel-ctl", "--version"]).stdout.split()[2] == upstream
    for unit in PACKAGE_UNITS:
        pid, path = exe(container, unit)
        assert container.show(unit, "ActiveState")["ActiveState"] == "active", unit
        assert pid != before[unit][0], f"{unit} was not moved onto the new binary"
        assert path == before[unit][1] and not path.endswith("(deleted)"), (unit, path)
    got = probe.result()
    # The old servers drain once their streams have ended, and exit 0.
    drains = {}
    for unit in (UNIT, INSTANCE):
        old = before[unit][0]
        wait_gone(container, old)
        drains[unit] = drained_after(container, unit, old)
        log = container.run(["journalctl", "--no-pager", "-o", "cat", f"_PID={old}"]).stdout
        assert "upgrade: new process" in log and "every connection ended, exiting" in log, log
        # (Only the new process runs the next version.)
        assert f"ostrel-server {upstream} starting" in journal(container, unit)
        assert container.show(unit, "ActiveState", "NRestarts") == {"ActiveState": "active", "NRestarts": "0"}
    print(f"\npackage upgrade under systemd (dpkg -i took {upgraded_in:.2f} s):")
    print("| streams kept | streams broken | new connections served | refused | drain (s) |")
    print(f"| {got['streams_kept']} | {len(got['streams_broken'])} | {got['served']} | {got['refused']} | "
          f"{', '.join(f'{d:.2f}' if d is not None else '-' for d in drains.values())} |")
    assert got["streams_broken"] == [], got
    assert got["streams_kept"] == 8
    assert got["refused"] == 0, got
    assert got["served"] > 0
    assert got["idle_closed_after"] is None  # an upgrade closes no idle stream
    assert relay(8388, "first-secret")
    assert relay(8390, "eu-secret")
    # The new main process feeds the watchdog and is the one a stop reaches.
    assert container.show(UNIT, "WatchdogUSec")["WatchdogUSec"] == "30s"


def test_stop_drains_streams_and_closes_idle_ones(container):
    pid = container.show(UNIT, "MainPID")["MainPID"]
    probe = StreamProbe(container, "8388:first-secret:3")
    time.sleep(1.2)  # the probe's idle stream: nothing relayed for a second
    stop = subprocess.Popen(["nsenter", "-t", str(container.leader), "-a", "--", "systemctl", "stop", UNIT],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    probe.say("idle")
    # Busy streams keep the server draining.
    time.sleep(1)
    assert container.show(UNIT, "ActiveState")["ActiveState"] == "deactivating"
    got = probe.result()
    assert stop.wait(60) == 0, stop.stderr.read()
    props = container.show(UNIT, "ActiveState", "Result", "ExecMainStatus")
    assert props == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}
    drained = drained_after(container, UNIT, pid)
    print("\nSIGTERM under systemd (systemctl stop):")
    print("| streams kept | streams broken | idle stream closed after (s) | drain (s) |")
    print(f"| {got['streams_kept']} | {len(got['streams_broken'])} | {got['idle_closed_after']} | {drained} |")
    assert got["streams_broken"] == [] and got["streams_kept"] == 3, got
    assert got["idle_closed_after"] is not None and got["idle_closed_after"] < 1.0, got
    assert drained is not None and drained >= 1.0
    container.run(["systemctl", "start", UNIT])


def test_remove_stops_and_disables_every_unit(container):
    container.run(["dpkg", "-r", "ostrel-server"])
    for unit in PACKAGE_UNITS:
        props = container.show(unit, "ActiveState", "UnitFileState")
        assert props["ActiveState"] in ("inactive", "failed"), (unit, props)
        assert props["UnitFileState"] != "enabled", (unit, props)
    assert not exporter_answers(container)
    links = container.run(["sh", "-c", "ls /etc/systemd/system/*.wants/ | grep -E '^ostrel' || true"]).stdout
    assert links == "", links


def test_reinstall_enables_and_starts_nothing(container):
    container.run(["dpkg", "-i", "/ostrel-server.deb"])
    for unit in PACKAGE_UNITS:
        props = container.show(unit, "ActiveState", "UnitFileState")
        assert props == {"ActiveState": "inactive", "UnitFileState": "disabled"}, (unit, props)
    assert not exporter_answers(container)
