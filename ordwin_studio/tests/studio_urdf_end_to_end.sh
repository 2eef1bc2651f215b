#!/usr/bin/env bash
# Runs the real ordwin_studio binary on URDF robot descriptions. A two-link arm package opened
# through TARVO_AUTO_LOAD shows the 600 x 700 "URDF" window in the middle of the studio, and its
# Import button writes the bot, its render and collision models and the workspace root marker into
# the asset browser's open folder (the URDF's own, restored from the settings);
# File > Import > URDF... does the same through the file dialog. Hostile files (malformed XML, a
# missing mesh, cyclic joints, a mesh reference leaving the package, a billion-laughs DOCTYPE) are
# each reported within 2 s, with little memory, nothing written outside the URDF's folder, and
# File > Exit ending the studio with 0.
# Usage: studio_urdf_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools
studio="$(realpath "$studio")"

mkdir -p "$work/config/ordwin"
# The studio window's geometry: X Y WIDTH HEIGHT.
window_geometry() {
    local WINDOW X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$window")"
    echo "$X $Y $WIDTH $HEIGHT"
}

# An import writes into the asset browser's open folder: each run starts with the folder as its
# workspace, open.
open_workspace() {
    printf '{"assetBrowser": {"rootPaths": ["%s"], "lastPath": "%s"}}\n' "$1" "$1" > "$work/config/ordwin/OrdwinStudio.json"
}

# Waits up to 60 s for the import's bot file, then for the batch to finish.
await_import() {
    local folder="$1"
    for _ in $(seq 1 120); do
        [ -f "$folder/arm.ordwin_bot" ] && break
        sleep 0.5
    done
    [ -f "$folder/arm.ordwin_bot" ] || fail "no arm.ordwin_bot in $folder: $(ls -a "$folder")"
    sleep 1
}

check_import() {
    local folder="$1" run="$2"
    ls "$folder"/render/*.glb > /dev/null 2>&1 || fail "no render model in $folder/render ($run)"
    [ "$(ls "$folder"/collision/*.tarvo.h5 | wc -l)" -eq 2 ] || fail "not two collision models ($run)"
    [ -f "$folder/.ordwin_root" ] || fail "no workspace root marker in $folder ($run)"
    if grep -q "Failed to convert import asset" "$work/$run.out"; then
        fail "a conversion failed ($run): $(grep "Failed to convert" "$work/$run.out")"
    fi
}

# 1. Auto-loaded: the window shows centred; Import writes the bot.
write_arm "$work/auto/arm"
open_workspace "$work/auto/arm/urdf"
launch_studio auto TARVO_AUTO_LOAD="$work/auto/arm/urdf/arm.urdf"
read -r wx wy ww wh <<< "$(window_geometry)"
cx=$((wx + ww / 2))
cy=$((wy + wh / 2))
shown=""
for _ in $(seq 1 20); do
    xwd -root -silent > "$output/auto.xwd"
    urdf_window_shown "$output/auto.xwd" "$cx" "$cy" && shown=1 && break
    sleep 0.5
done
[ -n "$shown" ] || fail "the URDF window does not show at the middle of the studio"
click $((ww / 2 - 300 + 66)) $((wh / 2 + 350 - 20))
await_import "$work/auto/arm/urdf"
check_import "$work/auto/arm/urdf" auto
exit_studio "studio after the auto-loaded import"

# 2. File > Import > URDF...: the dialog starts in the studio's working folder.
write_arm "$work/menu/arm"
open_workspace "$work/menu/arm/urdf"
cd "$work/menu/arm/urdf"
launch_studio menu
cd - > /dev/null
read -r wx wy ww wh <<< "$(window_geometry)"
click 20 10
click 40 108
click 320 108
sleep 1
# The dialog's first entry (the only file), then Open.
click $((ww / 2 - 320 + 60)) $((wh / 2 - 220 + 68))
click $((ww / 2 - 320 + 68)) $((wh / 2 + 220 - 18))
shown=""
for _ in $(seq 1 20); do
    xwd -root -silent > "$output/menu.xwd"
    urdf_window_shown "$output/menu.xwd" $((wx + ww / 2)) $((wy + wh / 2)) && shown=1 && break
    sleep 0.5
done
[ -n "$shown" ] || fail "File > Import > URDF... did not open the URDF window: $(grep -i urdf "$work/menu.out" || true)"
click $((ww / 2 - 300 + 66)) $((wh / 2 + 350 - 20))
await_import "$work/menu/arm/urdf"
check_import "$work/menu/arm/urdf" menu
exit_studio "studio after File > Import"

# 3. Hostile files: one start each.
hostile() {
    local run="$1" message="$2"
    local folder="$work/$run/pkg/urdf"
    : > "$work/$run.out"
    # Watches the log: the time the auto-load starts and the time the message is there.
    (
        start="" end=""
        for _ in $(seq 1 600); do
            now="$(date +%s.%N)"
            [ -n "$start" ] || ! grep -q "Auto-loading: " "$work/$run.out" || start="$now"
            if [ -n "$start" ] && grep -q "$message" "$work/$run.out"; then
                end="$now"
                break
            fi
            sleep 0.05
        done
        echo "${start:-none} ${end:-none}" > "$work/$run.times"
    ) &
    local watcher=$!
    open_workspace "$folder"
    launch_studio "$run" "${line_buffered[@]}" TARVO_AUTO_LOAD="$folder/robot.urdf"
    wait "$watcher" || true
    read -r start end < "$work/$run.times"
    [ "$end" != none ] || fail "no \"$message\" in the log ($run): $(cat "$work/$run.out")"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[2]) - float(sys.argv[1]) < 2.0 else 1)" "$start" "$end" ||
        fail "\"$message\" took 2 s or more ($run)"
    # Peak resident size, compared across the runs below.
    rss="$(awk '/VmHWM/ {print $2}' "/proc/$studio_pid/status")"
    echo "$run: peak resident $rss kB"
    # The window shows the failure (or the rows); Cancel closes it.
    read -r wx wy ww wh <<< "$(window_geometry)"
    click $((ww / 2 - 300 + 66 + 128)) $((wh / 2 + 350 - 20))
    exit_studio "studio on the hostile file of run $run"
    written="$(find "$work/$run" -newer "$folder/robot.urdf" -not -path "$folder" -not -path "$folder/*" \
        -not -type d)"
    [ -z "$written" ] || fail "files written outside the URDF's folder ($run): $written"
    [ -z "$(find "$work/$run" -mindepth 1 -name '*leak*' -not -path "$work/$run/outside/*")" ] ||
        fail "a file named after leak was written ($run)"
    [ ! -e "$folder/robot.ordwin_bot" ] || fail "a bot was written for the hostile file ($run)"
    rss_all+=("$rss")
}
rss_all=()
make_hostile() {
    mkdir -p "$work/$1/pkg/urdf" "$work/$1/pkg/meshes" "$work/$1/outside"
    printf '<package><name>pkg</name></package>' > "$work/$1/pkg/package.xml"
    cat > "$work/$1/pkg/urdf/robot.urdf"
}
make_hostile malformed <<< '<robot name="r"><link name="a">'
hostile malformed "not well-formed XML"
make_hostile missing <<< '<robot name="r"><link name="a"><visual><geometry><mesh filename="package://pkg/meshes/gone.stl"/></geometry></visual></link></robot>'
hostile missing "was not found inside its package"
make_hostile cycle <<< '<robot name="r"><link name="a"/><link name="b"/><joint name="j1" type="fixed"><parent link="a"/><child link="b"/></joint><joint name="j2" type="fixed"><parent link="b"/><child link="a"/></joint></robot>'
hostile cycle "joints form a cycle"
make_hostile leak <<< '<robot name="r"><link name="a"><visual><geometry><mesh filename="package://pkg/../../outside/leak.stl"/></geometry></visual></link></robot>'
write_obj_cube "$work/leak/outside/leak.stl"
touch -d '2 minutes ago' "$work/leak/outside/leak.stl"
hostile leak "was not found inside its package"
make_hostile laughs << 'XML'
<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
<!ENTITY lol9 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">]>
<robot name="&lol9;"><link name="a"/></robot>
XML
hostile laughs "DOCTYPE"
# Memory: no hostile run peaks more than 100 MB above the lowest.
python3 - "${rss_all[@]}" << 'PY' || fail "a hostile file grew the studio's memory by 100 MB or more: ${rss_all[*]}"
import sys
values = [int(v) for v in sys.argv[1:]]
sys.exit(0 if max(values) - min(values) < 100 * 1024 else 1)
PY
echo "ok"
