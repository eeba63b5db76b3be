#!/usr/bin/env bash
# Checks what a test program reports of a leak made inside a library it
# unloaded before the leak check (tests/support/unloaded_libraries.cpp).
# Usage: unloaded_libraries_check.sh <unloaded_library_leak> <library> named|placed
# - named: the library is a GL driver ("*_dri.so"), kept loaded: a
#   suppression by the library's name matches the leak, and the program ends
#   with 0.
# - placed: any other library, unloaded: the leak is reported, the report
#   lists the library with its address range, and the leak's unnamed frame
#   lies inside that range.
set -u
program=$1 library=$2 expect=$3
name=$(basename "$library")
suppressions=$(mktemp)
trap 'rm -f "$suppressions"' EXIT
echo "leak:$name" > "$suppressions"
out=$(LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$suppressions" "$program" "$library" 2>&1)
rc=$?
fail() { echo "$out"; echo "unloaded_libraries_check: $*"; exit 1; }
case "$expect" in
  named)
    [ "$rc" -eq 0 ] || fail "the program ended with $rc: the suppression by name did not match"
    grep -Eq "^ +1 +128 $name\$" <<<"$out" || fail "the suppression of $name was not used for the leak"
    ;;
  placed)
    [ "$rc" -ne 0 ] || fail "the program ended with 0: the leak was not reported"
    grep -q 'Direct leak of 128 byte(s) in 1 object(s)' <<<"$out" || fail "no report of the 128-byte leak"
    line=$(grep -E "^unloaded_libraries: .*/$name \[0x[0-9a-f]+, 0x[0-9a-f]+\)$" <<<"$out") ||
      fail "the unloaded $name is not listed"
    start=$(sed -E 's/.*\[(0x[0-9a-f]+), .*/\1/' <<<"$line")
    end=$(sed -E 's/.*, (0x[0-9a-f]+)\)$/\1/' <<<"$line")
    pcs=$(grep -E '^ +#[0-9]+ 0x[0-9a-f]+ +\(<unknown module>\)' <<<"$out" | sed -E 's/^ +#[0-9]+ (0x[0-9a-f]+).*/\1/')
    [ -n "$pcs" ] || fail "no unnamed frame in the report"
    for pc in $pcs; do
      (( pc >= start && pc < end )) || fail "the unnamed frame $pc lies outside [$start, $end)"
    done
    ;;
  *) fail "expected 'named' or 'placed', not '$expect'" ;;
esac
echo "unloaded_libraries_check: $expect as expected"
