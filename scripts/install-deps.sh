#!/usr/bin/env bash
# Installs every Debian package Veltrano builds, runs and tests with.
# Only what is missing is installed; a second run with everything present
# takes about a second.
set -euo pipefail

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
  version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$p" 2>/dev/null | sed -n 's/^ii *//p')
  if [ -z "$version" ] || ! dpkg --compare-versions "$version" ge "$floor"; then
    missing_backports+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ]; then
  echo "install-deps: all $(( ${#packages[@]} + ${#backports[@]} )) packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

if [ ${#missing_backports[@]} -gt 0 ] && [ ! -e "$backports_list" ]; then
  # The same mirror as the bookworm entry.
  mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  if [ -z "$mirror" ]; then
    mirror=$(sed -n 's/^deb  *\(http[^ ]*debian\)\/*  *bookworm .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  fi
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
