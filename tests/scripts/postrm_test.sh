#!/usr/bin/env bash
# debian/veltrano.postrm's clean-up of the talkback session registry, run on
# a scratch folder in place of /dev/shm: purge removes the registries no
# program holds (their users hold a shared lock on the first byte), keeps
# one a program holds, and touches nothing else; other actions remove
# nothing.
#
#   postrm_test.sh DEBIAN_DIR
set -uo pipefail
work=$(mktemp -d)
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

sed "s|/dev/shm/|$work/shm/|g" "$1/veltrano.postrm" >"$work/postrm"
grep -q "$work/shm/kf_tb_session_memory_v0-" "$work/postrm" || fail "the postrm names no registry in /dev/shm"
fresh() {
  rm -rf "$work/shm"
  mkdir -p "$work/shm"
  for f in kf_tb_session_memory_v0-1000 kf_tb_session_memory_v0-1001 other; do : >"$work/shm/$f"; done
}
left() { (cd "$work/shm" && ls | paste -sd ' '); }

# A running program's shared lock on kf_tb_session_memory_v0-1000. The
# stand-in replaces the coprocess shell, so killing HOLD_PID and waiting for
# it ends the lock holder itself, not a shell whose child would let go of
# the lock only some time later.
fresh
coproc HOLD { exec /usr/bin/python3 -c '
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, 37, struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, os.SEEK_SET, 0, 1, 0))  # F_OFD_SETLK
print("held", flush=True)
sys.stdin.read()' "$work/shm/kf_tb_session_memory_v0-1000"; }
holder=$HOLD_PID
read -r said <&"${HOLD[0]}"
[ "$said" = held ] || fail "the stand-in program did not take its lock"

while read -r action want; do
  sh -e "$work/postrm" "$action" || fail "$action: exit status $?"
  [ "$(left)" = "$want" ] || fail "$action: left \"$(left)\", not \"$want\""
done <<'CASES'
remove kf_tb_session_memory_v0-1000 kf_tb_session_memory_v0-1001 other
purge kf_tb_session_memory_v0-1000 other
CASES

# Once no program holds it, purge removes it too.
kill "$holder"
wait "$holder" 2>/dev/null
holder=""
sh -e "$work/postrm" purge || fail "purge without a holder: exit status $?"
[ "$(left)" = other ] || fail "purge without a holder: left \"$(left)\""

[ "$failures" = 0 ] && echo "postrm: all cases pass"
exit $((failures > 0))
