#!/usr/bin/env bash
# Runs the real ordwin_studio binary with a STEP model named in TARVO_AUTO_LOAD: it opens a model
# editor tab named after the file, the mesh helper tessellates the 100 x 200 x 300 mm box in a
# batch and the viewport shows it (against the empty viewport of a STEP file that does not
# tessellate), and File > Exit ends the studio with status 0.
# Usage: studio_model_editor_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

data="$(dirname "${BASH_SOURCE[0]}")/data/step"
mkdir -p "$work/config" "$work/part/cad" "$work/bad/cad"
cp "$data/box_100x200x300.step" "$work/part/cad/part.step"
echo "this is not a STEP file" > "$work/bad/cad/bad.step"

# The studio's log reaches its output file when it exits: the captures tell when the batch is done.
launch_studio empty TARVO_AUTO_LOAD="$work/bad/cad/bad.step"
sleep 5
xwd -root -silent > "$output/empty.xwd" || fail "xwd could not capture the screen"
viewport_geometry
exit_studio "studio with a STEP file that does not tessellate"
grep -q "Failed to tessellate CAD model: $work/bad/cad/bad.step" "$work/empty.out" ||
    fail "no line saying the bad STEP file did not tessellate: $(tail -n 20 "$work/empty.out")"
grep -q "CAD tessellation produced no geometry; viewport left empty." "$work/empty.out" ||
    fail "no line saying the viewport was left empty"

launch_studio box TARVO_AUTO_LOAD="$work/part/cad/part.step"
shown=""
for _ in $(seq 1 60); do
    xwd -root -silent > "$output/box.xwd" || fail "xwd could not capture the screen"
    read -r changed total <<< "$(analyse diff $rect "$output/empty.xwd" "$output/box.xwd")"
    if [ "$changed" -gt $((total / 50)) ]; then
        shown=yes
        break
    fi
    sleep 1
done
[ -n "$shown" ] || fail "the viewport does not show the box ($changed of $total pixels differ)"
exit_studio "studio with the STEP box"
grep -q "Requesting CAD tessellation: $work/part/cad/part.step (linear=0.0500, angular=0.2500)" "$work/box.out" ||
    fail "no tessellation request in the log"
grep -q "Async task succeeded ([0-9.]*s): Tessellate part.step" "$work/box.out" ||
    fail "the tessellation task did not succeed: $(grep "Async task" "$work/box.out" || true)"
if grep -q "provides no AssetEditor class" "$work/box.out"; then
    fail "the STEP model opened no editor"
fi
echo "ok"
