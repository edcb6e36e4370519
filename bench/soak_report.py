"""The soak's summary table and the checks that decide its exit status."""
from soak_tally import FIELDS

# Rows of ports that never change: every operation must verify.
STABLE = ("streams", "churn", "datagrams")
# Rows where the server must close what it cannot serve.
GARBAGE = ("garbage streams", "wrong-key streams", "garbage datagrams")
# Ports that were re-keyed, added or removed: a clean end is allowed, a
# wrong byte never; datagram loss there is reported, not failed.
CHANGED = ("changed streams", "changed datagrams")
CONTROL = ("reloads", "manager")
# Hostile loads (soak_hostile): every probe among them must pass.
HOSTILE = ("name bursts", "header floods", "subscriber floods", "exporter scrapes")
ORDER = STABLE + GARBAGE + CHANGED + CONTROL + HOSTILE


def table(rows, resources, elapsed):
    head = ("load kind", "ops", "bytes verified", "errors", "clean ends", "corrupted", "lost")
    lines = [f"soak: {elapsed / 60:.1f} min of load",
             f"{head[0]:<19}" + "".join(f"{h:>16}" for h in head[1:])]
    for name in ORDER:
        n = rows[name]["n"]
        lines.append(f"{name:<19}" + "".join(f"{n[f]:>16,}" for f in FIELDS))
    slowest = [f"{name} {rows[name]['slowest']:,} ms" for name in HOSTILE if "slowest" in rows[name]]
    lines += ["(ops: connections or datagrams sent; lost: bytes on stream rows, datagrams on datagram rows;",
              " name bursts: burst datagrams, bytes of the localhost probes; subscriber floods: pings;",
              " exporter scrapes: scrapes with idle connections held)",
              "slowest probe: " + (", ".join(slowest) or "none ran"),
              f"methods: stable ports {', '.join(resources['methods'])}; changed ports "
              f"{len(resources['rotated'])} of the table's methods"]
    fds, rss = resources["fds"], resources["rss"]
    lines += ["",
              f"{'server':<19}{'start':>16}{'peak':>16}{'end':>16}{'margin':>16}",
              f"{'descriptors':<19}{fds[0]:>16}{fds[1]:>16}{fds[2]:>16}{'±' + str(resources['fd_margin']):>16}",
              f"{'RSS (KiB)':<19}{rss[0]:>16,}{rss[1]:>16,}{rss[2]:>16,}"
              f"{'+' + format(resources['rss_margin'], ','):>16}",
              f"reloads {rows['reloads']['n']['ops']}, manager commands {rows['manager']['n']['ops']}, "
              f"pid {resources['pid']}"]
    return "\n".join(lines)


def checks(rows, resources, process):
    """[(passed, text)] for every check."""
    out = []

    def check(ok, text):
        out.append((bool(ok), text))

    for name in STABLE:
        n = rows[name]["n"]
        check(n["ops"] > 0 and n["bytes"] > 0, f"{name}: load ran ({n['ops']} ops)")
        check(n["errors"] == 0 and n["corrupted"] == 0 and n["lost"] == 0,
              f"{name}: nothing failed, corrupted or lost")
    for name in GARBAGE:
        n = rows[name]["n"]
        check(n["ops"] > 0 and n["errors"] == 0, f"{name}: {n['ops']} sent, {n['errors']} held open")
    for name in CHANGED:
        n = rows[name]["n"]
        check(n["ops"] > 0 and n["bytes"] > 0, f"{name}: load ran and verified bytes")
        check(n["corrupted"] == 0 and n["errors"] == 0,
              f"{name}: every one verified or ended cleanly ({n['clean']} clean ends, {n['lost']} lost)")
    for name in CONTROL:
        n = rows[name]["n"]
        check(n["ops"] > 0 and n["errors"] == 0, f"{name}: {n['ops']} done, {n['errors']} failed")
    for name in HOSTILE:
        n = rows[name]["n"]
        if name == "exporter scrapes" and not resources.get("exporter"):
            continue
        if name == "name bursts" and not resources.get("silent_dns"):
            continue
        check(n["ops"] > 0 and n["errors"] == 0, f"{name}: {n['ops']} sent, {n['errors']} failed")
    fds, rss = resources["fds"], resources["rss"]
    check(abs(fds[2] - fds[0]) <= resources["fd_margin"],
          f"descriptors back to start: {fds[0]} -> {fds[2]} (±{resources['fd_margin']})")
    check(rss[2] <= rss[0] + resources["rss_margin"],
          f"RSS back to start: {rss[0]} -> {rss[2]} KiB (+{resources['rss_margin']})")
    check(process["same"], f"same process throughout: {process['identity']}")
    check(process["alive"], "alive at the end")
    check(not process["faults"], f"no fault output ({len(process['faults'])} lines)")
    check(not process["stderr"], f"nothing on standard error ({len(process['stderr'])} lines)")
    return out


def samples(rows):
    """The first error texts of every row that has any."""
    return [f"  {name}: {text}" for name in ORDER for text in rows[name]["samples"]]
