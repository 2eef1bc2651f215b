#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab (a static yellow slab and a magenta box
# 1 m above it, under weak gravity in steps of 0.5 s from the settings file: it lands after 14 s, so
# that a click a loaded machine delivers late still comes before) and clicks the buttons over its
# viewport with the mouse, as a user does, where the other scripts press their keys: Play starts
# the fall, Pause holds the box in mid-air, Step moves it one step down and holds it again, Play
# resumes and it comes to rest on the slab, Stop puts back the authored pose; with the box
# selected, the gizmo toolbar's Rotate, Scale and Translate each become the highlighted mode and
# change the gizmo drawn over the box (Translate brings back the first picture), and none of these
# clicks selects or deselects in the image; "Show" opens its menu. The work folder lies in the
# system's temporary folder, so the prefab is read-only: Ctrl+S writes nothing and the Read-Only
# dialog and the log say why. File > Exit ends the studio with status 0.
# Usage: studio_viewport_clicks_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
# The whole window on the screen: the Read-Only dialog opens in its middle.
e2e_screen=1920x1080x24
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"physics": {"scene": {"gravity": [0.0, 0.0, -0.01], "useFixedTimeStep": true, "fixedTimeStepSeconds": 0.5,
                       "throttleToRealTime": true}}}
JSON
write_drop_prefab
prefab_sum="$(md5sum < "$work/workspace/drop.tarvo_prefab")"

# The orange of the selection highlight in capture NAME, into orange (a highlighted box shows about
# two thousand such pixels).
highlight() {
    read -r orange <<< "$(analyse orange $rect "$output/$1.xwd")"
    echo "$1: $orange orange pixels"
}
# Waits up to a minute for the box to hold still (within 2 pixels over a second) as NAME.
wait_still() {
    for _ in $(seq 1 60); do
        holds_still "$1" 2 && return 0
    done
    fail "the box never held still ($1)"
}
# Whether the box shows at least PIXELS lower than the y BELOW as capture NAME within a minute.
comes_lower() {
    for _ in $(seq 1 120); do
        grab "$1"
        read -r count cx cy _ <<< "$(analyse stats $rect "$output/$1.xwd")"
        [ "$count" -gt 0 ] && [ $((cy - $2)) -ge "$3" ] && return 0
        sleep 0.25
    done
    return 1
}
# The same, failing when it never does.
wait_lower() {
    comes_lower "$@" || fail "the box never came $3 pixels below y $2 ($1)"
}

# The centres of the bright glyphs in an area (LEFT TOP WIDTH HEIGHT) of a capture, left to right,
# as "X Y" lines: a glyph is a run of columns with near-white pixels, runs 4 or more columns apart
# being separate glyphs. The playback buttons show white glyphs (a disabled one is grey).
# "blue LEFT TOP WIDTH HEIGHT FILE" gives "CX CY WIDTH" of the highlighted (blue) toolbar button.
buttons() {
    python3 - "$@" << 'PY'
import struct, sys
data = open(sys.argv[6], "rb").read()
f = struct.unpack(">25I", data[:100])
base, bpl, sw, sh = f[0] + f[19] * 12, f[12], f[4], f[5]
left, top, width, height = (int(v) for v in sys.argv[2:6])
right, bottom = min(left + width, sw), min(top + height, sh)
def pixel(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
if sys.argv[1] == "blue":
    xs, ys = [], []
    for y in range(top, bottom):
        for x in range(left, right):
            r, g, b = pixel(x, y)
            if b > 200 and r < 40 and 90 < g < 140:
                xs.append(x)
                ys.append(y)
    if not xs:
        print(0, 0, 0)
    else:
        print(sum(xs) // len(xs), sum(ys) // len(ys), max(xs) - min(xs) + 1)
    sys.exit(0)
columns = {}
for x in range(left, right):
    rows = [y for y in range(top, bottom) if min(pixel(x, y)) > 215]
    if rows:
        columns[x] = rows
runs, run = [], []
for x in sorted(columns):
    if run and x - run[-1] >= 4:
        runs.append(run)
        run = []
    run.append(x)
if run:
    runs.append(run)
for run in runs:
    rows = [y for x in run for y in columns[x]]
    print((run[0] + run[-1]) // 2, (min(rows) + max(rows)) // 2)
PY
}

# Waits up to a minute for the box to be back within 3 pixels of its staged height; fails naming WHAT.
wait_back_at_staged() {
    for _ in $(seq 1 60); do
        shot stopped
        [ $((cy - staged_cy)) -le 3 ] && [ $((staged_cy - cy)) -le 3 ] && return 0
        sleep 0.5
    done
    fail "after $1 the box is at y $cy, not at its staged $staged_cy"
}

launch_studio clicks TARVO_AUTO_LOAD="$work/workspace/drop.tarvo_prefab"
viewport_geometry
wait_until_settled 1 "the staged prefab"
shot staged
staged_cy=$cy

# Play and Step lead the row of playback buttons at the top middle of the viewport (Stop is grey
# while nothing runs).
mapfile -t glyphs < <(buttons glyphs $((vp_left + vp_width / 2 - 120)) "$vp_top" 240 50 "$output/staged.xwd")
[ "${#glyphs[@]}" -ge 2 ] || fail "the playback buttons show ${#glyphs[@]} bright glyphs, not Play and Step"
read -r play_x play_y <<< "${glyphs[0]}"
read -r step_x step_y <<< "${glyphs[1]}"
echo "Play at ($play_x, $play_y), Step at ($step_x, $step_y)"
# Clicks take window coordinates.
click_screen() { hold_click $(($1 - X)) $(($2 - Y)); }

# Play: the box falls. Pause: it holds in mid-air. Step moves it down and it holds again; Play
# resumes and it comes down further. A pause or a step that a very slow frame delivered only
# after the landing shows nothing of what follows: the run is stopped and played again, up to
# three times.
for attempt in 1 2 3; do
    click_screen "$play_x" "$play_y"
    wait_lower falling "$staged_cy" 10
    click_screen "$play_x" "$play_y"
    wait_still paused
    paused_cy=$cy
    # Step: one step of 0.5 s down, then it holds again.
    click_screen "$step_x" "$step_y"
    stepped=""
    for _ in $(seq 1 40); do
        shot stepping
        [ $((cy - paused_cy)) -ge 3 ] && stepped=1 && break
        sleep 0.5
    done
    resumed=""
    if [ -n "$stepped" ]; then
        wait_still stepped
        stepped_cy=$cy
        [ $((stepped_cy - paused_cy)) -ge 3 ] || fail "after Step the box holds at y $stepped_cy, paused at $paused_cy"
        # Play (it shows the play glyph while paused) resumes: the box comes down onto the slab.
        click_screen "$play_x" "$play_y"
        comes_lower resuming "$stepped_cy" 5 && resumed=1
    fi
    [ -n "$resumed" ] && break
    [ "$attempt" -lt 3 ] || fail "after Pause and Step (paused at y $paused_cy) the box never moved on"
    echo "attempt $attempt: the pause or the step came after the landing (paused at y $paused_cy); again"
    press_key Escape
    wait_back_at_staged "Escape"
done
wait_still resting
rest_cy=$cy
# Stop, the third button: the authored pose comes back.
stop_x=$((step_x + step_x - play_x))
click_screen "$stop_x" "$step_y"
wait_back_at_staged "Stop (it rested at y $rest_cy)"
highlight stopped
[ "$orange" -le 10 ] || fail "a playback button's click selected the box ($orange orange pixels)"

# The gizmo toolbar sits left of the orientation gizmo at the viewport's top right, its mode in blue.
toolbar_left=$((vp_left + vp_width - 460))
toolbar_area="$toolbar_left $vp_top 320 50"
# It shows once the run has ended.
for _ in $(seq 1 60); do
    grab toolbar
    read -r mode_x mode_y mode_width <<< "$(buttons blue $toolbar_area "$output/toolbar.xwd")"
    [ "$mode_width" -gt 10 ] && break
    sleep 0.5
done
[ "$mode_width" -gt 10 ] || fail "no highlighted gizmo mode in the toolbar"
translate_x=$mode_x
# Square buttons 8 points apart.
pitch=$((mode_width + 8))
echo "Translate at ($translate_x, $mode_y), buttons $mode_width wide"

# Select the box: it turns orange and the gizmo shows over it.
box_cx=$cx
box_cy=$cy
click_screen "$box_cx" "$box_cy"
for _ in $(seq 1 30); do
    grab selected
    highlight selected
    [ "$orange" -gt 300 ] && break
    sleep 1
done
[ "$orange" -gt 300 ] || fail "a click on the box did not select it"
gizmo_area="$((box_cx - 150)) $((box_cy - 150)) 300 300"
# The pointer leaves the gizmo, whose hovered axis would show highlighted.
xdotool mousemove "$((vp_left + 60))" "$((vp_top + vp_height / 2))"
sleep 2
grab first_translate

# Each mode's button: it becomes the blue one and the gizmo over the box changes (the rings of
# Rotate by thousands of pixels, Scale's square tips against Translate's round ones by a hundred).
previous=first_translate
for mode in rotate:1 scale:2 translate:0; do
    name="${mode%%:*}"
    index="${mode##*:}"
    target_x=$((translate_x + index * pitch))
    clicked=""
    for _ in 1 2 3; do
        click_screen "$target_x" "$mode_y"
        for _ in $(seq 1 20); do
            grab "${name}_mode"
            read -r blue_x _ _ <<< "$(buttons blue $toolbar_area "$output/${name}_mode.xwd")"
            [ $((blue_x - target_x)) -le 4 ] && [ $((target_x - blue_x)) -le 4 ] && clicked=1 && break
            sleep 0.5
        done
        [ -n "$clicked" ] && break
    done
    [ -n "$clicked" ] || fail "a click on the gizmo's $name button did not make it the mode (blue at x $blue_x)"
    sleep 1.5
    grab "${name}_mode"
    read -r changed _ <<< "$(analyse diff $gizmo_area "$output/$previous.xwd" "$output/${name}_mode.xwd")"
    echo "$name: $changed pixels of the gizmo changed"
    [ "$changed" -ge 60 ] || fail "the gizmo over the box did not change for $name ($changed pixels)"
    highlight "${name}_mode"
    [ "$orange" -gt 300 ] || fail "the click on $name changed the selection ($orange orange pixels)"
    previous="${name}_mode"
done
# The lower part of the area shows the editor's checkered ground, whose shading moves by a few steps
# a channel from frame to frame: the gizmo's own pixels differ from the background by far more.
read -r changed _ <<< "$(analyse diff $gizmo_area "$output/first_translate.xwd" "$output/translate_mode.xwd" 60)"
echo "translate again: $changed pixels differ from the first translate gizmo"
[ "$changed" -le 30 ] || fail "Translate did not bring back the translate gizmo ($changed pixels differ)"

# "Show", 10 points in from the top left corner, opens its menu below it.
grab before_show
for _ in 1 2 3; do
    hold_click $((vp_left - X + 30)) $((vp_top - Y + 22))
    changes_within $((vp_left - X)) $((vp_top - Y + 40)) 220 120 before_show 20 && break
done
changes_within $((vp_left - X)) $((vp_top - Y + 40)) 220 120 before_show 5 || fail "Show opened no menu"
press_key Escape

# The prefab lies in the temporary folder: its tab says read-only, and Ctrl+S says why and writes nothing.
grab before_save
press_chord ctrl s
wait_for_change $((WIDTH / 2 - 200)) $((HEIGHT / 2 - 40)) 400 80 before_save "the Read-Only dialog"
grab read_only_dialog
[ "$(md5sum < "$work/workspace/drop.tarvo_prefab")" = "$prefab_sum" ] || fail "the read-only prefab was written"
press_key Return

exit_studio "studio after the viewport's clicks"
# The log reaches its file in full once the studio has ended.
message="Save: 'drop' is read-only (it lies in the system's temporary folder): nothing was written."
grep -qF "$message" "$work/clicks.out" ||
    fail "the log does not say why nothing was saved: $(grep -i "read-only" "$work/clicks.out" || true)"
if grep -F "[TARVO ERROR]" "$work/clicks.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
echo "ok"
