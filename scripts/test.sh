#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test under a virtual X
# display. The exit code is ctest's.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/fail-loudly.sh
bash scripts/install-deps.sh || step_failed "installing the dependencies (scripts/install-deps.sh)"

jobs=$(nproc 2>/dev/null || echo 2)

# The sanitized build takes about 5 GB under build/, and a linker that runs
# out of space dies with a bus error rather than saying so: say it first.
mkdir -p build
free_kb=$(df -Pk build 2>/dev/null | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -lt 6291456 ]; then
  echo "scripts/test.sh: only $((free_kb / 1048576)) GB free under build/; the build needs about 6 GB and may fail with linker errors" >&2
fi

# run_ctest PRESET ARGS...: ctest of PRESET at -j $jobs under a virtual X
# display, then exits with ctest's own code, kept in a file: xvfb-run can
# fail on its own clean-up after the tests have run, which must not change
# the verdict. Tests must not reach a desktop session's own audio or D-Bus
# servers.
run_ctest() {
  local preset=$1 status_file status
  shift
  unset DBUS_SESSION_BUS_ADDRESS JACK_DEFAULT_SERVER PIPEWIRE_REMOTE
  status_file=$(mktemp)
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
    bash -c 'ctest --preset "$0" -j "$1" "${@:3}"; echo $? > "$2"' "$preset" "$jobs" "$status_file" "$@" ||
    echo "test.sh: xvfb-run exited with status $? (the verdict is ctest's)" >&2
  status=$(cat "$status_file")
  rm -f "$status_file"
  if [ -z "$status" ]; then
    echo "test.sh: ctest did not run: xvfb-run could not start a virtual X display (see above)" >&2
    exit 1
  fi
  exit "$status"
}

# --tsan: the suites with lock-free or cross-thread code under ThreadSanitizer
# (logger, rings, decoder, resampler, notifications, event loop, device
# front-end and its JACK and PipeWire back-ends, whose blocks run on the
# driver's own thread, MIDI, mixer, the service clients and the receive path,
# talkback and its HTTP/3 client with its peer, transmitter). Add a suite here when its code shares state between
# threads.
if [ "${1:-}" = "--tsan" ]; then
  shift
  tsan_targets="test_foundation test_codecs test_devices test_devices_frontend test_devices_asio
    test_devices_asio_convert test_devices_wasapi test_midi test_mixer test_service test_service_http test_service_ws_endpoint
    test_service_tx_client test_service_rx_client
    test_talkback test_http3 tb_h3_peer test_transmitter test_receiver test_receiver_e2e test_video"
  tsan_labels='^(foundation|event_loop|resampling|codecs|devices_frontend|devices_asio|devices_wasapi|midi|mixer|service|talkback|transmitter|receiver|video)$'
  # Ten simulated minutes of two device clocks on one thread: nothing for the
  # tool to find, and many times slower under it than the suite's time limit.
  tsan_excluded='^codecs\.resampler_drift_sim$'
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
  cmake --preset tsan >/dev/null || step_failed "configuring the ThreadSanitizer build (cmake --preset tsan)"
  cmake --build --preset tsan -j "$jobs" --target $tsan_targets || step_failed "building the ThreadSanitizer suites"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  run_ctest tsan -L "$tsan_labels" -E "$tsan_excluded" "$@"
fi
# --release: every suite in the optimised build the program ships as
# (RelWithDebInfo, no sanitizers; `cmake --preset test-release`), where the
# threads run at full speed: a test that waits for a time or an order
# rather than for its condition shows there. CI runs the sanitized build.
if [ "${1:-}" = "--release" ]; then
  shift
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
  cmake --preset test-release >/dev/null || step_failed "configuring the optimised test build (cmake --preset test-release)"
  cmake --build --preset test-release -j "$jobs" || step_failed "building the optimised test build"
  run_ctest test-release "$@"
fi
# Let ccache reuse objects built in another checkout of the same sources (a
# CI clone lives in a folder of its own). In depend mode ccache keys a result
# by the compiler's own list of included files, so a miss is compiled without
# a separate preprocessor run first (about a twentieth of a cold build).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
cmake --preset test >/dev/null || step_failed "configuring the test build (cmake --preset test)"
cmake --build --preset test -j "$jobs" || step_failed "building the test build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
run_ctest test "$@"
