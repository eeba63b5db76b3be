#!/usr/bin/env bash
# Runs one test program (the arguments are its command line). When it ends in
# LeakSanitizer's own tracer crash at exit ("Tracer caught signal", the leak
# checker's stop-the-world helper faulting while a library thread is being
# torn down) after every case passed, that is a fault of the tool, not a leak
# and not a test failure: the program runs once more and its second result
# stands. Every other outcome stands as it is.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q '^Tracer caught signal' "$log" &&
   grep -q 'LeakSanitizer has encountered a fatal error' "$log" &&
   grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
  echo "lsan_tracer_retry: the leak checker's tracer crashed at exit after every case passed; running the program once more"
  "$@"
  rc=$?
fi
exit "$rc"
