#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace open in its asset browser: crate.obj (a yellow
# cube) and box.tarvo_prefab, whose one static rigid actor Box shows cube.obj (a magenta cube),
# opened by TARVO_AUTO_LOAD. Box's row clicked fills "Actor Details"; the crate.obj tile dragged
# from the browser's grid onto the "Render Model" slot there turns the viewport's magenta cube
# yellow, and Ctrl+S writes "./crate.obj". File > Exit ends with status 0 and no engine error.
# Usage: studio_prefab_drop_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

config="$work/config/ordwin"
ws="$work/workspace"
mkdir -p "$config" "$ws" "$work/tmp"
# The record windows on the screen's right edge, beside the framed cube; the browser along the
# bottom, under the part of the viewport the checks look at.
browser_top=780
cat > "$config/OrdwinStudio.ini" << INI
[Window][Prefab Hierarchy]
Pos=1000,60
Size=280,200
Collapsed=0

[Window][Actor Details]
Pos=1000,270
Size=280,740
Collapsed=0

[Window][Asset Browser]
Pos=0,$browser_top
Size=990,240
Collapsed=0
INI
cat > "$config/OrdwinStudio.json" << JSON
{"windowVisibility": {"Prefab Hierarchy": true, "Actor Details": true, "Asset Browser": true,
 "Prefab Details": false, "Contact Filter": false, "Log Console": false},
 "assetBrowser": {"rootPaths": ["$ws"], "showDirectoryTree": false, "showFilters": false}}
JSON
touch "$ws/.ordwin_root"
write_magenta_cube "$ws"
printf 'newmtl yellow\nKd 1.0 1.0 0.0\n' > "$ws/crate.mtl"
sed 's/^mtllib cube.mtl$/mtllib crate.mtl/; s/^usemtl magenta$/usemtl yellow/' "$ws/cube.obj" > "$ws/crate.obj"
prefab="$ws/box.tarvo_prefab"
cat > "$prefab" << 'JSON'
{"actors": {"rigid": [{"name": "Box", "isStatic": true, "renderModel": "./cube.obj", "translation": [0.0, 0.0, 0.3]}]}}
JSON

# The centre of the pixels of a colour ("magenta", or "green" for the render-model kind's
# (134, 197, 62)) in an area (LEFT TOP WIDTH HEIGHT) of a capture: "X Y", or "none" under 50 pixels.
centre_of() {
    python3 - "$@" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, bpl = f[0] + f[19] * 12, f[12]
colour = sys.argv[2]
left, top, width, height = (int(v) for v in sys.argv[3:7])
def wanted(r, g, b):
    if colour == "magenta":
        return r > 140 and b > 140 and g < 90
    return abs(r - 134) <= 12 and abs(g - 197) <= 12 and abs(b - 62) <= 12
xs, ys = [], []
for y in range(top, top + height):
    for x in range(left, left + width):
        o = base + y * bpl + x * 4
        b, g, r = data[o:o + 3]
        if wanted(r, g, b):
            xs.append(x)
            ys.append(y)
print("none" if len(xs) < 50 else "%d %d" % (sum(xs) // len(xs), sum(ys) // len(ys)))
PY
}

launch_studio drop TARVO_AUTO_LOAD="$prefab" TMPDIR="$work/tmp"
viewport_geometry
# The viewport above the browser, left of the record windows.
rect="$vp_left $vp_top $((1000 - vp_left - 10)) $((browser_top - vp_top - 10))"
capture_until home 30 'count > 1000' || fail "no magenta cube in the viewport ($count pixels)"

# Box's row until "Actor Details" shows its render model slot (the magenta cube's thumbnail is the
# window's only magenta): the slot's centre in slot_x, slot_y.
select_box() {
    local slot="none"
    for _ in 1 2 3 4 5; do
        hold_click 1020 162
        capture selected
        slot="$(centre_of "$output/selected.xwd" magenta 1000 270 280 740)"
        [ "$slot" = "none" ] || break
    done
    [ "$slot" != "none" ] || fail "Actor Details shows no render model slot for Box"
    read -r slot_x slot_y <<< "$slot"
}

select_box
# The crate.obj tile's picture: the grid's one green file glyph (crate.obj is not loaded yet),
# above the tiles' kind strips and texts.
tile="$(centre_of "$output/selected.xwd" green 0 $((browser_top + 50)) 990 100)"
[ "$tile" != "none" ] || fail "the browser shows no crate.obj tile"
read -r tile_x tile_y <<< "$tile"

# Pressed on the tile, carried over the slot in steps with the button held and released there; a
# click on empty viewport space then clears the selection, whose highlight tints the cube. A drag
# that slow frames missed is made again.
yellow=0
for attempt in 1 2 3; do
    [ "$attempt" -eq 1 ] || select_box
    xdotool mousemove --window "$window" "$tile_x" "$tile_y"
    sleep 0.8
    xdotool mousedown 1
    sleep 0.6
    for step in 1 2 3 4 5 6 7 8 9 10; do
        xdotool mousemove --window "$window" $((tile_x + (slot_x - tile_x) * step / 10)) \
            $((tile_y + (slot_y - tile_y) * step / 10))
        sleep 0.2
    done
    sleep 0.8
    xdotool mouseup 1
    sleep 1
    hold_click $((vp_left + 40)) $((vp_top + 60))
    for _ in $(seq 1 10); do
        capture dropped
        read -r count _ <<< "$(analyse stats $rect "$output/dropped.xwd")"
        read -r yellow _ <<< "$(analyse yellow $rect "$output/dropped.xwd")"
        [ "$yellow" -gt 1000 ] && [ $((count * 50)) -le "$yellow" ] && break 2
    done
done
[ "$yellow" -gt 1000 ] && [ $((count * 50)) -le "$yellow" ] ||
    fail "after the drop the viewport shows $yellow yellow and $count magenta pixels"

# Saving again writes the same file, so a chord that a slow frame lost is pressed again.
saved=""
for try in $(seq 0 119); do
    [ $((try % 20)) -ne 0 ] || press_chord ctrl s
    python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["actors"]["rigid"][0].get("renderModel") == "./crate.obj" else 1)' \
        "$prefab" 2> /dev/null && saved=1 && break
    sleep 0.5
done
[ -n "$saved" ] || fail "Ctrl+S did not write ./crate.obj: $(cat "$prefab")"

exit_studio "studio after the drop"
if grep -h "\[TARVO ERROR\]" "$work/drop.out" "$work/studio.err"; then
    fail "the studio reported an engine error"
fi
echo "ok"
