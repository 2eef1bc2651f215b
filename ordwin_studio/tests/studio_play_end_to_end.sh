#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab (a static yellow 2 x 2 x 0.05 m slab with
# its top at z = 0 and a magenta 0.2 m box whose bottom is 1 m above it) under weak gravity from
# the settings file, and plays it with xdotool: Space starts the simulation and the box falls,
# Space pauses and holds it, Space resumes and it comes to rest on the slab, a left drag lifts it
# and it falls back after the release, Escape puts back the authored pose; the log holds no engine
# error and File > Exit ends the studio with status 0.
# Usage: studio_play_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"physics": {"scene": {"gravity": [0.0, 0.0, -0.5]}}}
JSON
touch "$work/workspace/.ordwin_root"
printf 'newmtl magenta\nKd 1.0 0.0 1.0\nnewmtl yellow\nKd 1.0 1.0 0.0\n' > "$work/workspace/colours.mtl"
write_obj_cube "$work/cube_unit.obj"
# The unit cube scaled per axis, in the named colour.
scaled_cube() {
    printf 'mtllib colours.mtl\nusemtl %s\n' "$1"
    awk -v sx="$2" -v sy="$3" -v sz="$4" \
        '/^v / { printf "v %g %g %g\n", $2 * sx, $3 * sy, $4 * sz; next } { print }' "$work/cube_unit.obj"
}
# Render models and collision shapes in files of their own: one file is one asset of one kind.
scaled_cube yellow 2 2 0.05 > "$work/workspace/slab.obj"
scaled_cube magenta 0.2 0.2 0.2 > "$work/workspace/box.obj"
scaled_cube yellow 2 2 0.05 > "$work/workspace/slab_shape.obj"
scaled_cube magenta 0.2 0.2 0.2 > "$work/workspace/box_shape.obj"
cat > "$work/workspace/drop.tarvo_prefab" << 'JSON'
{"actors": {"rigid": [
  {"name": "slab", "shape": "./slab_shape.obj", "renderModel": "./slab.obj", "isStatic": true,
   "translation": [0.0, 0.0, -0.025]},
  {"name": "box", "shape": "./box_shape.obj", "renderModel": "./box.obj", "translation": [0.0, 0.0, 1.1]}
]}}
JSON

# "COUNT CX CY" of the magenta pixels of the viewport area of a capture (0 0 0 without any), or
# with "diff A B" the count of pixels that differ between two captures and the area's size.
analyse() {
    python3 - "$@" << 'PY'
import struct, sys
def load(path):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    return data, f[0] + f[19] * 12, f[4], f[5], f[12]
def pixel(image, x, y):
    data, base, _, _, bpl = image
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
left, top, width, height = (int(v) for v in sys.argv[2:6])
if sys.argv[1] == "diff":
    a, b = load(sys.argv[6]), load(sys.argv[7])
    right, bottom = min(left + width, a[2]), min(top + height, a[3])
    changed = sum(1 for y in range(top, bottom, 2) for x in range(left, right, 2)
                  if sum(abs(u - v) for u, v in zip(pixel(a, x, y), pixel(b, x, y))) > 15)
    print(changed, ((right - left) // 2) * ((bottom - top) // 2))
    sys.exit(0)
image = load(sys.argv[6])
right, bottom = min(left + width, image[2]), min(top + height, image[3])
xs, ys = [], []
for y in range(top, bottom):
    for x in range(left, right):
        r, g, b = pixel(image, x, y)
        if r > 140 and b > 140 and g < 90:
            xs.append(x)
            ys.append(y)
if not xs:
    print(0, 0, 0)
else:
    print(len(xs), round(sum(xs) / len(xs)), round(sum(ys) / len(ys)))
PY
}

shot() {
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
    read -r count cx cy <<< "$(analyse stats $rect "$output/$1.xwd")"
    [ "$count" -gt 0 ] || fail "no magenta box in capture $1"
    echo "$1: $count magenta pixels around ($cx, $cy)"
}

# Seconds since the given time stamp (date +%s.%N).
since() { python3 -c "import sys, time; print(time.time() - float(sys.argv[1]))" "$1"; }
# Sleeps until the given number of seconds after the time stamp (at once when already past).
sleep_until() {
    local left
    left="$(python3 -c "import sys, time; print(max(0.0, float(sys.argv[1]) + float(sys.argv[2]) - time.time()))" "$1" "$2")"
    sleep "$left"
}
# A key held for a few frames: a press and release within one frame of the slow software-rendered
# loop would not be seen.
press() {
    xdotool keydown --window "$window" "$1"
    sleep 0.25
    xdotool keyup --window "$window" "$1"
}
near() { python3 -c "import sys; sys.exit(0 if abs($1 - $3) <= $5 and abs($2 - $4) <= $5 else 1)"; }

launch_studio play TARVO_AUTO_LOAD="$work/workspace/drop.tarvo_prefab"
eval "$(xdotool getwindowgeometry --shell "$window")"
# The viewport fills the editor area left of the 576-wide right column and above the 237.6-high
# bottom strip, below the menu bar and the tab bar (see the studio's layout).
vp_left=$((X + 8))
vp_top=$((Y + 68))
vp_width=$((WIDTH - 592))
vp_height=$((HEIGHT - 312))
rect="$vp_left $vp_top $vp_width $vp_height"

# The home view eases in frame by frame: the staged pose is the reference once the box shows and
# two captures a second apart agree.
staged=0
for _ in $(seq 1 60); do
    sleep 1
    xwd -root -silent > "$output/staged_next.xwd" || fail "xwd could not capture the screen"
    read -r count cx cy <<< "$(analyse stats $rect "$output/staged_next.xwd")"
    if [ "$count" -gt 0 ] && [ -f "$output/staged.xwd" ]; then
        read -r changed total <<< "$(analyse diff $rect "$output/staged.xwd" "$output/staged_next.xwd")"
        if [ $((changed * 2000)) -le "$total" ]; then
            staged=1
            break
        fi
    fi
    mv "$output/staged_next.xwd" "$output/staged.xwd"
done
[ "$staged" -eq 1 ] || fail "the staged prefab never settled on screen"
shot staged
staged_cx=$cx
staged_cy=$cy

# Space plays: the box falls under the settings' gravity.
start="$(date +%s.%N)"
press space
sleep_until "$start" 0.8
shot fall_early
early_cy=$cy
sleep_until "$start" 1.6
shot fall_late
[ $((cy - early_cy)) -ge 10 ] || fail "the box moved $((cy - early_cy)) pixels down between 0.8 s and 1.6 s"
sleep_until "$start" 1.8
press space
sleep 1
shot paused
paused_cx=$cx
paused_cy=$cy
sleep 1
shot paused_later
near "$cx" "$cy" "$paused_cx" "$paused_cy" 1 || fail "the paused box moved from ($paused_cx, $paused_cy) to ($cx, $cy)"

# Space resumes; the box lands and rests on the slab, lower than it was paused.
press space
sleep 4
shot resting
rest_cx=$cx
rest_cy=$cy
sleep 1
shot resting_later
near "$cx" "$cy" "$rest_cx" "$rest_cy" 2 || fail "the box still moves: ($rest_cx, $rest_cy) then ($cx, $cy)"
[ "$rest_cy" -gt "$paused_cy" ] || fail "the box rests at y $rest_cy, not below its paused y $paused_cy"

# A left press on the box and 80 pixels up lift it while held; after the release it falls back.
xdotool mousemove "$rest_cx" "$rest_cy"
sleep 0.5
xdotool mousedown 1
sleep 0.8
for _ in $(seq 1 16); do
    xdotool mousemove_relative -- 0 -5
    sleep 0.1
done
lifted=0
for _ in $(seq 1 10); do
    sleep 0.5
    shot dragging
    if [ $((rest_cy - cy)) -ge 20 ]; then
        lifted=1
        break
    fi
done
xdotool mouseup 1
[ "$lifted" -eq 1 ] || fail "the dragged box rose only $((rest_cy - cy)) pixels"
drag_cy=$cy
lift=$((rest_cy - drag_cy))
# It lands again on the slab; the drag plane faces the camera, so it may land a little further away
# (higher on the screen) than it rested: back down by most of the lift and at rest counts.
fallen=0
previous_cy=$drag_cy
for _ in $(seq 1 20); do
    sleep 0.5
    shot released
    if [ $((cy - drag_cy)) -ge $((lift * 2 / 3)) ] && [ $((cy - previous_cy)) -le 2 ] &&
        [ $((previous_cy - cy)) -le 2 ]; then
        fallen=1
        break
    fi
    previous_cy=$cy
done
[ "$fallen" -eq 1 ] || fail "after the release the box came down only $((cy - drag_cy)) of the $lift pixels it rose"

# Escape stops: the box is back where it was staged.
press Escape
restored=0
for _ in $(seq 1 20); do
    sleep 0.5
    shot stopped
    if near "$cx" "$cy" "$staged_cx" "$staged_cy" 3; then
        restored=1
        break
    fi
done
[ "$restored" -eq 1 ] || fail "after Escape the box is at ($cx, $cy), not at its staged ($staged_cx, $staged_cy)"

exit_studio "studio after playing the prefab"
if grep -F "[TARVO ERROR]" "$work/play.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
grep -q "provides no AssetEditor class" "$work/play.out" && fail "the prefab opened no editor"
echo "ok"
