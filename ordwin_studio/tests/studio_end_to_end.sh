#!/usr/bin/env bash
# Runs the real ordwin_studio binary under the X server of the test run: without a display it
# must fail with GLFW's message; with one it opens the window "Ordwin Studio", which xdotool
# drives through its menus (File, Edit, Window), focus mode (F10), the Log Console's close button,
# its Window entry and Reset Layout to "Exit"; whole-screen xwd captures must show each step.
# Usage: studio_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"

require_display_tools

# Without a display: a non-zero exit and GLFW's own message, never a crash.
status=0
env -u DISPLAY XDG_CONFIG_HOME="$work/config" "$studio" > /dev/null 2> "$work/nodisplay.err" || status=$?
[ "$status" -ne 0 ] || fail "the studio exited 0 without a display"
[ "$status" -lt 128 ] || fail "the studio died from signal $((status - 128)) without a display"
grep -q "^GLFW Error [0-9]*: " "$work/nodisplay.err" || fail "no GLFW error line: $(cat "$work/nodisplay.err")"
grep -q "^Failed to initialize GLFW!$" "$work/nodisplay.err" || fail "no GLFW failure message"

# With the display.
launch_studio first_launch
xwd -root -silent > "$output/screen.xwd" || fail "xwd could not capture the screen"
menu_bar_shown "$output/screen.xwd" || fail "the screen capture does not show the studio"
# Where the Settings window will open, the first start shows the empty editor area in the clear
# colour.
shows_clear_colour "$output/screen.xwd" 400 300 || fail "something covers the editor area on the first start"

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
[ "$(xwd_brightness "$output/second_launch.xwd" 400 300)" -ge 70 ] || fail "the Settings window is not open on the second launch"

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
# The save follows the release within a frame or two; a loaded machine may draw slowly.
for _ in $(seq 50); do
    [ "$(bloom_strength)" = "$saved_strength" ] || break
    sleep 0.2
done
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
    [ "$(xwd_brightness "$output/menu_$1.xwd" "$3" "$4")" -ge 70 ] || fail "the $1 menu did not open"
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
shows_clear_colour "$output/focus_on.xwd" 400 300 || fail "F10 did not hide the Settings window"
press_f10
capture focus_off
[ "$(xwd_brightness "$output/focus_off.xwd" 400 300)" -ge 70 ] || fail "F10 again did not bring the Settings window back"

# The console's own close button closes it (its ticked Window entry only brings it to the front);
# the choice is saved and read back on the next start. The button, at the right end of the
# console's title bar, lies just beyond this screen's right edge: the console is dragged 700 points
# left by its title first (the layout file keeps the new place; the third launch replaces it).
eval "$(xdotool getwindowgeometry --shell "$window")"
title_y=$((HEIGHT - 224))
xdotool mousemove --window "$window" 1000 "$title_y"
sleep 0.5
xdotool mousedown 1
sleep 0.5
for step in $(seq 1 14); do
    xdotool mousemove --window "$window" $((1000 - step * 50)) "$title_y"
    sleep 0.2
done
sleep 0.5
xdotool mouseup 1
sleep 1
# The bottom strip lies under the editor area, left of the 576-wide right column.
click $((WIDTH - 576 - 17 - 700)) "$title_y"
window_open() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["windowVisibility"].get(sys.argv[2]))' \
        "$work/config/ordwin/OrdwinStudio.json" "$1"
}

exit_studio "second launch"
[ "$(window_open "Log Console")" = "False" ] || fail "the console's close button did not close it"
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
shows_clear_colour "$output/closed_console.xwd" 500 400 || fail "the closed Log Console came back on restart"
click 114 10
click 120 64         # Window > Log Console: open again, where the layout file put it
capture moved_console
[ "$(xwd_brightness "$output/moved_console.xwd" 500 400)" -ge 70 ] || fail "the Log Console is not where the layout file put it"
click 114 10
click 120 170        # Window > Reset Layout
capture reset_layout
shows_clear_colour "$output/reset_layout.xwd" 500 400 || fail "Reset Layout left the Log Console over the editor area"
exit_studio "third launch"
grep -A1 "^\[Window\]\[Log Console\]" "$work/config/ordwin/OrdwinStudio.ini" | grep -q "^Pos=300,300$" &&
    fail "Reset Layout did not move the Log Console back in the layout file"
echo "ok"
