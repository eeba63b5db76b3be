#!/usr/bin/env bash
# What an install puts in the pages folder: the program's pages, and no test
# page (echo.html: an inline script, no content policy, posting whatever it
# is told), while the build tree keeps it for the tests.
#
#   installed_pages_test.sh BUILD_DIR PROGRAM_DIR
set -uo pipefail
build=$1
program_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$work/prefix" >"$work/log" 2>&1; then
  cat "$work/log"
  echo "FAIL: cmake --install failed"
  exit 1
fi
html=$work/prefix/share/veltrano/html
for page in standalone.html login.html video_window.html js/bridge.js; do
  [ -f "$html/$page" ] || fail "$page is not installed"
done
[ ! -e "$html/echo.html" ] || fail "the test page echo.html is installed"
[ -f "$program_dir/html/echo.html" ] || fail "the build tree lost echo.html ($program_dir/html)"

[ "$failures" = 0 ] || exit 1
echo "installed pages: ok"
