#!/usr/bin/env bash
# scripts/run.sh --local's choice of a real-time JACK server, from the user
# id and the rtprio limit it is given: real-time for root or a limit above
# 0, else --no-realtime with one line that says so.
#
#   run_realtime_test.sh SCRIPTS_DIR
set -uo pipefail
. "$1/run.sh"
set +e  # run.sh sets -e; this test counts its failures itself
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# uid, ulimit -r, expected option (- for none)
while read -r uid rtprio want; do
  [ "$want" = - ] && want=""
  err=$(jack_realtime_option "$uid" "$rtprio" 2>&1 >/dev/null)
  out=$(jack_realtime_option "$uid" "$rtprio" 2>/dev/null)
  [ "$out" = "$want" ] || fail "uid $uid, rtprio $rtprio: option \"$out\", not \"$want\""
  lines=$(printf '%s' "$err" | grep -c '')
  if [ -n "$want" ]; then
    [ "$lines" = 1 ] && [[ "$err" == *"without real-time"*"ulimit -r is $rtprio"* ]] ||
      fail "uid $uid, rtprio $rtprio: said \"$err\", not one line on the missing real-time"
  else
    [ -z "$err" ] || fail "uid $uid, rtprio $rtprio: said \"$err\" where real-time is allowed"
  fi
done <<'CASES'
0 0 -
0 unlimited -
1000 95 -
1000 1 -
1000 unlimited -
1000 0 --no-realtime
1000 - --no-realtime
1000 junk --no-realtime
CASES

[ "$failures" = 0 ] && echo "run.sh real-time choice: all cases pass"
exit $((failures > 0))
