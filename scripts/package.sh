#!/usr/bin/env bash
# Builds the Debian package of Veltrano into build/package/ and checks it:
#
#   scripts/package.sh     then: apt-get install ./build/package/veltrano_*.deb
#
# Installs what it needs first (scripts/install-deps.sh --package: the
# build's packages, ngtcp2 and nghttp3 from bookworm-backports, debhelper,
# lintian and the validators). The package is built from a copy of the
# checkout (its tracked and new files, not what git ignores) in build/package/, so that the
# build's leftovers stay out of the checkout. Takes about 10 minutes on two
# cores from scratch. Stops at the first failure, saying which step it was,
# and when lintian finds an error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fail-loudly.sh
root=$PWD
out=$root/build/package

bash scripts/install-deps.sh --package

# ngtcp2 1.x and nghttp3 1.x exist only in bookworm-backports, for building
# and for running: without the suite among apt's sources neither the build
# nor `apt-get install` of the package can go on.
if ! apt-cache policy | grep -q 'n=bookworm-backports[,]'; then
  echo "package.sh: apt's sources do not include bookworm-backports: enable it (see README.md, \"Installing the package\") and run this again" >&2
  exit 1
fi

# The package's Build-Depends must be the build's packages of
# scripts/install-deps.sh, the one list: say where they differ.
control_depends() {
  awk '/^Build-Depends:/ { sub(/^Build-Depends:/, ""); on = 1 }
       on && /^[^ \t]/ && !/^Build-Depends:/ { on = 0 }
       on { print }' debian/control |
    tr ',' '\n' | sed 's/^[ \t]*//; s/[ \t]*$//' | grep -v '^$' | grep -v '^debhelper-compat ' | sort
}
if ! diff_out=$(diff <(bash scripts/install-deps.sh --build-depends | sort) <(control_depends)); then
  echo "package.sh: debian/control's Build-Depends differ from scripts/install-deps.sh's build list" \
    "(< only in install-deps.sh, > only in debian/control):" >&2
  echo "$diff_out" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
src=$out/veltrano-$version
rm -rf "$out"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  # An unpacked source tree without git: all of it but the build folder.
  tar --exclude=./build -cf - . | tar -xf - -C "$src"
fi

# All cores unless DEB_BUILD_OPTIONS says otherwise; a compiler cache, when
# there is one, is shared with this machine's other builds (debhelper gives
# the build a home of its own).
if [[ " ${DEB_BUILD_OPTIONS:-} " != *" parallel="* ]]; then
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
fi
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)} CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
fi
(cd "$src" && dpkg-buildpackage -us -uc -b) || step_failed "dpkg-buildpackage"

changes=$out/veltrano_${version}_${arch}.changes
echo "package.sh: lintian"
lintian --fail-on error --display-info "$changes" || step_failed "lintian (errors above)"
rm -rf "$src"
echo "package.sh: built $(ls "$out"/veltrano_"$version"_"$arch".deb)"
echo "  install it with: apt-get install $out/veltrano_${version}_${arch}.deb"
