#!/usr/bin/env bash
# Runs the real ordwin_studio binary over settings files that do not load (cut short, of the wrong
# JSON kind, not text at all): each must start the studio with the defaults, end as
# "OrdwinStudio.json.unreadable" with its bytes intact, be named with its new place in the log,
# and leave a new settings file of defaults after File > Exit.
# Usage: studio_settings_recovery.sh STUDIO_BINARY
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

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

    launch_studio "$broken"
    exit_studio "studio over the $broken settings file"

    cmp -s "$work/original" "$settings.unreadable" || fail "$broken: the unreadable file was not kept byte for byte"
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$settings" ||
        fail "$broken: the new settings file is not the defaults' JSON"
    grep -F "The settings file '$settings' " "$work/$broken.out" | grep -qF "it was kept as '$settings.unreadable'" ||
        fail "$broken: the log does not name both files"
done
echo "settings recovery: every broken file was kept aside and replaced by the defaults"
