#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab (a static yellow 2 x 2 x 0.05 m slab with
# its top at z = 0 and a magenta 0.2 m box whose bottom is 1 m above it) under weak gravity from
# the settings file, and plays it with xdotool: Space starts the simulation and the box falls,
# Space pauses and holds it, Space resumes and it comes to rest on the slab, a left drag lifts it
# and it falls back after the release without being selected, Escape puts back the authored pose;
# the static slab stays drawn all along (its yellow within 10 % of its staged count while falling,
# paused, 3 s after the resume, at rest and after Escape); the log holds no engine error and File > Exit ends
# the studio with status 0.
# Usage: studio_play_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"physics": {"scene": {"gravity": [0.0, 0.0, -0.5]}}}
JSON
write_drop_prefab

# The slab's yellow pixel count in capture NAME, into slab; with the staged count known, it must be
# within 10 % of it.
slab() {
    read -r slab _ <<< "$(analyse yellow $rect "$output/$1.xwd")"
    echo "$1: $slab yellow slab pixels"
    if [ -n "${staged_slab:-}" ]; then
        [ $((slab * 10)) -ge $((staged_slab * 9)) ] && [ $((slab * 10)) -le $((staged_slab * 11)) ] ||
            fail "the slab shows $slab yellow pixels in capture $1, not within 10 % of its staged $staged_slab"
    fi
}
# The orange of the selection highlight (and of the drag's feedback) in capture NAME, into orange:
# a highlighted box shows about 2000 such pixels, the drag's feedback about 100, and the blended
# edges where the box meets the slab a few.
highlight() {
    read -r orange <<< "$(analyse orange $rect "$output/$1.xwd")"
    echo "$1: $orange orange pixels"
}

# Captures NAME and NAME_later a second apart until the box stays within TOLERANCE pixels between
# the two (a loaded machine lags the clock, so the landing may still be settling when its time
# comes); fails after a minute. Leaves the first capture's centroid in cx and cy.
comes_to_rest() {
    local later_cx later_cy
    for _ in $(seq 1 60); do
        grab "$1"
        sleep 1
        grab "$1_later"
        measure "$1_later"
        later_cx=$cx
        later_cy=$cy
        measure "$1"
        near "$cx" "$cy" "$later_cx" "$later_cy" "$2" && return 0
        echo "$1: the box still moves from ($cx, $cy) to ($later_cx, $later_cy); looked again"
    done
    fail "the box never came to rest: it moved from ($cx, $cy) to ($later_cx, $later_cy) ($1)"
}

# Captures NAME, then NAME_later a second on; the box must be within TOLERANCE pixels of where it
# was. Leaves the first capture's centroid in cx and cy.
still() {
    holds_still "$1" "$2" || fail "the box moved from ($cx, $cy) while it should hold still ($1)"
}

# A key held for a few frames of the slow software-rendered loop, as a person presses it. Held
# 0.8 s (X's auto-repeat, which the window system reports as a repeat, changes nothing while a key
# is held).
key_down() {
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown "$1"
}
key_up() { xdotool keyup "$1"; }
press() {
    key_down "$1"
    sleep 0.8
    key_up "$1"
}

launch_studio play TARVO_AUTO_LOAD="$work/workspace/drop.tarvo_prefab"
viewport_geometry

# The staged pose is the reference once the box shows and the view has settled.
wait_until_settled 1 "the staged prefab"
shot staged
staged_cx=$cx
staged_cy=$cy
staged_slab=""
slab staged
[ "$slab" -gt 1000 ] || fail "the staged slab shows only $slab yellow pixels"
staged_slab=$slab
highlight staged
[ "$orange" -le 10 ] || fail "$orange orange pixels before anything was selected or dragged"

# Escape stops the run: the box comes back to where it was staged (within 3 pixels).
stop_and_expect_staged() {
    press Escape
    expect_back_at_staged "the box"
    slab stopped
}

# Space plays and the box falls under the settings' gravity (it lands 2 s after the start); Space
# pauses it and holds it; Space resumes and it comes to rest on the slab, below where it paused.
# A loaded machine starts the run late, so the pause is pressed once the box is seen 10 pixels
# down, not at a fixed time. A pause that a very slow frame delivers only after the landing shows
# nothing of the resume: the run is then stopped and played again, up to three times.
for attempt in 1 2 3; do
    press space
    falling=""
    for _ in $(seq 1 240); do
        grab fall_late
        read -r count cx cy _ <<< "$(analyse stats $rect "$output/fall_late.xwd")"
        [ "$count" -gt 0 ] && [ $((cy - staged_cy)) -ge 10 ] && falling=1 && break
        sleep 0.25
    done
    [ -n "$falling" ] || fail "the box never fell after Space"
    press space
    measure fall_late
    slab fall_late
    sleep 1
    still paused 1
    paused_cy=$cy
    slab paused

    resumed="$(date +%s.%N)"
    press space
    sleep_until "$resumed" 3.0
    grab run_3s
    sleep_until "$resumed" 4.8
    slab run_3s
    comes_to_rest resting 2
    rest_cx=$cx
    rest_cy=$cy
    slab resting
    # At rest the box stands on the slab: inside the slab's outline, with the slab's yellow right
    # under a good part of its bottom edge (the rest lies in its shadow).
    read -r on columns <<< "$(analyse resting $rect "$output/resting.xwd")"
    read -r _ slab_left slab_top slab_right slab_bottom <<< "$(analyse yellow $rect "$output/resting.xwd")"
    echo "resting: the slab shows under $on of the box's $columns columns"
    [ $((on * 3)) -ge "$columns" ] || fail "the resting box has the slab below only $on of its $columns columns"
    [ "$rest_cx" -gt "$slab_left" ] && [ "$rest_cx" -lt "$slab_right" ] && [ "$rest_cy" -gt "$slab_top" ] &&
        [ "$rest_cy" -lt "$slab_bottom" ] || fail "the resting box at ($rest_cx, $rest_cy) is off the slab"
    [ "$rest_cy" -gt $((paused_cy + 2)) ] && break
    [ "$attempt" -lt 3 ] || fail "the box rests at y $rest_cy, not below its paused y $paused_cy"
    echo "attempt $attempt: the pause came after the landing (paused at y $paused_cy, rests at $rest_cy); again"
    stop_and_expect_staged
done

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
# The grab's spheres, line and force label show in the highlight's orange while it lasts.
highlight dragging
[ "$orange" -gt 20 ] || fail "the drag showed no orange grab feedback ($orange pixels)"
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
# The drag selected nothing: a second on, no highlight and no grab feedback are left, and the box
# shows its own colour.
sleep 1
shot after_release
highlight after_release
[ "$orange" -le 10 ] || fail "$orange orange pixels after the drag's release: the drag selected the box"
slab after_release

# Escape stops: the box is back where it was staged.
stop_and_expect_staged

exit_studio "studio after playing the prefab"
if grep -F "[TARVO ERROR]" "$work/play.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
grep -q "provides no AssetEditor class" "$work/play.out" && fail "the prefab opened no editor"
echo "ok"
