# Sourced by the set-up scripts: a command that fails and ends the script
# (errexit) or that is not checked says which script, line and command it
# was, and with what status, so a set-up never stops without a word.
# Commands tested with `if`, `||` or `&&` are the script's own business and
# say nothing here.
set -E
trap 'fail_loudly_status=$?; printf "%s: line %s: step failed (exit status %s): %s\n" \
  "${0##*/}" "$LINENO" "$fail_loudly_status" "$BASH_COMMAND" >&2' ERR

# cmd || step_failed "what it was doing": for a checked step, says which one
# failed and with what status, then ends the script with that status.
step_failed() {
  local status=$?
  printf '%s: %s failed (exit status %s)\n' "${0##*/}" "$1" "$status" >&2
  exit "$status"
}
