#!/usr/bin/env bash
# Runs the real ordwin_studio binary over settings files that do not load (cut short, of the wrong
# JSON kind, not text at all): each must start the studio with the defaults, end as
# "OrdwinStudio.json.unreadable" with its bytes intact, be named with its new place in the log,
# and leave a new settings file of defaults after File > Exit.
# Usage: studio_settings_recovery.sh STUDIO_BINARY
set -euo pipefail

studio="$1"
work="$(mktemp -d)"
studio_pid=""
cleanup() {
    if [ -n "$studio_pid" ] && kill -0 "$studio_pid" 2> /dev/null; then
        kill "$studio_pid" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    [ -f "$work/studio.out" ] && sed 's/^/  studio output: /' "$work/studio.out" >&2
    exit 1
}

[ -n "${DISPLAY:-}" ] || fail "this test needs an X display"
command -v xdotool > /dev/null || fail "xdotool is not installed (scripts/debian-packages.txt)"

config="$work/config/ordwin"
settings="$config/OrdwinStudio.json"
case_number=0
for broken in truncated wrong_kind garbage; do
    case_number=$((case_number + 1))
    rm -rf "$work/config"
    mkdir -p "$config"
    case "$broken" in
    truncated) printf '{"windowVisibility": {"Settings": tr' > "$settings" ;;
    wrong_kind) printf '[1, 2, 3]\n' > "$settings" ;;
    garbage) head -c 4096 /dev/urandom > "$settings" ;;
    esac
    cp "$settings" "$work/original"
    # An older copy set aside before is replaced.
    [ "$case_number" -eq 1 ] || printf 'older' > "$settings.unreadable"

    XDG_CONFIG_HOME="$work/config" "$studio" > "$work/studio.out" 2>&1 &
    studio_pid=$!
    window="$(timeout 60 xdotool search --sync --onlyvisible --name "^Ordwin Studio$" | head -n 1)" ||
        fail "$broken: no window named Ordwin Studio appeared"
    sleep 2
    # File > Exit; a click that a slow frame missed is tried again.
    for attempt in 1 2 3; do
        [ "$attempt" -eq 1 ] || xdotool key --window "$window" Escape
        xdotool mousemove --window "$window" 20 10
        sleep 0.5
        xdotool click 1
        sleep 0.8
        xdotool mousemove --window "$window" 40 270
        sleep 0.5
        xdotool click 1
        for _ in $(seq 1 100); do
            kill -0 "$studio_pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -0 "$studio_pid" 2> /dev/null || break
    done
    kill -0 "$studio_pid" 2> /dev/null && fail "$broken: File > Exit did not end the studio"
    status=0
    wait "$studio_pid" || status=$?
    studio_pid=""
    [ "$status" -eq 0 ] || fail "$broken: the studio exited with status $status"

    cmp -s "$work/original" "$settings.unreadable" || fail "$broken: the unreadable file was not kept byte for byte"
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$settings" ||
        fail "$broken: the new settings file is not the defaults' JSON"
    grep -F "The settings file '$settings' " "$work/studio.out" | grep -qF "it was kept as '$settings.unreadable'" ||
        fail "$broken: the log does not name both files"
done
echo "settings recovery: every broken file was kept aside and replaced by the defaults"
