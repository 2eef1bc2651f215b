#!/usr/bin/env bash
# Runs a command on an X server of its own, stopped when the command ends: the studio's input tests
# click, press keys and use the clipboard, which on a display shared with other tests another
# test's window would take, so each runs on its own and they run side by side.
# Usage: on_private_display.sh COMMAND [ARGUMENTS...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/private_display.sh"
folder="$(mktemp -d)"
xvfb_pid=""
trap '[ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2> /dev/null || true; rm -rf "$folder"' EXIT
start_private_display "$folder"
"$@"
