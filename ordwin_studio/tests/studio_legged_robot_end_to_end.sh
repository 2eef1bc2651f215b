#!/usr/bin/env bash
# Runs the real ordwin_studio binary on the Go2 quadruped as a user stands it up: its URDF (the
# test copy, without its visual meshes) auto-loaded into the "URDF" window, World Joint set to
# "Free" and imported into its folder; the bot it wrote opened in its editor tab, "Enable" under
# "Pose Control" in "Bot Control" (Window menu) at the defaults (5 Hz), the front left thigh's
# target typed as -30 degrees (Ctrl+click on its slider) and played with Space for 5 s or more of
# simulated time, then stopped with Escape. The log then holds no "Solution explosion", nothing said
# of the pose controller and no engine error, and the row the stop writes ("Bot 'go2_description'
# stopped after ... s of simulation, its root link 'base' ... m above the ground.") puts the base
# within 3 cm of the height at which the C++ route's documented gains stand the robot. File > Exit
# ends the studio with 0.
# Usage: studio_legged_robot_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools
studio="$(realpath "$studio")"

# The height at which the C++ route stands the Go2 at this pose (its root made Free, placed on the
# ground by its colliders' box, held by the documented gains {20000, 600} on every joint for 3 s):
# 0.3770 m, as LeggedRobotEditorTest measures it beside the editor's in-process run.
cpp_standing_height=0.377

robot="$work/workspace/go2_description"
folder="$robot/urdf"
bot="$folder/go2_description.ordwin_bot"
mkdir -p "$work/config/ordwin" "$work/workspace"
cp -r "$(dirname "${BASH_SOURCE[0]}")/data/real_robots/unitree_ros/go2_description" "$work/workspace/"
chmod -R u+w "$robot"
# The import writes into the asset browser's open folder: the URDF's own.
printf '{"assetBrowser": {"rootPaths": ["%s"], "lastPath": "%s"}}\n' "$folder" "$folder" \
    > "$work/config/ordwin/OrdwinStudio.json"

# Waits up to SECONDS for a line of the studio's log (run RUN) matching the extended regex; fails
# naming WHAT.
await_log() {
    local run="$1" pattern="$2" seconds="$3" what="$4"
    for _ in $(seq 1 $((seconds * 2))); do
        grep -Eq "$pattern" "$work/$run.out" && return 0
        kill -0 "$studio_pid" 2> /dev/null || fail "the studio ended before $what ($run)"
        sleep 0.5
    done
    fail "no $what in the log within $seconds s ($run)"
}

# 1. The import: World Joint "Free" chosen in the window's combo (its first entry), then Import.
launch_studio import "${line_buffered[@]}" TARVO_AUTO_LOAD="$folder/go2_description.urdf"
eval "$(xdotool getwindowgeometry --shell "$window")"
shown=""
for _ in $(seq 1 60); do
    grab urdf_window
    urdf_window_shown "$output/urdf_window.xwd" $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) && shown=1 && break
    sleep 1
done
[ -n "$shown" ] || fail "the URDF window does not show"
top=$((HEIGHT / 2 - 350))
left=$((WIDTH / 2 - 300))
menu_item $((left + 200)) $((top + 150)) $((left + 200)) $((top + 178)) "World Joint"
sleep 1
grab world_joint_chosen
click $((left + 66)) $((top + 700 - 20))
await_log import "Async batch 'URDF' finished" 300 "end of the import's batch"
grep -Eq "Async batch 'URDF' finished: ([0-9]+)/\1 succeeded" "$work/import.out" ||
    fail "a task of the import failed: $(grep "Async batch 'URDF' finished" "$work/import.out")"
for _ in $(seq 1 120); do
    [ -f "$bot" ] && break
    sleep 0.5
done
[ -f "$bot" ] || fail "no go2_description.ordwin_bot in $folder: $(ls "$folder")"
python3 - "$bot" << 'PY' || fail "the bot was not imported on a free root: $(head -c 300 "$bot")"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1]))["joints"][0]["type"] == "Free" else 1)
PY
exit_studio "studio after the import"

# 2. The bot in its editor tab, fitted to the screen with Window > Reset Layout (as the bot editor
# script does), then Window > "Bot Control".
launch_studio editor "${line_buffered[@]}" TARVO_AUTO_LOAD="$bot"
grep -q "provides no AssetEditor class" "$work/editor.out" && fail "the bot opened no editor tab"
xdotool windowsize "$window" 1280 1024
sleep 2
menu_item 114 10 120 330 "Window (Reset Layout)"
sleep 2
menu_item 114 10 120 158 "Window (Bot Control)"
eval "$(xdotool getwindowgeometry --shell "$window")"

# The sliders' grabs of the pose rows, top to bottom (FL_hip, FL_thigh, FL_calf first): for each
# band of rows of the "Bot Control" column that shows a grab's blue, its middle row and the grab's
# centre column in window coordinates, "Y X" a line.
slider_grabs() {
    python3 - "$1" "$X" "$Y" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, bpl = f[0] + f[19] * 12, f[12]
left, top = int(sys.argv[2]), int(sys.argv[3])
def grab(x, y):
    o = base + (top + y) * bpl + (left + x) * 4
    b, g, r = data[o:o + 3]
    return b > 120 and b - r > 80 and b - g > 40
rows = []
for y in range(700, 1000):
    xs = [x for x in range(700, 1100) if grab(x, y)]
    rows.append((y, xs))
band = []
for y, xs in rows + [(1000, [])]:
    if xs:
        band.append((y, xs))
    elif band:
        if len(band) >= 6:
            all_xs = [x for _, row in band for x in row]
            print(band[len(band) // 2][0], sum(all_xs) / len(all_xs))
        band = []
PY
}
# Where the front left thigh's grab stands for DEGREES, from the hip's and the calf's grabs in the
# same capture (Y X lines of slider_grabs): the hip at 0 stands in the middle of its [-60, 60]
# degree range, the calf at its default -48 at the top of its range, so that the grab travels twice
# the distance between them; the thigh's range is [-90, 200] degrees.
thigh_grab_for() {
    python3 - "$1" "$2" << 'PY'
import sys
rows = [[float(v) for v in line.split()] for line in sys.argv[1].splitlines()]
if len(rows) < 3:
    sys.exit("only %d pose rows show a slider's grab" % len(rows))
hip, calf = rows[0][1], rows[2][1]
travel = 2.0 * (calf - hip)
print("%.1f %.1f" % (hip + ((float(sys.argv[2]) + 90.0) / 290.0 - 0.5) * travel, rows[1][0]))
PY
}

# The pose rows show once the window is drawn.
for _ in $(seq 1 60); do
    grab control_window
    [ "$(slider_grabs "$output/control_window.xwd" | wc -l)" -ge 3 ] && break
    sleep 1
done
grabs="$(slider_grabs "$output/control_window.xwd")"
[ "$(wc -l <<< "$grabs")" -ge 3 ] || fail "Bot Control shows no pose rows: $grabs"

# "Enable" under "Pose Control": the hint under the presets changes when the click is seen (a click
# a slow frame lost is made again; one seen is never repeated, which would switch it off).
enabled=""
for _ in 1 2 3; do
    grab before_enable
    click 725 552
    if changes_within 700 672 400 18 before_enable 30; then
        enabled=1
        break
    fi
done
[ -n "$enabled" ] || fail "a click on \"Enable\" under \"Pose Control\" changed nothing"
sleep 1
grab pose_control_on
grabs="$(slider_grabs "$output/pose_control_on.xwd")"
read -r thigh_x thigh_y <<< "$(thigh_grab_for "$grabs" 0)"
read -r _ at_x <<< "$(sed -n 2p <<< "$grabs")"
near "$at_x" 0 "$thigh_x" 0 5 ||
    fail "the thigh's grab is at x = $at_x, not where 0 degrees puts it ($thigh_x): the rows are not where expected: $grabs"

# -30 degrees typed into the front left thigh's slider, then Return. Not +30: a front thigh bent
# forward by 30 degrees tips the Go2 over backwards under any gains stiff enough to hold it,
# MuJoCo's too, so that there is no standing height to compare; at -30 it stands on four feet.
ctrl_click_type_slider 899 "${thigh_y%.*}" "-30"
press_key Return
# Off the slider, whose frame turns the grab's blue while hovered.
xdotool mousemove --window "$window" 900 681
expected_x="$(thigh_grab_for "$grabs" -30 | cut -d' ' -f1)"
moved=""
for _ in $(seq 1 30); do
    grab thigh_target
    read -r _ at_x <<< "$(slider_grabs "$output/thigh_target.xwd" | sed -n 2p)"
    if [ -n "${at_x:-}" ] && near "$at_x" 0 "$expected_x" 0 5; then
        moved=1
        break
    fi
    sleep 1
done
[ -n "$moved" ] || fail "after -30 was typed the thigh's grab is at x = ${at_x:-none}, not at $expected_x"

# 3. Played for 5 s or more of simulated time. The run steps by the wall clock, at most 10 ms a step,
# so on a loaded machine it falls behind: the time the run reached is read from the row its stop
# writes, and a run short of 5 s is played again from the start for longer (the targets stay).
viewport_geometry
play_seconds=8
stop_row=""
for attempt in 1 2 3 4 5; do
    click $((vp_left - X + 60)) $((vp_top - Y + vp_height - 120))
    stops_before="$(grep -c "Bot 'go2_description' stopped after" "$work/editor.out" || true)"
    # Space plays: the play button above the viewport turns into the pause button.
    playing=""
    for _ in 1 2 3; do
        grab before_play
        press_key space
        if changes_within $((vp_left - X + vp_width / 2 - 60)) $((vp_top - Y + 12)) 120 26 before_play 30; then
            playing=1
            break
        fi
    done
    [ -n "$playing" ] || fail "Space never started the run (attempt $attempt)"
    started="$(date +%s.%N)"
    sleep_until "$started" "$play_seconds"
    grab "playing_$attempt"
    # Escape stops it; a press a slow frame lost is made again.
    stopped=""
    for _ in $(seq 1 6); do
        press_key Escape
        for _ in $(seq 1 30); do
            [ "$(grep -c "Bot 'go2_description' stopped after" "$work/editor.out" || true)" -gt "$stops_before" ] &&
                stopped=1 && break
            sleep 0.5
        done
        [ -n "$stopped" ] && break
    done
    [ -n "$stopped" ] || fail "Escape never stopped the run (attempt $attempt)"
    stop_row="$(grep "Bot 'go2_description' stopped after" "$work/editor.out" | tail -n 1)"
    echo "attempt $attempt, played $play_seconds s: $stop_row"
    seconds="$(sed -E 's/.*stopped after ([0-9.]+) s of simulation.*/\1/' <<< "$stop_row")"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 5.0 else 1)" "$seconds" && break
    play_seconds="$(python3 -c "import sys; print(int(float(sys.argv[1]) * max(1.5, 6.0 / max(float(sys.argv[2]), 0.1))) + 1)" \
        "$play_seconds" "$seconds")"
    stop_row=""
done
[ -n "$stop_row" ] || fail "no run reached 5 s of simulated time; the last: $(grep "stopped after" "$work/editor.out" | tail -n 1)"

# 4. The checks.
grep -E "Bot 'go2_description' stopped after [0-9.]+ s of simulation, its root link 'base' [-0-9.]+ m above the ground\." \
    <<< "$stop_row" > /dev/null || fail "the stop's row does not give the base's height: $stop_row"
height="$(sed -E "s/.*its root link 'base' ([-0-9.]+) m above the ground.*/\1/" <<< "$stop_row")"
python3 -c "import sys; sys.exit(0 if abs(float(sys.argv[1]) - float(sys.argv[2])) <= 0.03 else 1)" \
    "$height" "$cpp_standing_height" ||
    fail "the base stands $height m above the ground, more than 3 cm from the C++ route's $cpp_standing_height m"
if grep -n "Solution explosion" "$work/editor.out"; then
    fail "a solve exploded while the Go2 played"
fi
if grep -n "under Pose Control" "$work/editor.out"; then
    fail "the pose controller at its defaults did not hold the Go2"
fi
exit_studio "studio after playing the Go2"
if grep -F "[TARVO ERROR]" "$work/import.out" "$work/editor.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
echo "the base stands $height m above the ground (the C++ route: $cpp_standing_height m)"
echo "ok"
