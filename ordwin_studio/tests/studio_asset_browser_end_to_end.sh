#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace stored in its settings: a folder parts/ (holding
# a prefab), arm.glb, base.tarvo_prefab, arm.urdf and notes.txt. The asset browser's grid shows, left
# to right, the folder, the render model, the prefab, the URDF file and the text file in their
# colours; "Sort by Path" in the gear popup swaps the prefab and the URDF file; the "Prefab" swatch
# leaves the two prefabs; a double click on parts opens it and the mouse's back button comes back.
# File > Import > URDF... of a package outside the workspace writes arm.ordwin_bot beside the URDF,
# not into the open folder; that folder joins the workspace and the bot's tile shows selected there
# at once. File > Exit ends with 0 and the settings file keeps the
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

source "$(dirname "${BASH_SOURCE[0]}")/studio_asset_browser_e2e_common.sh"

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
# The studio runs in the package's folder; the import's file dialog starts in the open folder all
# the same.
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

# 4. File > Import > URDF... of the package: the bot is written beside the URDF, and its tile shows
# selected without a refresh. The dialog (640 x 440, centred) starts in the open folder: the
# package's URDF file is named by its whole path in the file name field.
click 20 10
click 40 108
click 320 108
sleep 1
ctrl_click_type $((ww / 2 - 320 + 200)) $((wh / 2 + 220 - 60)) "$work/pkg/urdf/arm.urdf"
click $((ww / 2 - 320 + 68)) $((wh / 2 + 220 - 18))
sleep 1
click $((ww / 2 - 300 + 66)) $((wh / 2 + 350 - 20))
for _ in $(seq 1 120); do
    [ -f "$work/pkg/urdf/arm.ordwin_bot" ] && break
    sleep 0.5
done
[ -f "$work/pkg/urdf/arm.ordwin_bot" ] ||
    fail "no arm.ordwin_bot beside the URDF: $(ls -a "$work/pkg/urdf"; grep -i urdf "$work/browser.out" || true)"
[ ! -e "$ws/arm.ordwin_bot" ] || fail "the import wrote into the open folder, not beside the URDF file"
selected=""
for _ in $(seq 1 20); do
    capture imported
    selected_tile_strip "$output/imported.xwd" "$wx" $((wy + browser_y)) 255,165,0 && selected=1 && break
    sleep 0.5
done
[ -n "$selected" ] || fail "the imported bot's tile does not show selected"

# 5. File > Exit: the workspace, with the imported bot's folder, and the open folder are in the
# settings file.
exit_studio "studio with the workspace"
python3 - "$config/OrdwinStudio.json" "$ws" "$work/pkg/urdf" << 'PY' || fail "the settings file does not keep the workspace: $(cat "$config/OrdwinStudio.json")"
import json, sys
browser = json.load(open(sys.argv[1]))["assetBrowser"]
sys.exit(0 if browser["rootPaths"] == [sys.argv[2], sys.argv[3]] and browser["lastPath"] == sys.argv[3] else 1)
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
