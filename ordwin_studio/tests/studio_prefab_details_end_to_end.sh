#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab holding one static rigid actor Box (a
# magenta cube) and edits its records with xdotool: Box's row clicked, W, the gizmo's X arrow
# dragged 100 pixels moves the cube on screen; Ctrl+S writes a translation changed in one axis
# only, and Ctrl+Z puts the cube back. "Add Contact Filter" in "Contact Filter" and "Scene Prefab"
# in "Prefab Details", then Ctrl+S, write a contact filter and a scene section with the settings'
# gravity. File > Exit ends the studio with status 0 and no engine error.
# Usage: studio_prefab_details_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace" "$work/tmp"
# The tool windows sit on the screen's right edge, beside the framed cube; the two record windows
# are open.
cat > "$work/config/ordwin/OrdwinStudio.ini" << 'INI'
[Window][Prefab Hierarchy]
Pos=1000,60
Size=280,300
Collapsed=0

[Window][Prefab Details]
Pos=1000,370
Size=280,250
Collapsed=0

[Window][Contact Filter]
Pos=1000,630
Size=280,250
Collapsed=0
INI
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"windowVisibility": {"Prefab Hierarchy": true, "Prefab Details": true, "Contact Filter": true,
 "Actor Details": false, "Asset Browser": false, "Log Console": false}}
JSON
touch "$work/workspace/.ordwin_root"
write_magenta_cube "$work/workspace"
prefab="$work/workspace/box.tarvo_prefab"
cat > "$prefab" << 'JSON'
{"actors": {"rigid": [{"name": "Box", "isStatic": true, "renderModel": "./cube.obj", "translation": [0.0, 0.0, 0.3]}]}}
JSON

# Runs the Python check on the saved prefab after Ctrl+S until it passes (status 0).
save_until() {
    local what="$1" check="$2"
    press_chord ctrl s
    for _ in $(seq 1 20); do
        python3 -c "$check" "$prefab" 2> /dev/null && return 0
        sleep 0.5
    done
    return 1
}

# The gizmo's X arrow in a capture: "X Y DX DY", a point 60% along the red arrow from the gizmo's
# origin (the red end nearest the blue axis) and its unit direction on screen.
find_x_arrow() {
    python3 - "$1" $rect << 'PY'
import math, struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, bpl = f[0] + f[19] * 12, f[12]
left, top, w, h = (int(v) for v in sys.argv[2:6])
red, blue = [], []
for y in range(top, top + h):
    for x in range(left, left + w):
        o = base + y * bpl + x * 4
        b, g, r = data[o:o + 3]
        if r > 200 and g < 90 and 50 < b < 120:
            red.append((x, y))
        elif r < 90 and 110 < g < 160 and b > 200:
            blue.append((x, y))
if len(red) < 5 or not blue:
    print("none")
    sys.exit(0)
origin = min(red, key=lambda p: min(math.hypot(p[0] - q[0], p[1] - q[1]) for q in blue[::4]))
tip = max(red, key=lambda p: math.hypot(p[0] - origin[0], p[1] - origin[1]))
d = math.hypot(tip[0] - origin[0], tip[1] - origin[1])
print(int(origin[0] + 0.6 * (tip[0] - origin[0])), int(origin[1] + 0.6 * (tip[1] - origin[1])),
      (tip[0] - origin[0]) / d, (tip[1] - origin[1]) / d)
PY
}

# A click on empty viewport space clears the selection, whose highlight hides the magenta.
deselect() {
    hold_click $((vp_left + 40)) $((vp_top + 60))
}

launch_studio details TARVO_AUTO_LOAD="$prefab" TMPDIR="$work/tmp"
viewport_geometry
rect="$vp_left $vp_top $((1000 - vp_left - 10)) $vp_height"

previous=0
for _ in $(seq 1 30); do
    capture home
    read -r count _ <<< "$(analyse stats $rect "$output/home.xwd")"
    if [ "$count" -gt 1000 ] && [ $(((count - previous) * 50)) -le "$count" ] &&
        [ $(((previous - count) * 50)) -le "$count" ]; then
        break
    fi
    previous=$count
done
[ "$count" -gt 1000 ] || fail "no magenta cube in the viewport ($count pixels)"
read -r _ home_x home_y _ <<< "$(analyse stats $rect "$output/home.xwd")"

# Box's row, then W over the viewport (translation is the gizmo's first operation anyway), until
# the gizmo shows.
arrow="none"
for _ in 1 2 3 4 5; do
    hold_click 1020 162
    xdotool mousemove --window "$window" $((vp_left + 40)) $((vp_top + vp_height - 40))
    sleep 0.3
    press_key w
    capture gizmo
    arrow="$(find_x_arrow "$output/gizmo.xwd")"
    [ "$arrow" = "none" ] || break
done
[ "$arrow" != "none" ] || fail "no gizmo X arrow beside the selected cube"
read -r ax ay dx dy <<< "$arrow"
tx="$(python3 -c "print(int($ax + 100 * $dx))")"
ty="$(python3 -c "print(int($ay + 100 * $dy))")"
xdotool mousemove --window "$window" "$ax" "$ay"
sleep 0.5
xdotool mousedown 1
sleep 0.4
for step in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove --window "$window" "$(python3 -c "print(int($ax + $step * 10 * $dx))")" \
        "$(python3 -c "print(int($ay + $step * 10 * $dy))")"
    sleep 0.15
done
sleep 0.4
xdotool mouseup 1
sleep 1
deselect
capture moved
read -r count moved_x moved_y _ <<< "$(analyse stats $rect "$output/moved.xwd")"
shift_pixels="$(python3 -c "import math; print(int(math.hypot($moved_x - $home_x, $moved_y - $home_y)))")"
[ "$shift_pixels" -ge 30 ] || fail "the drag moved the cube's centroid $shift_pixels pixels"

save_until "the drag" '
import json, sys
t = json.load(open(sys.argv[1]))["actors"]["rigid"][0].get("translation", [0, 0, 0])
changed = [abs(a - b) > 1e-4 for a, b in zip(t, [0.0, 0.0, 0.3])]
sys.exit(0 if sum(changed) == 1 else 1)' || fail "the saved translation does not differ in one axis only: $(cat "$prefab")"

back=0
for _ in $(seq 1 4); do
    # Held long enough for a slow frame; more presses at the first entry change nothing.
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown ctrl
    sleep 0.4
    xdotool keydown z
    sleep 1.2
    xdotool keyup z
    sleep 0.2
    xdotool keyup ctrl
    sleep 1
    deselect
    capture undone
    read -r count undo_x undo_y _ <<< "$(analyse stats $rect "$output/undone.xwd")"
    if [ "$count" -gt 0 ] && [ $((undo_x - home_x)) -le 3 ] && [ $((home_x - undo_x)) -le 3 ] &&
        [ $((undo_y - home_y)) -le 3 ] && [ $((home_y - undo_y)) -le 3 ]; then
        back=1
        break
    fi
done
[ "$back" -eq 1 ] || fail "Ctrl+Z left the centroid at $undo_x $undo_y, not $home_x $home_y"

# "Add Contact Filter" lies under the window's disabled line; the clicks go down its left part
# until a save shows the filter.
added=0
for y in 700 692 708 684 716; do
    hold_click 1070 "$y"
    if save_until "Add Contact Filter" 'import json, sys; sys.exit(0 if "contactFilter" in json.load(open(sys.argv[1])) else 1)'; then
        added=1
        break
    fi
done
[ "$added" -eq 1 ] || fail "no click on Add Contact Filter wrote a contact filter"

# "Scene Prefab" is the first line of "Prefab Details" under its title and name.
scene=0
for y in 462 454 470 446 478; do
    hold_click 1021 "$y"
    if save_until "Scene Prefab" 'import json, sys; sys.exit(0 if "scene" in json.load(open(sys.argv[1])) else 1)'; then
        scene=1
        break
    fi
done
[ "$scene" -eq 1 ] || fail "no click on Scene Prefab wrote a scene section"
python3 - "$prefab" << 'PY' || fail "the scene section does not carry the settings' gravity: $(cat "$prefab")"
import json, sys
document = json.load(open(sys.argv[1]))
gravity = document["scene"].get("gravity")
sys.exit(0 if gravity is not None and all(abs(a - b) < 1e-5 for a, b in zip(gravity, [0.0, 0.0, -9.81]))
         and "contactFilter" in document else 1)
PY

exit_studio "studio after editing the records"
if grep -h "\[TARVO ERROR\]" "$work/details.out" "$work/studio.err"; then
    fail "the studio reported an engine error"
fi
echo "ok"
