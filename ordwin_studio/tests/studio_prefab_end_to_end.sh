#!/usr/bin/env bash
# Runs the real ordwin_studio binary under the X server of the test run with prefab files named in
# TARVO_AUTO_LOAD: a workspace prefab of two boxes loads with its references and opens its editor
# tab (the start text gives way to its view), a prefab that references itself fails to load (the
# start text stays), and one without a workspace root marker above it loads with the missing-root
# warning and opens too. Each run shows the menu bar, and File > Exit ends it with status 0.
# Usage: studio_prefab_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace/cells" "$work/loose"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"graphics": {"clearColor": [0.0, 0.5, 0.0, 1.0]}}
JSON
touch "$work/workspace/.ordwin_root"
for box in a b; do
    write_obj_cube "$work/workspace/cells/box_$box.obj"
done
cat > "$work/workspace/cells/cell.tarvo_prefab" << 'JSON'
{"actors": {"rigid": [{"renderModel": "./box_a.obj"}, {"renderModel": "./box_b.obj", "translation": [2.0, 0.0, 0.0]}]}}
JSON
cat > "$work/workspace/cells/loop.tarvo_prefab" << 'JSON'
{"prefabs": [{"name": "again", "path": "./loop.tarvo_prefab"}]}
JSON
cp "$work/workspace/cells/cell.tarvo_prefab" "$work/loose/cell.tarvo_prefab"
cp "$work/workspace/cells/box_a.obj" "$work/workspace/cells/box_b.obj" "$work/loose/"

# Runs the studio on one prefab, checks the capture and the exit; the log is $work/RUN.out.
# OPENS is "tab" when the prefab opens its editor tab, "none" when the start text stays.
run_prefab() {
    local run="$1" prefab="$2" opens="$3"
    launch_studio "$run" TARVO_AUTO_LOAD="$prefab"
    xwd -root -silent > "$output/$run.xwd" || fail "xwd could not capture the screen ($run)"
    menu_bar_shown "$output/$run.xwd" || fail "the screen capture does not show the studio ($run)"
    if [ "$opens" = tab ]; then
        # A new window shows the screen's old pixels until its first frame: give the tab time.
        for _ in $(seq 1 20); do
            start_text_shown "$output/$run.xwd" || break
            sleep 0.5
            xwd -root -silent > "$output/$run.xwd" || fail "xwd could not capture the screen ($run)"
        done
        start_text_shown "$output/$run.xwd" && fail "the start text still shows: no editor tab opened ($run)"
        grep -q "provides no AssetEditor class" "$work/$run.out" && fail "the prefab opened no editor ($run)"
    else
        start_text_shown "$output/$run.xwd" || fail "the start text does not show in the editor area ($run)"
    fi
    exit_studio "studio with the auto-loaded prefab $run"
}

run_prefab cell "$work/workspace/cells/cell.tarvo_prefab" tab
if grep -q "Failed to load: \|Failed to load [A-Za-z]*Asset" "$work/cell.out"; then
    fail "the workspace prefab or one of its boxes failed to load: $(grep "Failed to load" "$work/cell.out")"
fi
grep -q "No .ordwin_root above" "$work/cell.out" && fail "the workspace prefab did not find its root marker"

run_prefab loop "$work/workspace/cells/loop.tarvo_prefab" none
nested="$(grep -n "Failed to load nested prefabs for TarvoPrefabAsset: $work/workspace/cells/loop.tarvo_prefab" \
    "$work/loop.out" | head -n 1 | cut -d: -f1)"
[ -n "$nested" ] || fail "no nested-prefab failure for the self-referencing prefab: $(cat "$work/loop.out")"
failed="$(grep -n "Failed to load: $work/workspace/cells/loop.tarvo_prefab" "$work/loop.out" | head -n 1 | cut -d: -f1)"
[ -n "$failed" ] && [ "$failed" -gt "$nested" ] ||
    fail "the self-referencing prefab was not reported as failing to load after its nested prefabs"

run_prefab loose "$work/loose/cell.tarvo_prefab" tab
grep -q "No .ordwin_root above '$work/loose/cell.tarvo_prefab'; its root-relative asset references will not resolve." \
    "$work/loose.out" || fail "no missing-root warning for the prefab outside a workspace: $(cat "$work/loose.out")"
echo "ok"
