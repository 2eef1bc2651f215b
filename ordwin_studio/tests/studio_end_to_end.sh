#!/usr/bin/env bash
# Runs the real ordwin_studio binary under the X server of the test run: without a display it
# must fail with GLFW's message; with one it opens the window "Ordwin Studio", which xdotool
# drives through its menus (File, Edit, Window), focus mode (F10), the Log Console toggle and
# Reset Layout to "Exit"; whole-screen xwd captures must show each step.
# Usage: studio_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

studio="$1"
output="$2"
mkdir -p "$output"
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
    [ -f "$work/studio.err" ] && sed 's/^/  studio stderr: /' "$work/studio.err" >&2
    exit 1
}

# The sum of the colour bytes of pixel X Y of an xwd capture (ZPixmap, 32 bits a pixel).
xwd_brightness() {
    python3 - "$1" "$2" "$3" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[4], fields[11], fields[12], fields[19]
x, y = int(sys.argv[2]), int(sys.argv[3])
offset = header_size + ncolors * 12 + y * bytes_per_line + x * (bits_per_pixel // 8)
print(sum(data[offset:offset + 3]))
PY
}

[ -n "${DISPLAY:-}" ] || fail "this test needs an X display"
for tool in xdotool xwd; do
    command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/debian-packages.txt)"
done

# Without a display: a non-zero exit and GLFW's own message, never a crash.
status=0
env -u DISPLAY XDG_CONFIG_HOME="$work/config" "$studio" > /dev/null 2> "$work/nodisplay.err" || status=$?
[ "$status" -ne 0 ] || fail "the studio exited 0 without a display"
[ "$status" -lt 128 ] || fail "the studio died from signal $((status - 128)) without a display"
grep -q "^GLFW Error [0-9]*: " "$work/nodisplay.err" || fail "no GLFW error line: $(cat "$work/nodisplay.err")"
grep -q "^Failed to initialize GLFW!$" "$work/nodisplay.err" || fail "no GLFW failure message"

# Whether an xwd capture shows the studio's menu bar: a dark blue-grey bar with text fills the
# top rows, while a blank screen is one colour.
menu_bar_shown() {
    python3 - "$1" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
header_size, = struct.unpack(">I", data[0:4])
ncolors, = struct.unpack(">I", data[76:80])
pixels = data[header_size + ncolors * 12:]
distinct = len(set(pixels[i:i + 4] for i in range(0, min(len(pixels), 4 * 1280 * 40), 4)))
sys.exit(0 if distinct > 2 else 1)
PY
}

# With the display.
# Starts the studio on the shared configuration folder and waits for its window and a few frames.
launch_studio() {
    XDG_CONFIG_HOME="$work/config" "$studio" > "$work/$1.out" 2> "$work/studio.err" &
    studio_pid=$!
    window="$(timeout 60 xdotool search --sync --onlyvisible --name "^Ordwin Studio$" | head -n 1)" ||
        fail "no window named Ordwin Studio appeared ($1)"
    # The first frame can take seconds on a loaded machine or under a sanitizer: wait until the
    # menu bar is on the screen, then let a few more frames draw.
    for _ in $(seq 1 60); do
        xwd -root -silent > "$work/probe.xwd" && menu_bar_shown "$work/probe.xwd" && break
        sleep 0.5
    done
    sleep 1
}
launch_studio first_launch
xwd -root -silent > "$output/screen.xwd" || fail "xwd could not capture the screen"
menu_bar_shown "$output/screen.xwd" || fail "the screen capture does not show the studio"
# Where the Settings window will open, the first start shows the empty (black) editor area.
[ "$(xwd_brightness "$output/screen.xwd" 400 300)" -lt 10 ] || fail "something covers the editor area on the first start"

# The pauses let a frame see the pointer over its target before the press, and the press before
# the next step, also on a loaded machine whose software-rendered frames are slow.
click() {
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 0.5
    xdotool click 1
    sleep 0.8
}
# File > Exit (the menu's last entry); the studio must end by itself with status 0.
exit_studio() {
    # A click that a slow frame missed leaves the studio running: close any open menu and try again.
    for attempt in 1 2 3; do
        [ "$attempt" -eq 1 ] || xdotool key --window "$window" Escape
        click 20 10
        click 40 270
        for _ in $(seq 1 100); do
            kill -0 "$studio_pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -0 "$studio_pid" 2> /dev/null || break
    done
    kill -0 "$studio_pid" 2> /dev/null && fail "File > Exit did not end the $1"
    local status=0
    wait "$studio_pid" || status=$?
    studio_pid=""
    [ "$status" -eq 0 ] || fail "the $1 exited with status $status"
}
click 20 10          # File
click 40 214         # Settings...
exit_studio "first launch"
[ -f "$work/config/ordwin/OrdwinStudio.ini" ] || fail "the layout file was not written"
[ -f "$work/config/ordwin/OrdwinStudio.json" ] || fail "the settings file was not written"
python3 - "$work/config/ordwin/OrdwinStudio.json" << 'PY' || fail "the Settings window was not recorded as open"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["windowVisibility"].get("Settings") is True else 1)
PY

# A second launch opens with the Settings window (read back from the settings file).
launch_studio second_launch
xwd -root -silent > "$output/second_launch.xwd" || fail "xwd could not capture the screen"
[ "$(xwd_brightness "$output/second_launch.xwd" 400 300)" -ge 30 ] || fail "the Settings window is not open on the second launch"

# A slider drag in the Graphics category is saved once the mouse is released, not while it is held.
bloom_strength() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["graphics"]["view"]["bloomStrength"])' \
        "$work/config/ordwin/OrdwinStudio.json"
}
saved_strength="$(bloom_strength)"
click 103 130        # the Graphics category
xdotool mousemove --window "$window" 300 358 mousedown 1   # the Bloom Strength slider
sleep 0.3
xdotool mousemove --window "$window" 400 358
sleep 0.3
xdotool mousemove --window "$window" 500 358
sleep 0.5
[ "$(bloom_strength)" = "$saved_strength" ] || fail "the settings were saved while the slider was still held"
xdotool mouseup 1
sleep 0.5
[ "$(bloom_strength)" != "$saved_strength" ] || fail "the finished slider drag was not saved"

# Each menu opens its popup under its title (the popup background is lighter than the empty
# editor area).
capture() {
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen"
}
for menu in "File 20 40 90" "Edit 61 80 40" "Window 114 150 50"; do
    set -- $menu
    click 1200 650   # an empty spot: closes any open menu
    click "$2" 10
    capture "menu_$1"
    [ "$(xwd_brightness "$output/menu_$1.xwd" "$3" "$4")" -ge 30 ] || fail "the $1 menu did not open"
done
click 1200 650

# F10 hides the tool windows (the Settings window goes), F10 again brings them back. The key is
# held over a few frames: a tap shorter than a frame would not be seen.
press_f10() {
    xdotool keydown F10
    sleep 0.3
    xdotool keyup F10
    sleep 0.5
}
press_f10
capture focus_on
[ "$(xwd_brightness "$output/focus_on.xwd" 400 300)" -lt 10 ] || fail "F10 did not hide the Settings window"
press_f10
capture focus_off
[ "$(xwd_brightness "$output/focus_off.xwd" 400 300)" -ge 30 ] || fail "F10 again did not bring the Settings window back"

# Window > Log Console unticks the console; the choice is saved and read back on the next start.
click 114 10
click 120 64
window_open() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["windowVisibility"].get(sys.argv[2]))' \
        "$work/config/ordwin/OrdwinStudio.json" "$1"
}

exit_studio "second launch"
[ "$(window_open "Log Console")" = "False" ] || fail "Window > Log Console did not close the console"
python3 - "$work/config/ordwin/OrdwinStudio.json" << 'PY' || fail "the second launch lost the Settings window"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["windowVisibility"].get("Settings") is True else 1)
PY

# Third launch: the console stays closed, as chosen. Then the user's moved console (placed in
# the layout file over the editor area) goes back to the bottom strip with Window > Reset Layout.
python3 - "$work/config/ordwin" << 'PY'
import json, re, sys
folder = sys.argv[1]
settings = json.load(open(folder + "/OrdwinStudio.json"))
settings["windowVisibility"]["Settings"] = False
json.dump(settings, open(folder + "/OrdwinStudio.json", "w"))
layout = open(folder + "/OrdwinStudio.ini").read()
layout = re.sub(r"(\[Window\]\[Log Console\]\n)Pos=[^\n]*\nSize=[^\n]*", r"\1Pos=300,300\nSize=600,200", layout)
open(folder + "/OrdwinStudio.ini", "w").write(layout)
PY
grep -q "^Pos=300,300$" "$work/config/ordwin/OrdwinStudio.ini" || fail "the layout file has no Log Console entry to move"
launch_studio third_launch
capture closed_console
[ "$(xwd_brightness "$output/closed_console.xwd" 500 400)" -lt 10 ] || fail "the closed Log Console came back on restart"
click 114 10
click 120 64         # Window > Log Console: open again, where the layout file put it
capture moved_console
[ "$(xwd_brightness "$output/moved_console.xwd" 500 400)" -ge 30 ] || fail "the Log Console is not where the layout file put it"
click 114 10
click 120 170        # Window > Reset Layout
capture reset_layout
[ "$(xwd_brightness "$output/reset_layout.xwd" 500 400)" -lt 10 ] || fail "Reset Layout left the Log Console over the editor area"
exit_studio "third launch"
grep -A1 "^\[Window\]\[Log Console\]" "$work/config/ordwin/OrdwinStudio.ini" | grep -q "^Pos=300,300$" &&
    fail "Reset Layout did not move the Log Console back in the layout file"
echo "ok"
