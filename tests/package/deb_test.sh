#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack, unpacks it into a
# scratch root and checks that the binary, the unit, the completions and the
# man page are where the system looks for them. Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# gzip keeps packing a sanitizer build quick; the real package uses the default.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/halvern_*.deb)
root=$scratch/root
dpkg -x "$deb" "$root"

[[ -x $root$prefix/bin/halvern ]] || fail "binary not in $prefix/bin"
unit=$root$prefix/lib/systemd/system/halvern@.service
[[ -f $unit ]] || fail "unit not in $prefix/lib/systemd/system"
grep -qx "ExecStart=$prefix/bin/halvern serve --config .*/%i/halvern.yaml" "$unit" || fail "unit ExecStart: $(grep ExecStart "$unit")"
grep -qx "User=halvern" "$unit" || fail "unit runs as root"
grep -qx "Type=notify" "$unit" || fail "unit does not wait for readiness: $(grep Type= "$unit")"
# The watchdog a little above the channel's silence bound (45 s).
grep -qx "WatchdogSec=60s" "$unit" || fail "unit watchdog: $(grep Watchdog "$unit")"
[[ -f $root$prefix/lib/sysusers.d/halvern.conf ]] || fail "sysusers.d entry missing"
completion=$root$prefix/share/bash-completion/completions/halvern
[[ -f $completion ]] || fail "bash completion missing"
[[ -f $root$prefix/share/zsh/vendor-completions/_halvern ]] || fail "zsh completion missing"
[[ -f $root$prefix/share/man/man1/halvern.1.gz ]] || fail "man page missing"
zcat "$root$prefix/share/man/man1/halvern.1.gz" | grep -q '^\.TH HALVERN 1' || fail "man page header"

# The control data: the user-creating script and the library dependencies.
dpkg-deb -e "$deb" "$scratch/control"
[[ -x $scratch/control/postinst ]] || fail "postinst missing"
grep -q '^Depends:.*libc6' "$scratch/control/control" || fail "no library dependencies: $(cat "$scratch/control/control")"
# The QUIC stack is loaded at run time, so its packages are named by hand.
if ! ldd "$root$prefix/bin/halvern" | grep -q libngtcp2; then
  grep -q '^Depends:.*libngtcp2' "$scratch/control/control" || fail "no QUIC dependencies: $(cat "$scratch/control/control")"
fi

# The completion as bash runs it: commands, then a command's flags.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _halvern; echo "${COMPREPLY[*]}"' _ "$completion" "$@"
}
[[ $(complete_words halvern up) == update ]] || fail "completion of 'up': $(complete_words halvern up)"
[[ $(complete_words halvern http --sub) == --subdomain ]] || fail "completion of 'http --sub'"
[[ $(complete_words halvern status --j) == --json ]] || fail "completion of 'status --j'"
[[ -z $(complete_words halvern rm --j) ]] || fail "completion of 'rm --j': $(complete_words halvern rm --j)"
zcat "$root$prefix/share/man/man1/halvern.1.gz" | grep -q '^\.B \\-\\-json' || fail "man page lacks --json"
if command -v zsh >/dev/null; then zsh -n "$root$prefix/share/zsh/vendor-completions/_halvern" || fail "zsh syntax"; fi

if command -v systemd-analyze >/dev/null; then
  # The template as one instance, with its binary and user where the unit expects them.
  units=$scratch/units
  mkdir -p "$units"
  sed "s|$prefix/bin/halvern|$root$prefix/bin/halvern|" "$unit" >"$units/halvern@demo.service"
  if ! out=$(systemd-analyze verify --man=no "$units/halvern@demo.service" 2>&1); then
    echo "$out" >&2
    fail "systemd-analyze verify"
  fi
  [[ -z $out ]] || { echo "$out" >&2; fail "systemd-analyze verify warnings"; }
else
  echo "systemd-analyze not available: unit not verified"
fi
echo "ok: $(basename "$deb")"
