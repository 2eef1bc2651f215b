#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace of box.obj (magenta) and cell.tarvo_prefab using
# "./box.obj", open in the asset browser, and manages its files from there. Empty space's
# "New Folder..." named props with Enter makes props/, and Escape on a second one leaves no "New
# Folder"; "Create" > "Prefab..." named walls writes an empty prefab, which a drag moves onto the
# props tile and a drag with Ctrl copies back onto the breadcrumb's root button. With cell open in
# its tab, Delete on box keeps it and shows the 600-pixel-wide "Cannot Delete" dialog at the
# screen's centre until "OK"; the tile menu's "Rename" makes box crate, and Ctrl+S in cell's tab
# writes "./crate.obj"; Ctrl+D on crate gives crate_2.obj, which Escape deletes again. File > Exit
# ends with 0 and no "[TARVO ERROR]" line.
# Usage: studio_asset_browser_files_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
# The whole window on the screen: the dialogs centre on the window.
e2e_screen=1920x1080x24
require_display_tools
studio="$(realpath "$studio")"

config="$work/config/ordwin"
ws="$work/ws"
mkdir -p "$config" "$ws"
write_magenta_cube "$ws"
sed 's/cube.mtl/box.mtl/' "$ws/cube.obj" > "$ws/box.obj"
mv "$ws/cube.mtl" "$ws/box.mtl"
rm "$ws/cube.obj"
printf '{"actors": {"rigid": [{"name": "box", "renderModel": "./box.obj"}]}}\n' > "$ws/cell.tarvo_prefab"

source "$(dirname "${BASH_SOURCE[0]}")/studio_asset_browser_e2e_common.sh"

# Tile i of the grid's first row (left of it the folder tree and the filter pane) and a point of
# empty space below the row.
tile_x() { echo $((434 + 108 * $1)); }
tile_y=$((browser_y + 110))
empty_x=800
empty_y=$((browser_y + 330))

# Waits until the file test (an argument list for test) holds, a few seconds at most.
wait_for() {
    for _ in $(seq 1 20); do
        test "$@" && return 0
        sleep 0.5
    done
    return 1
}

# A right click at the point and the menu's entry at the offset below it.
menu_entry() {
    hold_click "$1" "$2" 3
    hold_click $(($1 + 40)) $(($2 + $3))
}

# Presses on tile FROM, moves in steps to X Y with the button held (Ctrl too with "ctrl") and
# releases there.
drag_tile() {
    local from_x="$(tile_x "$1")" to_x="$2" to_y="$3" modifier="${4:-}"
    xdotool mousemove --window "$window" "$from_x" "$tile_y"
    sleep 0.5
    [ -z "$modifier" ] || xdotool keydown "$modifier"
    xdotool mousedown 1
    sleep 0.3
    for step in 1 2 3 4 5 6; do
        xdotool mousemove --window "$window" $((from_x + (to_x - from_x) * step / 6)) \
            $((tile_y + (to_y - tile_y) * step / 6))
        sleep 0.2
    done
    sleep 0.5
    xdotool mouseup 1
    sleep 0.5
    [ -z "$modifier" ] || xdotool keyup "$modifier"
    sleep 0.5
}

# Types a name into the rename field that has the keyboard and confirms it with KEY.
type_name() {
    sleep 0.5
    xdotool type --delay 80 "$1"
    sleep 0.3
    press_key "$2"
}

write_layout
write_settings "{\"assetBrowser\": {\"rootPaths\": [\"$ws\"], \"showUnknownFiles\": false}}"
cd "$work"
# Files under the temporary folder are read-only to the studio: the workspace is outside it.
mkdir -p "$work/tmp"
launch_studio files TMPDIR="$work/tmp"
window_origin
expect_tiles start "green violet"

# 1. "New Folder..." named props; a second one abandoned with Escape.
menu_entry $empty_x $empty_y 18
wait_for -d "$ws/New Folder" || fail "\"New Folder...\" made no folder: $(ls "$ws")"
type_name props Return
wait_for -d "$ws/props" || fail "the new folder was not named props: $(ls "$ws")"
[ ! -e "$ws/New Folder" ] || fail "\"New Folder\" stayed beside props"
menu_entry $empty_x $empty_y 18
wait_for -d "$ws/New Folder" || fail "the second \"New Folder...\" made no folder"
sleep 0.5
press_key Escape
wait_for ! -e "$ws/New Folder" || fail "Escape on the new folder's name left it: $(ls "$ws")"
expect_tiles props "folder green violet"

# 2. "Create" > "Prefab..." named walls: an empty prefab, moved onto props and copied back with Ctrl
# onto the breadcrumb's root button.
hold_click $empty_x $empty_y 3
xdotool mousemove --window "$window" $((empty_x + 40)) $((empty_y + 40))
sleep 1
hold_click $((empty_x + 200)) $((empty_y + 40 + 46))
wait_for -f "$ws/Prefab.tarvo_prefab" || fail "\"Prefab...\" wrote no prefab: $(ls "$ws")"
type_name walls Return
wait_for -f "$ws/walls.tarvo_prefab" || fail "the new prefab was not named walls: $(ls "$ws")"
[ ! -e "$ws/Prefab.tarvo_prefab" ] || fail "Prefab.tarvo_prefab stayed"
python3 - "$ws/walls.tarvo_prefab" << 'PY' || fail "walls.tarvo_prefab is no empty prefab: $(cat "$ws/walls.tarvo_prefab")"
import json, sys
prefab = json.load(open(sys.argv[1]))
actors = prefab.get("actors", {})
sys.exit(0 if all(not v for v in actors.values()) else 1)
PY
expect_tiles walls "folder green violet violet"
drag_tile 3 "$(tile_x 0)" "$tile_y"
wait_for -f "$ws/props/walls.tarvo_prefab" || fail "walls did not move onto props: $(ls -R "$ws")"
[ ! -e "$ws/walls.tarvo_prefab" ] || fail "walls stayed beside props after the move"
expect_tiles moved "folder green violet"
xdotool mousemove --window "$window" "$(tile_x 0)" "$tile_y"
sleep 0.5
xdotool click --repeat 2 --delay 90 1
sleep 0.8
expect_tiles in_props "violet"
drag_tile 0 382 $((browser_y + 42)) ctrl
wait_for -f "$ws/walls.tarvo_prefab" || fail "walls was not copied onto the root button: $(ls -R "$ws")"
[ -f "$ws/props/walls.tarvo_prefab" ] || fail "the copy with Ctrl moved walls"
hold_click 382 $((browser_y + 42))
expect_tiles back_home "folder green violet violet"

# 3. cell open in its tab; box selected and Delete: box stays and "Cannot Delete" shows, 600 wide at
# the screen's centre, until "OK".
capture before_cell_open
opened=""
for _ in 1 2 3; do
    xdotool mousemove --window "$window" "$(tile_x 2)" "$tile_y"
    sleep 0.5
    xdotool click --repeat 2 --delay 90 1
    # The tab draws over the empty editor area above the browser.
    changes_within 100 60 1000 200 before_cell_open 30 && opened=1 && break
done
[ -n "$opened" ] || fail "a double click on cell never opened its tab"
hold_click "$(tile_x 1)" "$tile_y"
capture selected
xdotool mousemove --window "$window" "$(tile_x 1)" "$tile_y"
sleep 0.5
press_key Delete
sleep 1
[ -f "$ws/box.obj" ] || fail "Delete removed box.obj, which cell uses"
capture blocked
read -r modal_width modal_x modal_y modal_bottom <<< "$(modal_shown "$output/blocked.xwd" "$output/selected.xwd")"
[ "$modal_width" -ge 596 ] && [ "$modal_width" -le 600 ] && [ $((modal_x - 960)) -ge -2 ] &&
    [ $((modal_x - 960)) -le 2 ] && [ $((modal_y - 540)) -ge -3 ] && [ $((modal_y - 540)) -le 3 ] ||
    fail "no dialog 600 wide at the screen's centre after Delete: '$modal_width' at '$modal_x' '$modal_y'"
sleep 2
capture still_blocked
read -r width _ <<< "$(modal_shown "$output/still_blocked.xwd" "$output/selected.xwd")"
[ "$width" = "$modal_width" ] || fail "the dialog went before \"OK\""
# "OK" sits at the dialog's bottom left, inside its padding.
hold_click $((modal_x - 300 + 8 + 60)) $((modal_bottom - 8 - 10))
capture unblocked
read -r width _ <<< "$(modal_shown "$output/unblocked.xwd" "$output/selected.xwd")"
[ "$width" = 0 ] || fail "\"OK\" left the dialog open"
[ -f "$ws/box.obj" ] || fail "box.obj went with the dialog"

# 4. The tile menu's "Rename" to crate; Ctrl+S in cell's tab writes the new name.
menu_entry "$(tile_x 1)" "$tile_y" 86
type_name crate Return
wait_for -f "$ws/crate.obj" || fail "\"Rename\" to crate made no crate.obj: $(ls "$ws")"
[ ! -e "$ws/box.obj" ] || fail "box.obj stayed beside crate.obj"
xdotool mousemove --window "$window" 640 120
xdotool keydown ctrl
press_key s
xdotool keyup ctrl
grep -q '"./crate.obj"' "$ws/cell.tarvo_prefab" ||
    { sleep 2; grep -q '"./crate.obj"' "$ws/cell.tarvo_prefab"; } ||
    fail "Ctrl+S in cell's tab did not write \"./crate.obj\": $(cat "$ws/cell.tarvo_prefab")"

# 5. Ctrl+D on crate gives crate_2.obj, named in place; Escape deletes it again.
hold_click "$(tile_x 1)" "$tile_y"
xdotool keydown ctrl
press_key d
xdotool keyup ctrl
wait_for -f "$ws/crate_2.obj" || fail "Ctrl+D on crate made no crate_2.obj: $(ls "$ws")"
sleep 0.5
press_key Escape
wait_for ! -e "$ws/crate_2.obj" || fail "Escape on the duplicate's name left crate_2.obj"
[ -f "$ws/crate.obj" ] || fail "Escape on the duplicate's name took crate.obj"

exit_studio "studio after the file operations"
if grep -h "\[TARVO ERROR\]" "$work/files.out" "$work/studio.err"; then
    fail "the run logged an error"
fi
echo "ok"
