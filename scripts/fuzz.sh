#!/usr/bin/env bash
# scripts/fuzz.sh [TARGET] [SECONDS]
#
# Builds the fuzz targets with clang 16 and libFuzzer (`cmake --preset fuzz`,
# into build/fuzz; clang 16 is installed first when missing) and runs one
# target, or every target in turn, for SECONDS each (default 60) on as many
# workers as there are cores (VELTRANO_FUZZ_JOBS overrides that; pin with
# taskset on a shared machine). A target is a folder tests/fuzz/NAME/ with
# NAME.cpp; it starts from its corpus tests/fuzz/corpus/NAME/, uses
# tests/fuzz/NAME/NAME.dict when there is one and the extra libFuzzer flags
# of tests/fuzz/NAME/NAME.options (one a line) when there are some.
#
# New inputs pile up in build/fuzz/corpus/NAME/; those that add coverage are
# then merged into tests/fuzz/corpus/NAME/ (commit them: CI replays every
# corpus). Crashes, hangs (one input over 1 s), leaks and running out of
# memory are kept in build/fuzz/artifacts/NAME/. For each target it prints
# the executions per second and the edges its corpus covers before and after.
# The exit status is 1 when any target found something (or could not run).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/fail-loudly.sh

usage() {
  echo "usage: scripts/fuzz.sh [TARGET] [SECONDS]" >&2
  echo "targets: $(all_targets | tr '\n' ' ')" >&2
  exit 2
}

all_targets() {
  local d
  for d in tests/fuzz/*/; do
    d=${d%/}
    [ -f "$d/${d##*/}.cpp" ] && echo "${d##*/}"
  done
}

target=""
seconds=60
if [ $# -gt 2 ]; then usage; fi
for arg in "$@"; do
  if [[ "$arg" =~ ^[0-9]+$ ]]; then
    seconds=$arg
  elif [ -z "$target" ] && [ -f "tests/fuzz/$arg/$arg.cpp" ]; then
    target=$arg
  else
    echo "scripts/fuzz.sh: no fuzz target $arg" >&2
    usage
  fi
done
if [ -n "$target" ]; then
  targets=("$target")
else
  mapfile -t targets < <(all_targets)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "scripts/fuzz.sh: no fuzz targets under tests/fuzz/" >&2
  exit 1
fi
jobs=${VELTRANO_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "scripts/fuzz.sh: VELTRANO_FUZZ_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

# clang 16 with libFuzzer and the sanitizer run-times, and llvm-symbolizer
# for readable reports: only what is missing, as install-deps.sh does.
packages=(clang-16 libclang-rt-16-dev llvm-16)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "scripts/fuzz.sh: ${missing[*]} missing; run this script as root, or install sudo" >&2
      exit 1
    fi
    sudo="sudo env DEBIAN_FRONTEND=noninteractive"
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "scripts/fuzz.sh: installing ${missing[*]}"
  $sudo apt-get update -qq || step_failed "apt-get update"
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" || step_failed "installing ${missing[*]}"
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
cmake --preset fuzz >/dev/null || step_failed "configuring the fuzz build (cmake --preset fuzz)"
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}" ||
  step_failed "building ${targets[*]} (cmake --build --preset fuzz)"

if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# edges PROGRAM DIRS...: the edges the inputs in DIRS cover (libFuzzer's
# "INITED cov:"), or "?" when they could not all run.
edges() {
  local program=$1
  shift
  "$program" -runs=0 -timeout=10 -rss_limit_mb=4096 "$@" 2>&1 |
    sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1 | grep . || echo "?"
}

found_any=0
summary=()
for t in "${targets[@]}"; do
  program="build/fuzz/tests/fuzz/$t/$t"
  seeds="tests/fuzz/corpus/$t"
  work="build/fuzz/corpus/$t"
  artifacts="build/fuzz/artifacts/$t"
  log="build/fuzz/logs/$t.log"
  mkdir -p "$seeds" "$work" "$artifacts" "build/fuzz/logs"
  flags=(-timeout=1 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0)
  [ -f "tests/fuzz/$t/$t.dict" ] && flags+=("-dict=tests/fuzz/$t/$t.dict")
  if [ -f "tests/fuzz/$t/$t.options" ]; then
    while read -r line; do
      [ -n "$line" ] && [ "${line:0:1}" != "#" ] && flags+=("$line")
    done < "tests/fuzz/$t/$t.options"
  fi

  start_edges=$(edges "$program" "${flags[@]}" "$seeds")
  before=$(find "$artifacts" -type f | sort)
  echo "== $t: ${seconds} s on $jobs workers (log: $log)"
  status=0
  "$program" "${flags[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$work" "$seeds" > "$log" 2>&1 || status=$?
  # The inputs that add coverage go into the committed corpus.
  "$program" "${flags[@]}" -merge=1 "$seeds" "$work" >> "$log" 2>&1 || status=$?
  end_edges=$(edges "$program" "${flags[@]}" "$seeds")
  rate=$(sed -n 's/^#[0-9]*: cov: .* exec\/s: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  new=$(comm -13 <(echo "$before") <(find "$artifacts" -type f | sort) | grep . || true)
  findings=$(echo -n "$new" | grep -c . || true)
  line="$t: ${rate:-?} exec/s on $jobs workers; edges ${start_edges} at start, ${end_edges} at end;"
  line+=" corpus $(find "$seeds" -type f | wc -l) files, $(du -sh "$seeds" | cut -f1)"
  if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
    found_any=1
    line+="; FOUND $findings (libFuzzer status $status):"
    for f in $new; do line+=" $f"; done
  else
    line+="; nothing found"
  fi
  echo "$line"
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
total_kb=$(du -sk tests/fuzz/corpus | cut -f1)
if [ "$total_kb" -gt 16384 ]; then
  echo "scripts/fuzz.sh: the corpora hold $((total_kb / 1024)) MB; keep them under 20 MB (minimise with -merge=1 into an empty folder)" >&2
fi
exit $found_any
