#!/usr/bin/env bash
# Installs every Debian package Veltrano builds, runs and tests with.
# Only what is missing is installed; a second run with everything present
# takes about a second.
set -euo pipefail
. "$(dirname "$0")/fail-loudly.sh"

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries the program links
  juce-modules-source-data
  libasound2-dev libjack-jackd2-dev
  libwebsocketpp-dev libboost-dev libboost-system-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev
  libopus-dev libsoxr-dev libuv1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libepoxy-dev
  # what GTK loads at run time and apt only recommends: the SVG loader for
  # its symbolic icons (check boxes, arrows)
  librsvg2-common
  libpipewire-0.3-dev
  libgnutls28-dev
  zlib1g-dev uuid-dev libfmt-dev libxtst-dev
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

# From bookworm-backports, and only these: ngtcp2 1.x and nghttp3 1.x (the
# HTTP/3 datagram setting of RFC 9297; bookworm has ngtcp2 0.12 and nghttp3
# 0.8). The backports suite keeps its low default priority, so nothing else
# comes from it. Each is present when installed at or above its floor.
backports=(
  libngtcp2-dev:1.11 libngtcp2-crypto-gnutls-dev:1.11 libnghttp3-dev:1.8
  ngtcp2-server:1.11 ngtcp2-client:1.11
)
backports_list=/etc/apt/sources.list.d/bookworm-backports.sources

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then
    missing+=("$p")
  fi
done
missing_backports=()
for entry in "${backports[@]}"; do
  p=${entry%%:*}
  floor=${entry#*:}
  # dpkg-query fails for a package this machine has never had: that is
  # "missing", not an error.
  version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$p" 2>/dev/null | sed -n 's/^ii *//p' || true)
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

# bookworm_mirror: the mirror this machine takes bookworm from, read from
# either form of apt's sources: one-line entries ("deb [opts] URI bookworm
# main ...", in /etc/apt/sources.list or *.list) and deb822 stanzas
# ("URIs:" with "Suites: bookworm ...", in *.sources). Prints nothing when
# no source names bookworm.
bookworm_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) == "bookworm") { print $i; exit }
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && uris != "") { split(uris, u, " "); print u[1] }
           types = suites = uris = ""
         }
         /^[ \t]*$/ { flush(); next }
         tolower($1) == "types:" { $1 = ""; types = $0 " " }
         tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
         tolower($1) == "uris:" { $1 = ""; sub(/^ +/, ""); uris = $0 }
         END { flush() }' "$f"
  done
}

if [ ${#missing_backports[@]} -gt 0 ] && [ ! -e "$backports_list" ]; then
  # The same mirror as the bookworm entry.
  mirror=$(bookworm_mirror | grep -m 1 '^https\?://' || true)
  mirror=${mirror%/}
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "install-deps: adding bookworm-backports from $mirror"
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" | $sudo tee "$backports_list" >/dev/null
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
