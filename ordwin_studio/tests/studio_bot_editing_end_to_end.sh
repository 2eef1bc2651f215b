#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace bot in its editor tab and edits it with
# xdotool, nothing played: the elbow bot (a yellow post, and through an elbow revolute about y
# 1 m up a magenta forearm held out horizontally). A "Default Pose" of 28.6479 degrees typed into
# "Bot Details" (Ctrl+click) lowers the forearm by 20 pixels or more; Ctrl+Z puts it back within 2
# pixels and Ctrl+Y lowers it again; Ctrl+S writes "defaultPose" 0.5 (within 1e-4). "Add Child
# Link" from the forearm row's menu in "Bot Hierarchy", then Ctrl+S, writes a third link
# "new_link" under link 1. The log holds no engine error and File > Exit ends the studio with 0.
# Usage: studio_bot_editing_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

write_elbow_bot
bot="$bots/elbow.ordwin_bot"

# The forearm's magenta pixel count and centroid in capture NAME, into count, cx and cy.
shot() {
    grab "$1"
    read -r count cx cy _ <<< "$(analyse stats $rect "$output/$1.xwd")"
    echo "$1: $count magenta pixels around ($cx, $cy)"
    [ "$count" -ge 300 ] || fail "the forearm shows only $count magenta pixels in capture $1"
}
# Captures NAME until the forearm's centroid passes TEST (an arithmetic test over cy), at most ten
# times half a second apart; fails with WHAT otherwise.
shot_until() {
    local name="$1" test="$2" what="$3"
    for _ in $(seq 1 10); do
        sleep 0.5
        shot "$name"
        (( $test )) && return 0
    done
    fail "$what (the forearm is at ($cx, $cy), staged at ($staged_cx, $staged_cy))"
}
# Runs the Python check on the saved bot (its JSON as bot) after Ctrl+S until it passes.
save_expecting() {
    local what="$1" check="$2"
    chord ctrl s
    for _ in $(seq 1 20); do
        python3 -c "import json, sys; bot = json.load(open(sys.argv[1])); sys.exit(0 if ($check) else 1)" "$bot" \
            2> /dev/null && return 0
        sleep 0.5
    done
    fail "after Ctrl+S the bot file does not hold $what: $(cat "$bot")"
}
# A chord held over several of the slow software-rendered frames (this UI reads the keys once a
# frame, so a short press can fall between two frames).
chord() {
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown "$1"
    sleep 0.5
    xdotool keydown "$2"
    sleep 0.8
    xdotool keyup "$2"
    sleep 0.3
    xdotool keyup "$1"
    sleep 0.5
}
# A click on an empty spot of the viewport gives it the keyboard.
focus_viewport() {
    click $((vp_left - X + 60)) $((vp_top - Y + vp_height - 120))
}

# A temporary folder of the test's own: bots under the system's temporary folder are read-only.
mkdir -p "$work/tmp"
launch_studio editing TARVO_AUTO_LOAD="$bot" TMPDIR="$work/tmp"
grep -q "provides no AssetEditor class" "$work/editing.out" && fail "the bot opened no editor tab"
# Fitted to the screen, Window > Reset Layout puts the tool windows' column on the screen.
xdotool windowsize "$window" 1280 1024
sleep 2
click 114 10
click 120 330
sleep 2
viewport_geometry
focus_viewport
wait_until_settled 300 "the staged bot"
shot staged
staged_cx=$cx
staged_cy=$cy

# The default pose typed into its field (Ctrl+click): Ctrl, the click and the keys are held over
# several of the slow frames, since this UI reads the keyboard and the mouse once a frame.
ctrl_click_type_slider 899 709 "28.6479"
press_key Return
shot_until posed 'cy - staged_cy >= 20' "the 28.6479 degree default pose did not lower the forearm 20 pixels"
posed_cy=$cy

# Undo once the edit has settled, then redo.
sleep 1
focus_viewport
chord ctrl z
shot_until undone 'cy - staged_cy <= 2 && staged_cy - cy <= 2' "Ctrl+Z did not put the forearm back"
near "$cx" "$cy" "$staged_cx" "$staged_cy" 2 || fail "after Ctrl+Z the forearm is at ($cx, $cy)"
chord ctrl y
shot_until redone 'cy - staged_cy >= 20' "Ctrl+Y did not lower the forearm again"
save_expecting '"defaultPose" 0.5' 'len(bot["defaultPose"]) == 1 and abs(bot["defaultPose"][0] - 0.5) <= 1e-4'

# "Add Child Link" from the forearm row's menu (a right click on the row).
xdotool mousemove --window "$window" 775 154
sleep 0.5
grab before_link_menu
xdotool click 3
wait_for_change 785 164 150 18 before_link_menu "the forearm row's menu"
grab link_menu
click 805 170
sleep 1
save_expecting 'a third link "new_link" under link 1' \
    'len(bot["links"]) == 3 and bot["links"][2]["name"] == "new_link" and bot["links"][2]["parentLink"] == 1'

exit_studio "studio after editing the bot"
if grep -F "[TARVO ERROR]" "$work/editing.out" "$work/studio.err"; then
    fail "the log holds engine errors"
fi
echo "ok"
