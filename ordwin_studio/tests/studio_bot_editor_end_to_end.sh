#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace bot in its editor tab and drives it with
# xdotool: a yellow post (the Hard root link) and, through an elbow revolute about y 1 m up, a
# magenta forearm 0.5 m long (1 kg, centre of mass 0.25 m along x, inertia 0.01 per axis) held
# out horizontally. The tab shows the forearm; "2" (Collision Only: the bot has no collision
# models) hides it and "1" shows it again; Space plays and the forearm falls; Escape puts it back;
# with "Enable" under "Pose Control" in "Bot Control" (Window menu) Space plays it held at its
# pose, sagging a little and then still; a target of 28.6479 degrees typed into the pose slider
# (Ctrl+click) lowers it. The log holds no engine error and File > Exit ends the studio with 0.
# Usage: studio_bot_editor_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

write_elbow_bot

# The forearm's magenta pixel count and centroid in capture NAME, into count, cx and cy.
measure() {
    read -r count cx cy _ <<< "$(analyse stats $rect "$output/$1.xwd")"
    echo "$1: $count magenta pixels around ($cx, $cy)"
}
shot() {
    grab "$1"
    measure "$1"
    [ "$count" -ge 300 ] || fail "the forearm shows only $count magenta pixels in capture $1"
}
# A key held for a few frames of the slow software-rendered loop.
press() {
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown "$1"
    sleep 0.8
    xdotool keyup "$1"
}
# A click on an empty spot of the viewport (below the post's foot, left of the grid's middle)
# gives it the keyboard: a tool window holding the focus would take the keys.
focus_viewport() {
    click $((vp_left - X + 60)) $((vp_top - Y + vp_height - 120))
}

launch_studio editor TARVO_AUTO_LOAD="$bots/elbow.ordwin_bot"
grep -q "provides no AssetEditor class" "$work/editor.out" && fail "the bot opened no editor tab"
# The studio's window is wider than this screen: fitted to it, Window > Reset Layout puts the
# tool windows' column on the screen.
xdotool windowsize "$window" 1280 1024
sleep 2
click 114 10
click 120 330
sleep 2
viewport_geometry
focus_viewport

# The staged pose is the reference once the forearm shows and the view has settled.
wait_until_settled 300 "the staged bot"
shot staged
staged_cx=$cx
staged_cy=$cy

# "2" shows collision models only, of which the bot has none; "1" shows the render models again.
press 2
sleep 1.5
grab collision_only
measure collision_only
[ "$count" -lt 30 ] || fail "Collision Only still shows $count magenta pixels"
press 1
sleep 1.5
shot render_only
near "$cx" "$cy" "$staged_cx" "$staged_cy" 3 || fail "after 1 the forearm is at ($cx, $cy), not ($staged_cx, $staged_cy)"

# Escape ends the run: the forearm is back where it was staged (within 3 pixels).
stop_and_expect_staged() {
    focus_viewport
    press Escape
    expect_back_at_staged "the forearm"
}

# Space plays: released horizontal, the forearm falls (and swings on, undamped); a capture within
# 1.5 s shows it 30 pixels or more lower.
start="$(date +%s.%N)"
press space
for at in 0.4 0.6 0.8 1.0 1.2 1.4; do
    sleep_until "$start" "$at"
    grab "falling_$at"
done
drop=0
for at in 0.4 0.6 0.8 1.0 1.2 1.4; do
    measure "falling_$at"
    [ "$count" -gt 0 ] && [ $((cy - staged_cy)) -gt "$drop" ] && drop=$((cy - staged_cy))
done
[ "$drop" -ge 30 ] || fail "the forearm moved at most $drop pixels down within 1.5 s"
stop_and_expect_staged

# Window > "Bot Control", "Enable" under "Pose Control", then Space: held at its pose, the
# forearm sags by its stiffness and stays. Captures a second apart from 1.5 s on: three in a row
# agree within 2 pixels, within 8 of the staged one. On a loaded machine the run falls behind the
# clock, so the sag is waited for (a minute at most), not expected at fixed times.
click 114 10
click 120 158
sleep 1.5
grab control_window
click 725 552
sleep 0.5
focus_viewport
start="$(date +%s.%N)"
press space
sleep_until "$start" 1.5
held=()
steady=0
for at in $(seq 1 60); do
    shot "held_$at"
    if [ "${#held[@]}" -gt 0 ]; then
        read -r last_cx last_cy <<< "${held[-1]}"
        if near "$cx" "$cy" "$last_cx" "$last_cy" 2; then
            steady=$((steady + 1))
        else
            steady=0
        fi
    fi
    held+=("$cx $cy")
    [ "$steady" -ge 2 ] && break
    sleep 1
done
[ "$steady" -ge 2 ] || fail "held, the forearm never came to rest: it is at ($cx, $cy) after a minute"
near "$cx" "$cy" "$staged_cx" "$staged_cy" 8 ||
    fail "held, the forearm rests at ($cx, $cy), more than 8 pixels from its staged ($staged_cx, $staged_cy)"
first_cy=$cy
held_cy=$first_cy

# A target of 28.6479 degrees (0.5 rad) typed into the pose slider (Ctrl+click) lowers it. Ctrl,
# the click and the keys are held over several of the slow frames: this UI reads the keyboard's and
# the mouse's state once a frame, and a slider that missed the Ctrl would hand the typed digits to
# the viewport's shortcuts ("2" is Collision Only).
ctrl_click_type_slider 899 722 "28.6479"
press Return
lowered=0
for _ in $(seq 1 10); do
    sleep 0.5
    shot target
    if [ $((cy - held_cy)) -ge 20 ]; then
        lowered=1
        break
    fi
done
[ "$lowered" -eq 1 ] || fail "the 28.6479 degree target lowered the forearm only $((cy - held_cy)) pixels"
stop_and_expect_staged

exit_studio "studio after running the bot"
if grep -F "[TARVO ERROR]" "$work/editor.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
echo "ok"
