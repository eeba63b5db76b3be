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
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  zlib1g-dev uuid-dev libfmt-dev libxtst-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and tools
  xvfb xauth x11-utils imagemagick ffmpeg sox openbox xcompmgr
  jackd2 pipewire pipewire-bin wireplumber dbus-daemon dbus-bin
  ngtcp2-server ngtcp2-client python3-aiohttp openssl
  nodejs node-jsdom
  # the pages in the real engine: WebKitGTK's WebDriver, Selenium, the pages' fonts
  webkit2gtk-driver python3-selenium fonts-dejavu-core fonts-dejavu-extra
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections || true
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
