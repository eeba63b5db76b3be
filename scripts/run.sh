#!/usr/bin/env bash
# Installs what is missing, builds the Release program and starts it.
#
#   scripts/run.sh                    the program, with the user's own files
#   scripts/run.sh --local            the program against the local test
#                                     service, started here on loopback with
#                                     a JACK server when none runs
#   scripts/run.sh --local --second   a second window against the same,
#                                     already running, local service
#
# With --local everything stays on this machine: the service listens on
# 127.0.0.1 (talkback on a 127.a.b.c address of its own), the program's
# home (HOME, XDG_*) is a folder under build/release/local/, and what this
# script started stops when the program exits.
set -euo pipefail

# How the JACK server started here runs, from the user id and the rtprio
# limit ("ulimit -r": a number or "unlimited"): real-time where the user may
# (root, or a limit above 0); else without, saying so in one line on
# standard error. Prints jackd's option for it: nothing, or --no-realtime.
jack_realtime_option() {
    local uid=$1 rtprio=$2
    if [ "$uid" = 0 ] || [ "$rtprio" = unlimited ] || { [[ "$rtprio" =~ ^[0-9]+$ ]] && [ "$rtprio" -gt 0 ]; }; then
        return 0
    fi
    echo "run.sh: the JACK server runs without real-time scheduling (ulimit -r is $rtprio): expect xruns on a busy" \
        "machine; an rtprio limit allows it (e.g. the audio group's in /etc/security/limits.d/audio.conf)" >&2
    echo "--no-realtime"
}
# Sourced (by its test): the functions only.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
    return 0
fi

cd "$(dirname "$0")/.."
. scripts/fail-loudly.sh
root=$PWD

local_mode=0
second=0
args=()
for a in "$@"; do
    case "$a" in
        --local) local_mode=1 ;;
        --second) second=1 ;;
        *) args+=("$a") ;;
    esac
done
if [ "$second" = 1 ] && [ "$local_mode" = 0 ]; then
    echo "run.sh: --second goes with --local" >&2
    exit 2
fi

bash scripts/install-deps.sh
# Configured when new or when the presets changed: otherwise the build
# itself runs CMake again when a CMakeLists.txt or a globbed folder changed
# (a configure on every start costs a second).
if [ ! -f build/release/build.ninja ] || [ CMakePresets.json -nt build/release/CMakeCache.txt ]; then
    cmake --preset release >/dev/null
fi
program=$root/build/release/src/app/veltrano
if [ "$local_mode" = 0 ]; then
    cmake --build --preset release --target veltrano
    exec "$program" "${args[@]}"
fi
cmake --build --preset release --target veltrano tb_h3_peer

local_dir=$root/build/release/local
service_dir=$local_dir/service
peer=$(find "$root/build/release" -name tb_h3_peer -type f -perm -u+x | head -n 1)
account=demo
password=demo-password

service_pid=""
jack_pid=""
cleanup() {
    # Only what this script started, by its process id.
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        rm -f "$service_dir/ready.json"
    fi
    if [ -n "$jack_pid" ]; then
        kill "$jack_pid" 2>/dev/null || true
        wait "$jack_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
program_pid=""

service_alive() {
    [ -f "$service_dir/ready.json" ] && [ -f "$service_dir/pid" ] && kill -0 "$(cat "$service_dir/pid")" 2>/dev/null
}

if [ "$second" = 1 ]; then
    if ! service_alive; then
        echo "run.sh: no local service runs: start 'scripts/run.sh --local' first" >&2
        exit 1
    fi
    home=$local_dir/home2
else
    if service_alive; then
        echo "run.sh: a local service already runs (pid $(cat "$service_dir/pid")): use --local --second" >&2
        exit 1
    fi
    rm -rf "$service_dir"
    mkdir -p "$service_dir"
    printf '{"accounts": {"%s": "%s"}}\n' "$account" "$password" >"$service_dir/scenario.json"
    service_args=(--dir "$service_dir" --scenario "$service_dir/scenario.json")
    # Talkback's control leg takes port 443 of a loopback address of its own.
    if [ "$(id -u)" = 0 ] && [ -n "$peer" ]; then
        service_args+=(--talkback-peer "$peer")
        talkback_note="talkback served on port 443 of its own loopback address"
    else
        talkback_note="no talkback: it needs port 443 (root or CAP_NET_BIND_SERVICE)"
    fi
    # The service ends when its command channel (standard input) closes:
    # this script holds the channel open for as long as it runs.
    mkfifo "$service_dir/commands"
    exec 3<>"$service_dir/commands"
    /usr/bin/python3 "$root/tests/service/test_service.py" "${service_args[@]}" \
        <"$service_dir/commands" >"$service_dir/events.jsonl" 2>"$service_dir/stderr.log" &
    service_pid=$!
    echo "$service_pid" >"$service_dir/pid"
    for _ in $(seq 1 300); do
        if grep -q '"event": "ready"' "$service_dir/events.jsonl" 2>/dev/null; then break; fi
        if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    if ! grep -q '"event": "ready"' "$service_dir/events.jsonl" 2>/dev/null; then
        echo "run.sh: the local service did not start:" >&2
        cat "$service_dir/stderr.log" >&2
        exit 1
    fi
    grep -m 1 '"event": "ready"' "$service_dir/events.jsonl" >"$service_dir/ready.json"
    home=$local_dir/home1

    # A JACK server with the dummy driver when none runs.
    if ! JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; then
        jack_realtime=$(jack_realtime_option "$(id -u)" "$(ulimit -r)")
        jackd ${jack_realtime:+"$jack_realtime"} -t 2000 -d dummy -r 48000 -p 256 -C 8 -P 8 >"$local_dir/jackd.log" 2>&1 &
        jack_pid=$!
        if ! jack_wait -w -t 10 >/dev/null 2>&1; then
            echo "run.sh: the JACK server did not start (see $local_dir/jackd.log)" >&2
            exit 1
        fi
        jack_note="JACK server \"default\" started (dummy driver, 8 in, 8 out, ${jack_realtime:+not }real-time)"
    else
        jack_note="JACK server already running: used as it is"
    fi
fi

port=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$service_dir/ready.json")
mkdir -p "$home/.config/com.kestrelfolk.veltrano" "$home/.cache" "$home/.local/share" "$home/Documents"
printf '{"hostname": "127.0.0.1", "port": %s, "use_https": true, "lgr_file": "%s", "lgr_lod": "msg"}\n' \
    "$port" "$home/veltrano.log" >"$home/.config/com.kestrelfolk.veltrano/config.json"

echo "Local service: https://127.0.0.1:$port (folder $service_dir)"
if [ "$second" = 0 ]; then
    echo "  $talkback_note"
    echo "  $jack_note"
fi
echo "Home of this window: $home (log: $home/veltrano.log)"
echo "Log in with user name \"$account\" and password \"$password\"."

# GTK's own settings (the file dialog's) stay in memory: the desktop's
# settings store is the user's, not this throw-away home's, and without a
# session bus it cannot be reached at all.
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_DOCUMENTS_DIR="$home/Documents" GSETTINGS_BACKEND=memory \
    SSL_CERT_FILE="$service_dir/ca.pem" "$program" "${args[@]}" &
program_pid=$!
# Ctrl-C or a TERM to this script ends the program in order first; the
# service and the JACK server stop after it (EXIT trap).
trap 'kill -TERM "$program_pid" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$program_pid" 2>/dev/null; do
    wait "$program_pid" && status=0 || status=$?
done
exit "$status"
