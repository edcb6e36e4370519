#!/usr/bin/env bash
# The install rules and the Debian package, from a built tree: the package
# holds the binary, man page, example configuration and units, depends on
# the libraries the binary links to, and its binary runs; the units pass
# systemd-analyze verify without a warning; cmake --install honours the
# prefix and DESTDIR; lintian finds no error or warning in the package and
# hardening-check passes both binaries. Run by ctest; exit 77 (skipped) when
# a tool is missing.
# Usage: package_test.sh BUILD_DIR [SANITIZER]; with a sanitizer (a build
# whose binaries are not those shipped) lintian and hardening-check are left
# out.
set -euo pipefail
build="$(cd "$1" && pwd)"
sanitizer="${2:-}"
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze man lintian hardening-check readelf objdump; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (scripts/install-deps)"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, built into a folder of its own (a few seconds).
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/deb/ostrel-server_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no package in $work/deb"
deb="${debs[0]}"

listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for f in ./usr/bin/ostrel-server \
         ./usr/bin/ostrel-ctl \
         ./usr/bin/ostrel-local \
         ./usr/share/man/man1/ostrel-local.1.gz \
         ./usr/lib/systemd/system/ostrel-local@.service \
         ./usr/share/man/man1/ostrel-server.1.gz \
         ./usr/share/man/man1/ostrel-ctl.1.gz \
         ./usr/share/doc/ostrel-server/examples/config.example.json \
         ./usr/share/doc/ostrel-server/copyright \
         ./usr/share/doc/ostrel-server/changelog.Debian.gz \
         ./usr/lib/systemd/system/ostrel-server.service \
         ./usr/lib/systemd/system/ostrel-server@.service \
         ./usr/lib/systemd/system/ostrel-ctl-export.service \
         ./usr/lib/systemd/system/ostrel-ctl-apply.service \
         ./usr/share/doc/ostrel-server/examples/ctl-apply.env \
         ./usr/share/doc/ostrel-server/examples/ctl-export.env \
         ./usr/share/ostrel-server/prometheus/ostrel-rules.yml \
         ./usr/share/bash-completion/completions/ostrel-server \
         ./usr/share/bash-completion/completions/ostrel-ctl \
         ./usr/share/bash-completion/completions/ostrel-local \
         ./usr/lib/sysusers.d/ostrel-server.conf; do
  grep -qxF "$f" <<<"$listing" || fail "the package lacks $f"
done
# Nothing outside /usr: the configuration in /etc is the operator's.
stray="$(grep -v -e '^\./$' -e '^\./usr/' <<<"$listing" || true)"
[ -z "$stray" ] || fail "the package installs outside /usr: $stray"

[ "$(dpkg-deb -f "$deb" Package)" = ostrel-server ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libssl libsodium libfmt libstdc++ libsystemd; do
  grep -Eq "(^|, )${lib//+/\\+}[0-9]" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Nothing the units do not run: a reload is the package's own ostrel-ctl.
! grep -Eq "(^|, )procps(,|$)" <<<"$depends" || fail "Depends names procps, which no unit runs: $depends"

dpkg-deb -x "$deb" "$work/root"
for unit in ostrel-server.service ostrel-server@.service; do
  grep -qx 'ExecReload=/usr/bin/ostrel-ctl reload $MAINPID' "$work/root/usr/lib/systemd/system/$unit" ||
    fail "$unit: the reload does not wait for its outcome"
done
# One version, VERSION's: the package's (with its Debian revision) and the
# file name, both binaries' version lines and, below, the man pages.
source="$(cd "$(dirname "$0")/../.." && pwd)"
version="$(sed -n 's/^version=//p' "$source/VERSION")"
revision="$(sed -n 's/^revision=//p' "$source/VERSION")"
[ -n "$version" ] && [ -n "$revision" ] || fail "no version=/revision= in $source/VERSION"
debversion="$(dpkg-deb -f "$deb" Version)"
[ "$debversion" = "$version-$revision" ] || fail "package version $debversion, VERSION says $version-$revision"
[ "$(basename "$deb")" = "ostrel-server_${version}-${revision}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
  fail "package file name $(basename "$deb")"
out="$("$work/root/usr/bin/ostrel-server" -version)"
[ "$out" = "ostrel version $version" ] || fail "the packaged server printed '$out', VERSION says $version"
out="$("$work/root/usr/bin/ostrel-ctl" --version)"
[ "$out" = "ostrel-ctl version $version" ] || fail "the packaged ostrel-ctl printed '$out', VERSION says $version"
out="$("$work/root/usr/bin/ostrel-local" -version)"
[ "$out" = "ostrel-local version $version" ] || fail "the packaged ostrel-local printed '$out', VERSION says $version"
# A changed VERSION configures the build again (Ninja's regeneration rule
# lists it), so no binary or page is left with the old one.
if [ -f "$build/build.ninja" ] && command -v ninja >/dev/null; then
  regen="$(ninja -C "$build" -t query build.ninja)"
  grep -qxF "    | $source/VERSION" <<<"$regen" ||
    fail "VERSION is not a configure dependency of $build"
fi
# One maintainer, from OSTREL_PACKAGE_MAINTAINER, in the control file, the
# changelog and the copyright file; a real address, not root@localhost.
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
grep -Eq '^[^<@]+ <[^@<>]+@[^@<>]+\.[^@<>]+>$' <<<"$maintainer" && ! grep -Eq 'root@|@localhost' <<<"$maintainer" ||
  fail "maintainer '$maintainer'"
zcat "$work/root/usr/share/doc/ostrel-server/changelog.Debian.gz" | grep -qF -- " -- $maintainer  " ||
  fail "the changelog is not signed by $maintainer"
zcat "$work/root/usr/share/doc/ostrel-server/changelog.Debian.gz" | head -1 | grep -qF "ostrel-server ($debversion)" ||
  fail "the changelog's first entry is not $debversion"
grep -qxF "Upstream-Contact: $maintainer" "$work/root/usr/share/doc/ostrel-server/copyright" ||
  fail "the copyright file does not name $maintainer"
# Debian's own checks of the package and of its binaries.
if [ -n "$sanitizer" ] && [ "$sanitizer" != OFF ]; then
  checked="(lintian and hardening-check left out: $sanitizer sanitizer build)"
else
  checked="lintian, hardening-check"
  lint="$(lintian --fail-on error,warning "$deb" 2>&1)" || fail "lintian: $lint"
  # Control-flow protection: the linker marks a program IBT and SHSTK only
  # when every object in it is, the C library's start files included. Where
  # they are, hardening-check checks the mark; where they are not (Debian
  # 12's glibc is built without CET), it cannot be had, and what is ours is
  # checked instead: main, compiled with -fcf-protection=full, begins with
  # its ENDBR64 landing pad.
  cf=()
  if ! readelf -n "$(c++ -print-file-name=crti.o)" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
    cf=(--nocfprotection)
    for bin in ostrel-server ostrel-ctl ostrel-local; do
      objdump -d --no-show-raw-insn --disassemble=main "$build/bin/$bin" | grep -A1 '<main>:' | grep -q endbr64 ||
        fail "$bin: main has no ENDBR64: not built with -fcf-protection"
    done
  fi
  for bin in ostrel-server ostrel-ctl ostrel-local; do
    check="$(hardening-check "${cf[@]}" "$work/root/usr/bin/$bin" 2>&1)" || fail "hardening-check $bin: $check"
  done
fi
for unit in "$work"/root/usr/lib/systemd/system/ostrel-server*.service; do
  grep -q '^ExecStart=/usr/bin/ostrel-server ' "$unit" || fail "$unit: ExecStart is not /usr/bin/ostrel-server"
done
grep -q '^ExecStart=/usr/bin/ostrel-ctl ' "$work/root/usr/lib/systemd/system/ostrel-ctl-export.service" ||
  fail "ostrel-ctl-export.service: ExecStart is not /usr/bin/ostrel-ctl"
grep -q '^ExecStart=/usr/bin/ostrel-local ' "$work/root/usr/lib/systemd/system/ostrel-local@.service" ||
  fail "ostrel-local@.service: ExecStart is not /usr/bin/ostrel-local"
for name in ostrel-server ostrel-ctl ostrel-local; do
  gz="$work/root/usr/share/man/man1/$name.1.gz"
  warnings="$(man --warnings -l "$gz" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man page $name: $warnings"
  # The page names the version it describes: bumped with the program.
  grep -q "^\.TH ${name^^} 1 .* \"ostrel $version\"" <<<"$(zcat "$gz")" ||
    fail "the man page $name is not for version $version"
  ! zgrep -q '@[A-Z_]*@' "$gz" || fail "the man page $name has a placeholder left: $(zgrep '@[A-Z_]*@' "$gz")"
done
# Bash completion: each script defines its program's completion, and offers
# the options and commands that program has.
completion="$work/root/usr/share/bash-completion/completions"
complete_words() {  # FILE WORD...: the candidates for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           fn="$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p")"; "$fn"; printf "%s\n" "${COMPREPLY[@]}"' \
    sh "$@"
}
[ "$(complete_words "$completion/ostrel-server" ostrel-server -m chacha20-)" = chacha20-ietf ] ||
  fail "bash completion of ostrel-server -m"
[ "$(complete_words "$completion/ostrel-server" ostrel-server -manager-)" = -manager-address ] ||
  fail "bash completion of ostrel-server's options"
[ "$(complete_words "$completion/ostrel-ctl" ostrel-ctl -a 127.0.0.1:6001 st)" = stats ] ||
  fail "bash completion of ostrel-ctl's commands"
[ "$(complete_words "$completion/ostrel-ctl" ostrel-ctl export --li)" = --listen ] ||
  fail "bash completion of ostrel-ctl export"
[ "$(complete_words "$completion/ostrel-local" ostrel-local -m rc4-md5-)" = rc4-md5-6 ] ||
  fail "bash completion of ostrel-local -m"
[ "$(complete_words "$completion/ostrel-local" ostrel-local -au)" = -auth ] ||
  fail "bash completion of ostrel-local's options"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "maintainer script $script"
done
# Every unit the package ships is moved onto the new binaries on upgrade
# (postinst: the servers upgraded in place with SIGUSR2, the others
# restarted), stopped on removal (prerm) and disabled and purged (postrm);
# the template by its instances' pattern.
grep -q 'kill -s USR2 "$pid"' "$work/control/postinst" ||
  fail "postinst does not upgrade the servers in place"
for unit in "$work"/root/usr/lib/systemd/system/*.service; do
  name="$(basename "$unit")"
  case "$name" in *@.service) name="${name%@.service}@\*.service" ;; esac
  case "$name" in
    ostrel-server*) grep -A1 "list-units" "$work/control/postinst" | grep -q "'$name'" ||
      fail "postinst does not upgrade $name in place" ;;
    *) grep -A1 "try-restart" "$work/control/postinst" | grep -q "$name" ||
      fail "postinst does not restart $name on upgrade" ;;
  esac
  grep -q "stop .*$name" "$work/control/prerm" || fail "prerm does not stop $name"
  grep -q "$name" "$work/control/postrm" || fail "postrm does not disable $name"
done
# Depends: the libraries the binaries link to (above), and the package of
# each program the units run that the package itself does not hold.
for prog in $(sed -n 's/^Exec[A-Za-z]*=[-@+!:]*\(\/[^ ]*\).*/\1/p' "$work"/root/usr/lib/systemd/system/*.service | sort -u); do
  [ -e "$work/root$prog" ] && continue
  owner="$(dpkg -S "$prog" 2>/dev/null | cut -d: -f1 | head -1)"
  [ -n "$owner" ] || fail "no package on this system holds $prog, which a unit runs"
  grep -Eq "(^|, )$owner( |,|$)" <<<"$depends" || fail "a unit runs $prog of $owner, which Depends lacks: $depends"
done

# The maintainer scripts, run by dpkg in a throw-away copy of this system
# (an overlay of / in a private mount namespace; every change lands in
# $work): installing makes the group and the folder, a purge removes both
# the files and the folder. Needs root and overlay mounts; else left out.
install_in_copy() {
  local root="$work/copy/merged"
  mkdir -p "$work/copy/upper" "$work/copy/work" "$root"
  cp "$deb" "$work/copy/upper/ostrel-server.deb"
  unshare --mount sh -euc '
    mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/merged"
    [ -f "$1/merged/ostrel-server.deb" ]   # the copy, not this system
    mount -t proc proc "$1/merged/proc"
    exec chroot "$1/merged" sh -euc "
      dpkg --no-triggers -i /ostrel-server.deb >/dev/null
      getent group ostrel-config >/dev/null || { echo no group ostrel-config; exit 1; }
      [ \"\$(stat -c %U:%G:%a /etc/ostrel-server)\" = root:ostrel-config:750 ] ||
        { echo /etc/ostrel-server: \$(stat -c %U:%G:%a /etc/ostrel-server); exit 1; }
      [ \"\$(ostrel-server -version)\" = \"ostrel version $2\" ]
      dpkg --no-triggers --purge ostrel-server >/dev/null
      [ ! -e /usr/bin/ostrel-server ] && [ ! -e /etc/ostrel-server ] ||
        { echo the purge left files; exit 1; }
    "' sh "$work/copy" "$version"
}
if [ "$(id -u)" -eq 0 ] && unshare --mount sh -c \
     "mkdir -p '$work/probe/u' '$work/probe/w' '$work/probe/m' &&
      mount -t overlay overlay -o 'lowerdir=/,upperdir=$work/probe/u,workdir=$work/probe/w' '$work/probe/m'" 2>/dev/null; then
  install_in_copy >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "installing or purging the package"; }
  installed=", installed and purged"
else
  installed=" (install left out: needs root and overlay mounts)"
fi

# An install under a prefix of its own: the units' ExecStart names the
# binary there, so systemd-analyze verify finds it (and the man page).
cmake --install "$build" --prefix "$work/prefix" >/dev/null
units=("$work/prefix/lib/systemd/system/ostrel-server.service"
       "$work/prefix/lib/systemd/system/ostrel-server@.service"
       "$work/prefix/lib/systemd/system/ostrel-ctl-export.service"
       "$work/prefix/lib/systemd/system/ostrel-local@.service")
grep -qxF "ExecStart=$work/prefix/bin/ostrel-server -c /etc/ostrel-server/config.json" "${units[0]}" ||
  fail "ExecStart does not follow the prefix"
report="$(cd "$work" && MANPATH="$work/prefix/share/man" systemd-analyze verify "${units[@]}" 2>&1)" ||
  fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify warns: $report"
grep -qxF "ExecStart=$work/prefix/bin/ostrel-ctl \$OSTREL_CTL_MANAGERS export --listen \${OSTREL_CTL_LISTEN}" "${units[2]}" ||
  fail "the exporter's ExecStart does not follow the prefix"

# DESTDIR stages the same install elsewhere, paths unchanged.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/ostrel >/dev/null
[ -x "$work/stage/opt/ostrel/bin/ostrel-server" ] || fail "DESTDIR install lacks the binary"
grep -q '^ExecStart=/opt/ostrel/bin/ostrel-server ' "$work/stage/opt/ostrel/lib/systemd/system/ostrel-server.service" ||
  fail "DESTDIR leaked into ExecStart"

echo "package $(basename "$deb"): contents, Depends ($depends), -version, man page, units, $checked verified$installed"
