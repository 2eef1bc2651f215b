#!/usr/bin/env bash
# Runs the real ordwin_studio binary on an 800 x 600 screen: a bad --size ends with status 2 and a
# message before any window; without --size the window opens within the screen; --size 640x480
# opens it at that size (the capture shows the studio inside 640 x 480 and the bare screen beyond);
# with --size 800x600 and a prefab whose gravity is (0, 0, -9.81), the tool windows' edges lie
# inside the window and each gravity field of "Prefab Details" shows its number whole beside its
# axis stripe, the third one's sign included.
# Usage: studio_window_size_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

e2e_screen=800x600x24
source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

# Bad command lines: a message naming the value, status 2, no window.
for value in abc 800 800x 100x100 800x600x24 -800x600 99999999999x600; do
    status=0
    "$studio" --size "$value" > /dev/null 2> "$work/bad.err" || status=$?
    [ "$status" -eq 2 ] || fail "--size $value ended with status $status, not 2"
    grep -qF "Invalid --size value '$value'" "$work/bad.err" || fail "no message for --size $value: $(cat "$work/bad.err")"
done
for arguments in "--size" "--frobnicate" "scene.tarvo_scene"; do
    status=0
    "$studio" $arguments > /dev/null 2> "$work/bad.err" || status=$?
    [ "$status" -eq 2 ] || fail "'$arguments' ended with status $status, not 2"
    grep -q "^Usage: ordwin_studio" "$work/bad.err" || fail "no usage for '$arguments': $(cat "$work/bad.err")"
done
"$studio" --help | grep -q -- "--size WIDTHxHEIGHT" || fail "--help does not describe --size"

# The studio's window size as "WIDTH HEIGHT".
window_size() {
    xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: \([0-9]*\)x\([0-9]*\)$/\1 \2/p'
}

mkdir -p "$work/config/ordwin" "$work/workspace"
touch "$work/workspace/.ordwin_root"
write_magenta_cube "$work/workspace"
prefab="$work/workspace/gravity.tarvo_prefab"
cat > "$prefab" << 'JSON'
{"scene": {"gravity": [0.0, 0.0, -9.81]},
 "actors": {"rigid": [{"name": "Box", "isStatic": true, "renderModel": "./cube.obj", "translation": [0.0, 0.0, 0.3]}]}}
JSON

# Without --size the window fits the screen.
studio_arguments=()
launch_studio fitted
read -r width height <<< "$(window_size)"
[ "$width" -le 800 ] && [ "$height" -le 600 ] || fail "without --size the window is ${width} x ${height} on an 800 x 600 screen"
exit_studio "studio opened without --size"

# A given size; the bare screen (black) beyond it.
studio_arguments=(--size 640x480)
launch_studio sized
read -r width height <<< "$(window_size)"
[ "$width" -eq 640 ] && [ "$height" -eq 480 ] || fail "--size 640x480 opened a window of ${width} x ${height}"
grab sized
[ "$(xwd_brightness "$output/sized.xwd" 630 10)" -gt 0 ] || fail "the menu bar does not reach the window's right edge"
[ "$(xwd_brightness "$output/sized.xwd" 700 10)" -eq 0 ] || fail "something is drawn right of the 640 x 480 window"
[ "$(xwd_brightness "$output/sized.xwd" 10 520)" -eq 0 ] || fail "something is drawn below the 640 x 480 window"
exit_studio "studio opened with --size 640x480"

# The screen's own size with a prefab, on a first start (no layout file: the places of an
# 800 x 600 window): where Prefab Details draws its gravity.
rm -f "$work/config/ordwin/OrdwinStudio.ini"
studio_arguments=(--size 800x600)
launch_studio details TARVO_AUTO_LOAD="$prefab"
read -r width height <<< "$(window_size)"
[ "$width" -eq 800 ] && [ "$height" -eq 600 ] || fail "--size 800x600 opened a window of ${width} x ${height}"
sleep 2
grab details
python3 - "$output/details.xwd" << 'PY' || fail "the window's layout or the gravity fields are cut (capture: $output/details.xwd)"
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
def rgb(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
def near(c, target, d=24):
    return all(abs(a - b) <= d for a, b in zip(c, target))
stripes = [(233, 55, 81), (131, 204, 15), (46, 134, 233)]
# The gravity row: the three axis stripes on one row of the right column, left to right.
row = None
for y in range(40, height - 10):
    found = []
    x = width // 2
    for colour in stripes:
        while x < width and not near(rgb(x, y), colour):
            x += 1
        if x >= width:
            break
        found.append(x)
        while x < width and near(rgb(x, y), colour):
            x += 1
        found.append(x)  # the stripe's right edge
    if len(found) == 6:
        row = (y, found)
        break
if row is None:
    sys.exit("no row with the three axis stripes in the right column")
y, edges = row
# Text pixels: light on the fields' dark frames, on the rows of the stripe (y is its top).
def text_columns(left, right):
    columns = [x for x in range(left, right) for dy in range(2, 20)
               if min(rgb(x, y + dy)) > 140 and not any(near(rgb(x, y + dy), s) for s in stripes)]
    return (min(columns), max(columns)) if columns else None
spans = []
for k in range(3):
    stripe_right = edges[2 * k + 1]
    # A field ends where the next one's stripe begins (less the spacing); the last as wide.
    field_end = edges[2 * k + 2] - 2 if k < 2 else edges[4] + (edges[2] - edges[0]) - 6
    span = text_columns(stripe_right, field_end)
    if span is None:
        sys.exit(f"field {k} shows no text")
    if span[0] < stripe_right + 2:
        sys.exit(f"field {k}'s text starts under its stripe")
    if span[1] >= field_end - 1:
        sys.exit(f"field {k}'s text runs into the field's right edge")
    spans.append(span)
# "-9.8100" is "0.0000" with a sign in front: wider by the sign.
widths = [b - a for a, b in spans]
if widths[2] < widths[1] + 3:
    sys.exit(f"the third field's text ({widths[2]} wide) is not the second's ({widths[1]}) with a sign")
print("gravity row", y, "text spans", spans)
PY
exit_studio "studio with the prefab at 800 x 600"
if grep -h "\[TARVO ERROR\]" "$work/details.out" "$work/studio.err"; then
    fail "the studio reported an engine error"
fi
echo "ok"
