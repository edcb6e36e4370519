"""Runs a program under the confinement a systemd service unit asks for,
without systemd as the service manager: the unit's SystemCallFilter (the
sets expanded by `systemd-analyze syscall-filter`, combined as systemd
combines them), SystemCallArchitectures=native, RestrictAddressFamilies,
MemoryDenyWriteExecute, its capabilities, NoNewPrivileges and LimitNOFILE,
and an unprivileged user standing in for DynamicUser with a supplementary
group standing in for SupplementaryGroups.

Stricter than systemd where it matters for a test: a system call outside the
filter kills the process (SIGSYS) whatever SystemCallErrorNumber says, so a
run that passes never touched a refused call, not even one whose failure it
would have survived. The mount-namespace settings (ProtectSystem, PrivateTmp,
...) are not reproduced.

As a module: command(...) builds the command line (prlimit, setpriv, then
this file as a program). As a program:
    unit_sandbox.py UNIT_FILE [--filter LINE]... -- PROGRAM ARGS...
loads the seccomp filters (the --filter lines replace the unit's
SystemCallFilter lines) and executes PROGRAM.
"""

import errno
import mmap
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys

KILL_SIGNAL = signal.SIGSYS  # what a seccomp kill looks like to the parent


def read_unit(path):
    """The [Service] section as {key: [values in order]}."""
    values, section = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                values.setdefault(key.strip(), []).append(value.strip())
    return values


def syscall_groups():
    """{"@group": [members]} from `systemd-analyze syscall-filter`."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                         capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif not line.strip():
            current = None
        elif current is not None and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def _expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    out = set()
    for name in names:
        if name.startswith("@"):
            if name not in groups:
                raise ValueError(f"unknown system call set {name}")
            if name not in seen:
                seen.add(name)
                out |= _expand(groups[name], groups, seen)
        else:
            out.add(name.split(":", 1)[0])
    return out


def allowed_syscalls(filter_lines, groups):
    """The allow-list that SystemCallFilter= lines give, combined the way
    systemd combines them: the first line sets the mode (an allow-list starts
    from @default), later lines add (plain) or take away (~)."""
    allowed = None
    for line in filter_lines:
        deny = line.startswith("~")
        names = _expand(line.lstrip("~").split(), groups)
        if allowed is None:
            if deny:
                raise ValueError("a deny-list filter is not an allow-list; not supported here")
            allowed = _expand(["@default"], groups)
        allowed = allowed - names if deny else allowed | names
    if allowed is None:
        raise ValueError("the unit has no SystemCallFilter")
    return allowed


def capability_names(unit, key):
    """CapabilityBoundingSet / AmbientCapabilities as setpriv names."""
    return [c.lower().removeprefix("cap_") for v in unit.get(key, []) for c in v.split()]


def command(unit_path, argv, uid, gid, groups, filter_lines=None, helper=None):
    """The command line that runs argv confined by the unit, as uid:gid with
    the supplementary groups; filter_lines replace the unit's
    SystemCallFilter. helper is this script's path as the user reaches it
    (default: where it is). The process keeps the first program's pid
    throughout (each step executes the next)."""
    unit = read_unit(unit_path)
    nofile = int(unit["LimitNOFILE"][-1])
    # Without CAP_SYS_RESOURCE the hard limit cannot rise: keep it then.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < nofile:
        nofile = hard
    caps = ",".join(["-all"] + ["+" + c for c in capability_names(unit, "AmbientCapabilities")])
    bounding = ",".join(["-all"] + ["+" + c for c in capability_names(unit, "CapabilityBoundingSet")])
    cmd = [shutil.which("prlimit"), f"--nofile={nofile}:{nofile}",
           shutil.which("setpriv"), f"--reuid={uid}", f"--regid={gid}",
           "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups",
           f"--inh-caps={caps}", f"--ambient-caps={caps}", f"--bounding-set={bounding}"]
    if unit.get("NoNewPrivileges", ["no"])[-1] != "yes":
        raise ValueError("the unit must set NoNewPrivileges=yes")
    cmd += ["--no-new-privs", sys.executable, helper or os.path.abspath(__file__), unit_path]
    for line in filter_lines or []:
        cmd += ["--filter", line]
    return cmd + ["--"] + [str(a) for a in argv]


def _family_filter(seccomp, families):
    """socket() for any other address family fails with EAFNOSUPPORT, as
    RestrictAddressFamilies makes it."""
    allowed = {getattr(socket, name) for name in families}
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    deny = seccomp.ERRNO(errno.EAFNOSUPPORT)
    for family in range(max(allowed) + 1):
        if family not in allowed:
            f.add_rule(deny, "socket", seccomp.Arg(0, seccomp.EQ, family))
    f.add_rule(deny, "socket", seccomp.Arg(0, seccomp.GT, max(allowed)))
    return f


def _no_write_execute_filter(seccomp):
    """MemoryDenyWriteExecute: no mapping both writable and executable, no
    mapping made executable later."""
    wx = mmap.PROT_WRITE | mmap.PROT_EXEC
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    f.add_rule(seccomp.KILL_PROCESS, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
    for call in ("mprotect", "pkey_mprotect"):
        f.add_rule(seccomp.KILL_PROCESS, call,
                   seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, mmap.PROT_EXEC))
    return f


def _syscall_filter(seccomp, allowed):
    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)  # native architecture only
    for name in sorted(allowed):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # a call this architecture does not have
    return f


def main(args):
    import seccomp
    sep = args.index("--")
    unit_path, opts, argv = args[0], args[1:sep], args[sep + 1:]
    unit = read_unit(unit_path)
    filter_lines = [opts[i + 1] for i in range(0, len(opts), 2) if opts[i] == "--filter"]
    if not filter_lines:
        filter_lines = unit["SystemCallFilter"]
    if unit.get("SystemCallArchitectures", [""])[-1] != "native":
        raise ValueError("the unit must set SystemCallArchitectures=native")
    filters = [_family_filter(seccomp, unit["RestrictAddressFamilies"][-1].split())]
    if unit.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        filters.append(_no_write_execute_filter(seccomp))
    filters.append(_syscall_filter(seccomp, allowed_syscalls(filter_lines, syscall_groups())))
    for f in filters:
        f.load()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main(sys.argv[1:])
