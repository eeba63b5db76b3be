#!/usr/bin/env bash
# Installs every Debian package Veltrano builds, runs and tests with.
# Only what is missing is installed; a second run with everything present
# takes about a second.
#
#   scripts/install-deps.sh                   what building and testing need
#   scripts/install-deps.sh --package         only what making the Debian
#                                             package takes (scripts/package.sh):
#                                             the build's packages and the
#                                             packaging tools, no test tools
#   scripts/install-deps.sh --build-depends   prints the package's build
#                                             dependencies, one a line, and
#                                             installs nothing
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fail-loudly.sh"

# What building the program takes: the Debian package's Build-Depends are
# these, the -dev packages of the backports below and packaging_checks
# (scripts/package.sh stops when debian/control says otherwise).
build=(
  cmake pkg-config
  # libraries the program links
  juce-modules-source-data
  libasound2-dev libjack-jackd2-dev
  libwebsocketpp-dev libboost-dev libboost-system-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev
  libopus-dev libsoxr-dev libuv1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev
  libpipewire-0.3-dev
  libgnutls28-dev
  zlib1g-dev uuid-dev libfmt-dev libxtst-dev
  # renders the icon's sizes from its SVG
  librsvg2-bin
)

packages=(
  "${build[@]}"
  # toolchain
  build-essential ninja-build ccache git lld
  # what GTK loads at run time and apt only recommends: the SVG loader for
  # its symbolic icons (check boxes, arrows)
  librsvg2-common
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and tools
  xvfb xauth x11-utils imagemagick ffmpeg sox openbox xcompmgr
  jackd2 pipewire pipewire-bin wireplumber dbus-daemon dbus-bin
  python3-aiohttp openssl
  nodejs node-jsdom
  # the pages in the real engine: WebKitGTK's WebDriver, Selenium, the pages' fonts
  webkit2gtk-driver python3-selenium fonts-dejavu-core fonts-dejavu-extra
)

# Making the Debian package: the package build validates the menu entry and
# the metainfo (packaging_checks, among its Build-Depends); debhelper and
# dpkg-dev build it, lintian checks the result.
packaging_checks=(desktop-file-utils appstream)
packaging=(debhelper dpkg-dev lintian "${packaging_checks[@]}")

# From bookworm-backports, and only these: ngtcp2 1.x and nghttp3 1.x (the
# HTTP/3 datagram setting of RFC 9297; bookworm has ngtcp2 0.12 and nghttp3
# 0.8). The backports suite keeps its low default priority, so nothing else
# comes from it. Each is present when installed at or above its floor.
backports=(
  libngtcp2-dev:1.11 libngtcp2-crypto-gnutls-dev:1.11 libnghttp3-dev:1.8
  ngtcp2-server:1.11 ngtcp2-client:1.11
)
# The libraries' -dev packages are what building takes; the others are test peers.
backports_build=()
for entry in "${backports[@]}"; do
  case "${entry%%:*}" in *-dev) backports_build+=("$entry") ;; esac
done
backports_list=/etc/apt/sources.list.d/bookworm-backports.sources

# The mirror this machine takes SUITE from, read from either form of apt's
# sources (where apt-config says they are): one-line entries ("deb [opts]
# URI SUITE main ...", in sources.list or *.list) and deb822 stanzas ("URIs:"
# with "Suites: SUITE ...", in *.sources). Prints nothing when no source
# names SUITE.
source_mirror() {
  local suite=$1 list="" parts="" f
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  for f in "$list" "${parts%/}"/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) == s) { print $i; exit }
         }' "$f"
  done
  for f in "${parts%/}"/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$suite" 'function flush() {
           if (types ~ /(^| )deb( |$)/ && index(suites, " " s " ") && uris != "") { split(uris, u, " "); print u[1] }
           types = suites = uris = ""
         }
         /^[ \t]*$/ { flush(); next }
         tolower($1) == "types:" { $1 = ""; types = $0 " " }
         tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
         tolower($1) == "uris:" { $1 = ""; sub(/^ +/, ""); uris = $0 }
         END { flush() }' "$f"
  done
}

# The deb822 entry that enables bookworm-backports from the mirror of this
# machine's own bookworm entry. With no source naming bookworm there is no
# mirror to take: says so and fails.
backports_entry() {
  local mirror
  mirror=$(source_mirror bookworm | grep -m 1 -E '^(https?|file|mirror\+[a-z]+)://' || true)
  if [ -z "$mirror" ]; then
    echo "install-deps: no apt source names bookworm, so there is no mirror to take bookworm-backports from; add the bookworm entry to the apt sources (/etc/apt/sources.list or a .sources file) and run this again" >&2
    return 1
  fi
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "${mirror%/}"
}

# Prints "NAME VERSION" for each of the given packages that is installed,
# in one dpkg-query call (a call per package costs a tenth of a second each).
installed_versions() {
  # dpkg-query fails for a package this machine has never had: that is
  # "missing", not an error.
  dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' "$@" 2>/dev/null |
    awk '$1 == "ii" { print $2, $3 }' || true
}

# Sourced (by its tests): the functions only.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  return 0
fi

mode=install
for a in "$@"; do
  case "$a" in
    --package) mode=package ;;
    --build-depends) mode=build-depends ;;
    *) echo "install-deps: unknown option $a" >&2; exit 2 ;;
  esac
done

if [ "$mode" = build-depends ]; then
  printf '%s\n' "${build[@]}" "${packaging_checks[@]}"
  for entry in "${backports_build[@]}"; do
    printf '%s (>= %s)\n' "${entry%%:*}" "${entry#*:}"
  done
  exit 0
fi
if [ "$mode" = package ]; then
  packages=(build-essential "${build[@]}" "${packaging[@]}")
  backports=("${backports_build[@]}")
fi

declare -A have=()
backport_names=("${backports[@]%%:*}")
while read -r name version; do
  have[$name]=$version
done < <(installed_versions "${packages[@]}" "${backport_names[@]}")
missing=()
for p in "${packages[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
missing_backports=()
for entry in "${backports[@]}"; do
  p=${entry%%:*}
  floor=${entry#*:}
  version=${have[$p]:-}
  if [ -z "$version" ] || ! dpkg --compare-versions "$version" ge "$floor"; then
    missing_backports+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ]; then
  echo "install-deps: all $(( ${#packages[@]} + ${#backports[@]} )) packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: ${#missing[@]} packages and ${#missing_backports[@]} from bookworm-backports are missing; run this script as root, or install sudo" >&2
    exit 1
  fi
  # sudo clears the environment: apt's answers-without-asking setting goes
  # along on its command line.
  sudo="sudo env DEBIAN_FRONTEND=noninteractive"
fi

if [ ${#missing_backports[@]} -gt 0 ] && [ -z "$(source_mirror bookworm-backports)" ]; then
  entry=$(backports_entry) || exit 1
  echo "install-deps: adding bookworm-backports from $(printf '%s\n' "$entry" | sed -n 's/^URIs: //p')"
  printf '%s\n' "$entry" | $sudo tee "$backports_list" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections || true
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_backports[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing_backports[@]} packages from bookworm-backports: ${missing_backports[*]}"
  $sudo apt-get install -y -qq --no-install-recommends -t bookworm-backports "${missing_backports[@]}"
fi
