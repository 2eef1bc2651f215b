#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace stored in its settings: a folder parts/ (holding
# a prefab), arm.glb, base.tarvo_prefab, arm.urdf and notes.txt. The asset browser's grid shows, left
# to right, the folder, the render model, the prefab, the URDF file and the text file in their
# colours; "Sort by Path" in the gear popup swaps the prefab and the URDF file; the "Prefab" swatch
# leaves the two prefabs; a double click on parts opens it and the mouse's back button comes back.
# File > Import > URDF... of a package outside the workspace writes arm.ordwin_bot into the open
# folder, whose tile shows selected at once. File > Exit ends with 0 and the settings file keeps the
# workspace; a folder auto-loaded over the file/folder limit is refused and the grid stays empty.
# Usage: studio_asset_browser_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools
studio="$(realpath "$studio")"

config="$work/config/ordwin"
ws="$work/workspace"
mkdir -p "$config" "$ws/parts"
printf '{"actors": {"rigid": [{"name": "wheel"}]}}\n' > "$ws/parts/wheel.tarvo_prefab"
printf '{"actors": {"rigid": [{"name": "base"}]}}\n' > "$ws/base.tarvo_prefab"
printf 'glTF' > "$ws/arm.glb"
printf '<robot name="arm"><link name="a"/></robot>\n' > "$ws/arm.urdf"
printf 'notes\n' > "$ws/notes.txt"

# The asset browser above the log console, inside the screen (the studio's window may reach past
# its right edge, and a popup opens towards it).
browser_x=0
browser_y=300
browser_width=960
write_layout() {
    cat > "$config/OrdwinStudio.ini" << INI
[Window][Asset Browser]
Pos=$browser_x,$browser_y
Size=$browser_width,440
Collapsed=0
INI
}
write_settings() {
    printf '%s\n' "$1" > "$config/OrdwinStudio.json"
}

# The tiles of an xwd capture, left to right, as colour names: the grid is right of the folder tree
# (200 wide) and the filter pane (150 wide) with their gaps, below the breadcrumb bar. A tile shows
# as a band of columns in which its picture's colour (a folder glyph, or a file glyph with its strip)
# covers many pixels; text and the other tiles' edges cover few.
tiles_shown() {
    python3 - "$1" "$2" "$3" "$browser_width" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
left, top, browser_width = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def pixel(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
colours = {"folder": (230, 190, 100), "green": (134, 197, 62), "violet": (128, 128, 255),
           "orange": (255, 165, 0)}
def classify(p):
    for name, c in colours.items():
        if all(abs(a - b) <= 12 for a, b in zip(p, c)):
            return name
    # The unknown kind's grey is drawn at alpha 192 over the tile's dark square.
    if 135 <= p[0] <= 175 and abs(p[0] - p[1]) <= 6 and abs(p[0] - p[2]) <= 8:
        return "grey"
    return None
# The pictures only: the kind texts in the same colours lie further down the tiles.
x0, x1 = left + 376, min(left + browser_width - 10, width)
y0, y1 = top + 60, min(top + 175, height)
columns = []
for x in range(x0, x1):
    counts = {}
    for y in range(y0, y1):
        name = classify(pixel(x, y))
        if name:
            counts[name] = counts.get(name, 0) + 1
    best = max(counts.items(), key=lambda kv: kv[1]) if counts else (None, 0)
    columns.append(best[0] if best[1] >= 6 else None)
shown, run, length = [], None, 0
for name in columns + [None]:
    if name == run:
        length += 1
        continue
    if run and length >= 8:
        shown.append(run)
    run, length = name, 1
print(" ".join(shown))
PY
}

# Whether a capture shows, right of the panes, a tile drawn selected (its background in the
# accent colour (0, 116, 229) under the picture) whose strip is the given colour.
selected_tile_strip() {
    python3 - "$1" "$2" "$3" "$4" "$browser_width" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
left, top = int(sys.argv[2]), int(sys.argv[3])
strip = tuple(int(v) for v in sys.argv[4].split(","))
right = min(left + int(sys.argv[5]) - 10, width)
def pixel(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
def near(p, c, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, c))
for y in range(top + 40, min(top + 430, height)):
    row = [near(pixel(x, y), (0, 116, 229)) for x in range(left + 376, right)]
    if sum(row) < 60:
        continue
    xs = [left + 376 + i for i, v in enumerate(row) if v]
    # The strip runs along the picture's bottom edge, above the selected label area.
    for dy in range(1, 40):
        if y - dy < 0:
            break
        if sum(1 for x in range(min(xs), max(xs)) if near(pixel(x, y - dy), strip)) >= 40:
            sys.exit(0)
sys.exit(1)
PY
}

capture() {
    # The pointer rests over the empty editor area: no tile is hovered or shows its tooltip.
    xdotool mousemove --window "$window" 640 120
    sleep 1.5
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
}

# Waits until the grid shows the tiles (a few frames, a rescan), retrying the capture.
expect_tiles() {
    local name="$1" expected="$2" shown=""
    for _ in $(seq 1 10); do
        capture "$name"
        shown="$(tiles_shown "$output/$name.xwd" "$wx" $((wy + browser_y)))"
        [ "$shown" = "$expected" ] && return 0
        sleep 0.5
    done
    fail "the grid shows '$shown', not '$expected' ($name)"
}

window_origin() {
    local WINDOW X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$window")"
    wx=$X
    wy=$Y
    ww=$WIDTH
    wh=$HEIGHT
}

# 1. The workspace from the settings, by type, then by path.
write_layout
write_settings "{\"assetBrowser\": {\"rootPaths\": [\"$ws\"]}}"
cd "$work"
mkdir -p "$work/pkg/urdf" "$work/pkg/meshes"
write_obj_cube "$work/pkg/meshes/link.obj"
cat > "$work/pkg/urdf/arm.urdf" << 'URDF'
<?xml version="1.0"?>
<robot name="arm">
  <link name="base">
    <visual><geometry><mesh filename="../meshes/link.obj"/></geometry></visual>
    <collision><geometry><mesh filename="../meshes/link.obj"/></geometry></collision>
  </link>
</robot>
URDF
# The import's file dialog starts in the studio's working folder.
cd "$work/pkg/urdf"
launch_studio browser
cd "$work"
window_origin
expect_tiles by_type "folder green violet orange grey"
# The gear sits at the window's top right; the popup opens at the pointer: four switches, a
# separator, then "Sort by Path".
click $((browser_width - 18)) $((browser_y + 40))
click $((browser_width + 50)) $((browser_y + 148))
expect_tiles by_path "folder green orange violet grey"

# 2. The "Prefab" swatch: every prefab below the open folder, no folders; clicked again, gone.
click 290 $((browser_y + 40 + 26 + 14 + 2 * 32 + 13))
expect_tiles prefab_filter "violet violet"
click 290 $((browser_y + 40 + 26 + 14 + 2 * 32 + 13))
expect_tiles no_filter "folder green orange violet grey"

# 3. A double click on parts opens it (its one prefab); the mouse's back button comes back.
xdotool mousemove --window "$window" 440 $((browser_y + 120))
sleep 0.5
xdotool click --repeat 2 --delay 90 1
sleep 0.8
expect_tiles parts "violet"
xdotool mousemove --window "$window" 800 $((browser_y + 200))
sleep 0.5
xdotool click 8
sleep 0.8
expect_tiles back "folder green orange violet grey"

# 4. File > Import > URDF... of the package: the bot is written into the open folder, and its
# tile shows selected without a refresh.
click 20 10
click 40 108
click 320 108
sleep 1
click $((ww / 2 - 320 + 60)) $((wh / 2 - 220 + 68))
click $((ww / 2 - 320 + 68)) $((wh / 2 + 220 - 18))
sleep 1
click $((ww / 2 - 300 + 66)) $((wh / 2 + 350 - 20))
for _ in $(seq 1 120); do
    [ -f "$ws/arm.ordwin_bot" ] && break
    sleep 0.5
done
[ -f "$ws/arm.ordwin_bot" ] || fail "no arm.ordwin_bot in the workspace: $(ls -a "$ws"; grep -i urdf "$work/browser.out" || true)"
[ ! -e "$work/pkg/urdf/arm.ordwin_bot" ] || fail "the import wrote beside the URDF file, not into the open folder"
selected=""
for _ in $(seq 1 20); do
    capture imported
    selected_tile_strip "$output/imported.xwd" "$wx" $((wy + browser_y)) 255,165,0 && selected=1 && break
    sleep 0.5
done
[ -n "$selected" ] || fail "the imported bot's tile does not show selected"

# 5. File > Exit: the workspace and the open folder are in the settings file.
exit_studio "studio with the workspace"
python3 - "$config/OrdwinStudio.json" "$ws" << 'PY' || fail "the settings file does not keep the workspace: $(cat "$config/OrdwinStudio.json")"
import json, sys
browser = json.load(open(sys.argv[1]))["assetBrowser"]
sys.exit(0 if browser["rootPaths"] == [sys.argv[2]] and browser["lastPath"] == sys.argv[2] else 1)
PY

# 6. A folder of 11 entries auto-loaded with a limit of 10 is refused; the grid stays empty.
mkdir -p "$work/large"
for i in $(seq 1 11); do
    : > "$work/large/file$i.txt"
done
write_layout
write_settings '{"assetBrowser": {"fileFolderLimit": 10}}'
launch_studio large TARVO_AUTO_LOAD="$work/large"
window_origin
expect_tiles large ""
exit_studio "studio after the refused folder"
grep -q "Not adding '$work/large' as an Asset Browser root: it contains more than 10 files/folders." \
    "$work/large.out" || fail "the refusal is not logged: $(cat "$work/large.out")"
echo "ok"
