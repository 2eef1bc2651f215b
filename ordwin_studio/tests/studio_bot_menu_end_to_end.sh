#!/usr/bin/env bash
# Runs the real ordwin_studio binary through the bot editor's "Bot" menu. The arm URDF package is
# imported (arm.ordwin_bot); opened in its tab, Bot > "Export URDF" saves it as arm_export.urdf in
# its folder through the file dialog and the question window (Enter), with its meshes as OBJ and
# STL files in meshes/ and the joint's effort and velocity; a second export asks before replacing
# the files it names; a start on that file imports it again as arm_export.ordwin_bot, with
# arm.ordwin_bot's links, joints, limits and meshes. Bot > "Bake Mass &
# Inertial Properties" and Ctrl+S write the baked values into arm.ordwin_bot. Bot > "Export Prefab"
# into a folder entered with Return writes a prefab whose files are all there and which opens;
# Help > "Documentation" opens the documentation folder. No run logs an engine error, and File >
# Exit ends each with 0.
# Usage: studio_bot_menu_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools
studio="$(realpath "$studio")"

mkdir -p "$work/config/ordwin" "$work/tmp"
write_arm "$work/arm"
folder="$work/arm/urdf"
bot="$folder/arm.ordwin_bot"
# Imports write beside the URDF; the asset browser shows that folder.
printf '{"assetBrowser": {"rootPaths": ["%s"], "lastPath": "%s"}}\n' "$folder" "$folder" \
    > "$work/config/ordwin/OrdwinStudio.json"

no_engine_errors() {
    if grep -F "[TARVO ERROR]" "$work/$1.out" "$work/studio.err"; then
        fail "the log of run $1 holds engine errors"
    fi
}
# Starts the studio on the file (in the URDF's folder, where the file dialog then opens) and
# leaves the window's geometry in X Y WIDTH HEIGHT.
start_on() {
    cd "$folder"
    launch_studio "$1" TARVO_AUTO_LOAD="$2" TMPDIR="$work/tmp"
    cd - > /dev/null
    eval "$(xdotool getwindowgeometry --shell "$window")"
    sleep 2
}
# Waits up to SECONDS for the file in the URDF's folder; fails naming WHAT otherwise.
await_file() {
    for _ in $(seq 1 $(($2 * 2))); do
        [ -f "$folder/$1" ] && return 0
        sleep 0.5
    done
    fail "$3 wrote no $1: $(ls "$folder")"
}
# The URDF window's Import button, then a wait of up to 60 s for the bot file.
import_as() {
    click $((WIDTH / 2 - 300 + 66)) $((HEIGHT / 2 + 350 - 20))
    await_file "$1" 60 "the import"
    # The batch's last files follow the bot's.
    sleep 2
}
# An entry of the "Bot" menu (right of File, Edit and Window) by its row.
bot_menu() {
    menu_item 165 14 200 "$1" "Bot"
}
readonly export_prefab_row=62 export_urdf_row=86 bake_row=136
# "Help" follows the bot editor's "Bot" menu.
readonly help_menu_x=205

# 1. The arm imported.
start_on import "$folder/arm.urdf"
import_as arm.ordwin_bot
exit_studio "studio after the first import"
no_engine_errors import

# 2. Bot > Export URDF, saved as arm_export.urdf in the bot's folder through the file dialog (640 x
# 440, centred: its file name field and its Save button at the bottom). The field proposes
# "arm.urdf": the name typed replaces it. The question window that follows writes on Enter.
# The entry of the Bot menu at ROW opens its dialog (captures named after TAG, WHAT in a failure);
# TEXT replaces what its name or folder field holds.
type_into_dialog() {
    local tag="$1" row="$2" what="$3" text="$4"
    grab "before_dialog_$tag"
    bot_menu "$row"
    wait_for_change $((WIDTH / 2 - 320 + 20)) $((HEIGHT / 2 + 220 - 70)) 600 60 "before_dialog_$tag" "$what"
    sleep 1
    ctrl_click_type $((WIDTH / 2 - 320 + 200)) $((HEIGHT / 2 + 220 - 60)) "$text"
}
start_on export "$bot"
export_as() {
    type_into_dialog "export_$1" $export_urdf_row "the Export URDF dialog" arm_export.urdf
    sleep 0.5
    click $((WIDTH / 2 - 320 + 68)) $((HEIGHT / 2 + 220 - 26))
    sleep 1
}
export_as first
[ ! -e "$folder/arm_export.urdf" ] || fail "arm_export.urdf was written before the question was answered"
press_key Return
await_file arm_export.urdf 10 "Export URDF"
grep -q '<robot' "$folder/arm_export.urdf" || fail "arm_export.urdf holds no robot: $(cat "$folder/arm_export.urdf")"
grep -q 'effort="10" velocity="1"' "$folder/arm_export.urdf" || fail "the limit lost its effort or velocity"
grep -q 'filename="meshes/base.obj"' "$folder/arm_export.urdf" || fail "the base's render model is no OBJ file"
grep -q 'filename="meshes/base.stl"' "$folder/arm_export.urdf" || fail "the base's collision model is no STL file"
if grep -q '\.glb\|\.tarvo\.h5' "$folder/arm_export.urdf"; then
    fail "arm_export.urdf names models other URDF readers cannot open"
fi
# A second export of the same name asks first (the log, written out at exit, names the files it
# would replace); nothing is written while it asks, and Escape keeps the files.
printf 'kept' > "$folder/arm_export.urdf"
export_as second
sleep 1
[ "$(cat "$folder/arm_export.urdf")" = kept ] || fail "the second export replaced arm_export.urdf without asking"
press_key Escape
sleep 1
[ "$(cat "$folder/arm_export.urdf")" = kept ] || fail "a cancelled question replaced arm_export.urdf"
export_as third
press_key Return
for _ in $(seq 1 20); do
    grep -q '<robot' "$folder/arm_export.urdf" && break
    sleep 0.5
done
grep -q '<robot' "$folder/arm_export.urdf" || fail "the confirmed export did not replace arm_export.urdf"
exit_studio "studio after Export URDF"
no_engine_errors export
grep -q "Export URDF: .* will be replaced once confirmed: $folder/arm_export.urdf, $folder/meshes/" "$work/export.out" \
    || fail "the second export did not name the files it would replace"

# 3. The exported file imported again, as a bot named after the file: the same links, joints and
# limits, and every model there.
start_on reimport "$folder/arm_export.urdf"
import_as arm_export.ordwin_bot
exit_studio "studio after importing the exported URDF"
no_engine_errors reimport
python3 - "$bot" "$folder/arm_export.ordwin_bot" << 'PY' || fail "arm_export.ordwin_bot is not arm.ordwin_bot's robot"
import json, os, sys
first, second = (json.load(open(path)) for path in sys.argv[1:3])
def links(bot):
    return [(l["name"], l.get("parentLink", -1)) for l in bot["links"]]
def joints(bot):
    return [(j["name"], j.get("type"), [round(v, 6) for v in j.get("axis", [])], j.get("effortLimit"),
             j.get("velocityLimit")) for j in bot["joints"]]
if links(first) != links(second):
    sys.exit("links %s, not %s" % (links(second), links(first)))
if joints(first) != joints(second):
    sys.exit("joints %s, not %s" % (joints(second), joints(first)))
for a, b in zip(first["links"], second["links"]):
    for key in ("renderModel", "shape"):
        if (key in a) != (key in b):
            sys.exit("link %s: %s on one side only" % (a["name"], key))
        # Bot files name the models in their folder relative to themselves.
        if key in b and not os.path.isfile(os.path.join(os.path.dirname(sys.argv[2]), b[key])):
            sys.exit("link %s: %s %s is missing" % (b["name"], key, b[key]))
PY

# 4. Bot > Bake Mass & Inertial Properties and Ctrl+S: the base (no inertial in the URDF, a
# collision mesh) now carries its mass, centre of mass and inertia.
# A click a slow frame loses bakes nothing, and baking again changes nothing: each attempt bakes
# and saves.
start_on bake "$bot"
baked=""
for attempt in 1 2 3; do
    bot_menu $bake_row
    sleep 1
    press_chord ctrl s
    for _ in $(seq 1 10); do
        if python3 -c "import json, sys; base = json.load(open(sys.argv[1]))['links'][0]; \
sys.exit(0 if base.get('mass', 0) > 0 and 'centerOfMass' in base and 'momentOfInertia' in base else 1)" "$bot"; then
            baked=1
            break 2
        fi
        sleep 0.5
    done
done
[ -n "$baked" ] || fail "after Bake and Ctrl+S the base link holds no baked mass: $(cat "$bot")"
exit_studio "studio after baking"
no_engine_errors bake

# 5. Bot > Export Prefab into a folder typed into the folder dialog and entered with Return: the
# prefab names only files that are there, and it opens in the prefab editor without an error.
# Help > Documentation opens the documentation folder (through a stand-in for the desktop's
# opener) and lists the keys.
mkdir -p "$work/exported" "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$work/opened" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
PATH="$work/bin:$PATH" start_on prefab "$bot"
exported=""
for attempt in 1 2 3; do
    type_into_dialog "prefab_$attempt" $export_prefab_row "the Export Prefab dialog" "$work/exported"
    press_key Return
    for _ in $(seq 1 20); do
        [ -f "$work/exported/arm.tarvo_prefab" ] && exported=1 && break 2
        sleep 0.5
    done
    press_key Escape
done
[ -n "$exported" ] || fail "Export Prefab wrote no arm.tarvo_prefab: $(ls -R "$work/exported")"
python3 - "$work/exported/arm.tarvo_prefab" << 'PY' || fail "the exported prefab names files that are not there"
import json, os, sys
prefab = json.load(open(sys.argv[1]))
folder = os.path.dirname(sys.argv[1])
links = [l for actor in prefab["actors"]["articulated"] for l in actor["links"]]
if not links:
    sys.exit("no links")
for link in links:
    for key in ("shape", "renderModel"):
        if key in link and not os.path.isfile(os.path.join(folder, link[key])):
            sys.exit("link %s: %s %s is missing" % (link["name"], key, link[key]))
PY
grab before_help
menu_item $help_menu_x 14 $((help_menu_x + 40)) 38 "Help"
sleep 2
grab help_window
for _ in $(seq 1 20); do
    [ -s "$work/opened" ] && break
    sleep 0.5
done
exit_studio "studio after Export Prefab"
no_engine_errors prefab
grep -q "Exported prefab $work/exported/arm.tarvo_prefab" "$work/prefab.out" || fail "the export did not say where it wrote"
grep -q "Documentation: .*/docs" "$work/prefab.out" || fail "Help > Documentation named no documentation folder"
grep -q "/docs$" "$work/opened" || fail "Help > Documentation opened $(cat "$work/opened" 2> /dev/null) instead of the docs folder"

start_on exported "$work/exported/arm.tarvo_prefab"
exit_studio "studio on the exported prefab"
no_engine_errors exported
if grep -i "failed to load\|file not found" "$work/exported.out"; then
    fail "the exported prefab did not load"
fi
echo "ok"
