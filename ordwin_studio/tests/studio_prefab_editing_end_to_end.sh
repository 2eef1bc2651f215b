#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab holding one rigid actor Box (a magenta
# cube render model) and edits it through "Prefab Hierarchy" with xdotool: a right click under the
# rows creates Rigid1; a click on Box's row and Delete take the cube off the viewport and Ctrl+Z
# brings it back; Ctrl+C and Ctrl+V add Box1 with Box's fields; Ctrl+Z and Ctrl+Y step back and
# forth through the edits (no further back than the file as loaded). Ctrl+S writes each state, and
# File > Exit ends the studio with status 0 and no engine error.
# Usage: studio_prefab_editing_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace" "$work/tmp"
# The studio treats files under the system temporary folder (where the work folder is) as
# read-only: its own temporary folder is elsewhere, so that the prefab can be saved.
# The hierarchy window sits on the screen's right edge, beside the framed cube (the default
# layout puts it right of a 1280-pixel screen).
cat > "$work/config/ordwin/OrdwinStudio.ini" << 'INI'
[Window][Prefab Hierarchy]
Pos=1000,60
Size=280,500
Collapsed=0
INI
touch "$work/workspace/.ordwin_root"
write_magenta_cube "$work/workspace"
prefab="$work/workspace/box.tarvo_prefab"
cat > "$prefab" << 'JSON'
{"actors": {"rigid": [{"name": "Box", "renderModel": "./cube.obj", "translation": [0.0, 0.0, 0.3]}]}}
JSON

# Whether the saved prefab's rigid actors are exactly the names given, Box's fields unchanged in
# every copy of it (Box1 included).
rigid_names_are() {
    python3 - "$prefab" "$@" << 'PY'
import json, sys
try:
    rigid = json.load(open(sys.argv[1])).get("actors", {}).get("rigid", [])
except ValueError:
    sys.exit(1)
names = [actor.get("name", "") for actor in rigid]
if names != sys.argv[2:]:
    sys.exit(1)
for actor in rigid:
    if actor["name"].startswith("Box"):
        if actor.get("renderModel") != "./cube.obj" or abs(actor.get("translation", [0, 0, 0])[2] - 0.3) > 1e-6:
            sys.exit(1)
    elif len(actor) != 1:
        sys.exit(1)  # a created actor has only its name off the defaults
sys.exit(0)
PY
}

# Ctrl+S, then waits for the file to hold the rigid actors named.
save_expecting() {
    local step="$1"
    shift
    # A save that a slow frame missed is asked again (saving twice writes the same file).
    for attempt in $(seq 1 40); do
        [ $((attempt % 10)) -eq 1 ] && press_chord ctrl s
        rigid_names_are "$@" && return 0
        sleep 0.5
    done
    fail "after $step the saved prefab does not hold the rigid actors $*: $(cat "$prefab")"
}

launch_studio editing TARVO_AUTO_LOAD="$prefab" TMPDIR="$work/tmp"
viewport_geometry
# The magenta is counted left of the hierarchy window.
rect="$vp_left $vp_top $((1000 - vp_left - 10)) $vp_height"

# The home view eases in: wait until the cube covers the viewport's centre and two captures in a
# row agree on its area to 2%.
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
home_count=$count

# A right click under the rows, "Create Rigid" (the menu's first item, where the menu opens). A
# slow frame can miss either press, and on a loaded machine the new actor can reach the file late:
# the right click is repeated until the menu is drawn, the item's click until the menu is gone
# (never again once it is, which would create a second actor), and the save is read back as long
# as it takes.
menu_closed() {
    local changed _
    for _ in $(seq 1 30); do
        grab after_item
        read -r changed _ <<< "$(analyse diff $((X + 1110)) $((Y + 404)) 140 20 \
            "$output/before_menu.xwd" "$output/after_item.xwd")"
        [ "$changed" -le 50 ] && return 0
        sleep 0.5
    done
    return 1
}
opened=0
for _ in 1 2 3 4 5 6; do
    grab before_menu
    hold_click 1100 400 3
    changes_within 1110 404 140 20 before_menu 15 && opened=1 && break
    press_key Escape
done
[ "$opened" -eq 1 ] || fail "the hierarchy's menu never opened"
for _ in 1 2 3; do
    hold_click 1140 414
    menu_closed && break
done
save_expecting "Create Rigid" Box Rigid1

# Box's row is the table's first, sorted by name; Delete takes it away. The pointer then rests
# under the rows: over a row it would tint that row's actor in the viewport.
# A slow frame can miss the click: Delete would then find nothing selected. The row is clicked
# until the viewport shows the selection's orange highlight.
select_box() {
    for _ in 1 2 3 4 5 6; do
        click 1020 162
        xdotool mousemove --window "$window" 1100 450
        sleep 0.3
        for _ in $(seq 1 20); do
            capture selected
            [ "$(analyse orange $rect "$output/selected.xwd")" -gt 50 ] && return 0
        done
    done
    fail "a click on Box's row never selected it"
}
select_box
press_key Delete
capture_until deleted 10 'count * 10 < home_count' || fail "Delete left $count of $home_count magenta pixels"
press_chord ctrl z
capture_until undone 10 'count * 10 >= home_count * 9' ||
    fail "Ctrl+Z brought back $count of $home_count magenta pixels"
save_expecting "Delete and Ctrl+Z" Box Rigid1

# Copy and paste Box: Box1, with Box's fields. Pasting twice would add two, so the chords are
# pressed again only while the hierarchy's rows below Box have not changed (Box1 sorts in there).
select_box
pasted=""
for _ in 1 2 3; do
    grab before_paste
    press_chord ctrl c
    press_chord ctrl v
    changes_within 1010 172 240 48 before_paste 30 && pasted=1 && break
done
[ -n "$pasted" ] || fail "Ctrl+C and Ctrl+V never added a row to the hierarchy"
save_expecting "Ctrl+C and Ctrl+V" Box Rigid1 Box1

# Back to the file as loaded, and no further; then forward again.
# Each step is saved and read back before the next, so that no two chords fall into one slow frame.
press_chord ctrl z
save_expecting "Ctrl+Z" Box Rigid1
press_chord ctrl z
save_expecting "two Ctrl+Z" Box
press_chord ctrl z
save_expecting "a third Ctrl+Z" Box
press_chord ctrl y
save_expecting "Ctrl+Y" Box Rigid1
press_chord ctrl y
save_expecting "two Ctrl+Y" Box Rigid1 Box1

exit_studio "studio after editing the prefab"
if grep -h "\[TARVO ERROR\]" "$work/editing.out" "$work/studio.err"; then
    fail "the studio reported an engine error"
fi
echo "ok"
