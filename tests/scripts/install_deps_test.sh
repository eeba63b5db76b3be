#!/usr/bin/env bash
# scripts/install-deps.sh without apt doing anything:
# - the bookworm-backports entry takes its mirror from this machine's own
#   bookworm source, in either form of apt's sources, and with no source
#   naming bookworm the script says so and stops (apt's sources are read
#   from a scratch folder through APT_CONFIG);
# - the check of what is installed asks dpkg-query once for the whole list
#   (a stand-in dpkg-query on PATH counts its calls).
#
#   install_deps_test.sh SCRIPTS_DIR
set -uo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

no_bookworm="install-deps: no apt source names bookworm"

# case NAME EXPECTED_URI_OR_EMPTY, with the sources as files under $etc.
check_entry() {
  local name=$1 want=$2 out err status
  printf 'Dir::Etc "%s/";\n' "$etc" >"$work/apt.conf"
  out=$(APT_CONFIG=$work/apt.conf bash -c '. "$1"; backports_entry || exit' bash "$scripts/install-deps.sh" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
  if [ -n "$want" ]; then
    [ "$status" = 0 ] || fail "$name: exit status $status ($err)"
    printf '%s\n' "$out" | grep -qx "URIs: $want" || fail "$name: entry $out, not from $want"
    printf '%s\n' "$out" | grep -qx "Suites: bookworm-backports" || fail "$name: entry $out names no bookworm-backports"
  else
    [ "$status" != 0 ] || fail "$name: succeeded with $out where no source names bookworm"
    [ -z "$out" ] || fail "$name: wrote an entry: $out"
    [[ "$err" == "$no_bookworm"* ]] || fail "$name: said \"$err\", not \"$no_bookworm...\""
  fi
}

new_etc() {
  etc=$work/etc-$1
  mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d"
}

new_etc one-line
printf '# deb http://127.0.0.1:9/old bookworm main\ndeb http://127.0.0.1:9/debian bookworm main\ndeb http://127.0.0.1:9/security bookworm-security main\n' \
  >"$etc/sources.list"
check_entry "one-line entry" "http://127.0.0.1:9/debian"

new_etc options
printf 'deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://127.0.0.1:9/mirror/ bookworm main\n' \
  >"$etc/sources.list.d/local.list"
check_entry "one-line entry with options and a trailing slash" "http://127.0.0.1:9/mirror"

new_etc deb822
printf 'Types: deb\nURIs: http://127.0.0.1:9/debian\nSuites: bookworm bookworm-updates\nComponents: main\n\nTypes: deb\nURIs: http://127.0.0.1:9/security\nSuites: bookworm-security\nComponents: main\n' \
  >"$etc/sources.list.d/debian.sources"
check_entry "deb822 stanza" "http://127.0.0.1:9/debian"

new_etc none
: >"$etc/sources.list"
check_entry "no sources at all" ""

new_etc other-suites
printf 'deb http://127.0.0.1:9/debian bookworm-updates main\ndeb-src http://127.0.0.1:9/debian bookworm main\n# deb http://127.0.0.1:9/debian bookworm main\n' \
  >"$etc/sources.list"
printf 'Types: deb\nURIs: http://127.0.0.1:9/debian\nSuites: trixie bookworm-security\nComponents: main\n' \
  >"$etc/sources.list.d/debian.sources"
check_entry "only other suites, a source entry and a comment" ""

# Everything installed: one dpkg-query call, nothing else asked of apt.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
echo call >>"$DPKG_QUERY_CALLS"
for a in "$@"; do
  case "$a" in -*) ;; *) echo "ii  $a 99" ;; esac
done
FAKE
chmod +x "$work/bin/dpkg-query"
for fake in apt-get sudo; do
  printf '#!/bin/sh\necho "%s called" >&2\nexit 1\n' "$fake" >"$work/bin/$fake"
  chmod +x "$work/bin/$fake"
done
export DPKG_QUERY_CALLS=$work/calls
out=$(PATH=$work/bin:$PATH bash "$scripts/install-deps.sh" 2>&1)
status=$?
calls=$(wc -l <"$work/calls" 2>/dev/null || echo 0)
[ "$status" = 0 ] || fail "all installed: exit status $status: $out"
[[ "$out" == "install-deps: all "*" packages present" ]] || fail "all installed: said \"$out\""
[ "$calls" = 1 ] || fail "all installed: dpkg-query called $calls times, not once"

[ "$failures" = 0 ] && echo "install-deps: all cases pass"
exit $((failures > 0))
