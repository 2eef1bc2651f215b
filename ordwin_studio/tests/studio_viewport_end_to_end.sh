#!/usr/bin/env bash
# Runs the real ordwin_studio binary on a workspace prefab holding one magenta 0.2 m cube and drives
# its viewport with xdotool: the auto-loaded prefab opens its tab and the home view frames the cube,
# G hides and shows the grid, Keypad 7 looks straight down on a square, a click on the cube turns it
# orange and a click beside it brings the magenta back, File > "Save Screenshot..." writes the view
# beside the prefab, and File > Exit ends the studio with status 0.
# Usage: studio_viewport_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

mkdir -p "$work/config/ordwin" "$work/workspace"
# An opaque white grid, so that hiding it changes pixels well above the renderer's dither.
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"viewport": {"groundGrid": {"gridColor": [1.0, 1.0, 1.0, 1.0]}}}
JSON
touch "$work/workspace/.ordwin_root"
write_magenta_cube "$work/workspace"
cat > "$work/workspace/cube.tarvo_prefab" << 'JSON'
{"actors": {"rigid": [{"name": "cube", "renderModel": "./cube.obj"}]}}
JSON

capture() {
    sleep 2.5
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
}

# Captures NAME until the view differs from the capture BEFORE by well more than the renderer's
# flicker at edges (a few hundred pixels: the key took effect, however late a slow frame drew it)
# and two captures in a row agree to 0.2% of the pixels (the camera's easing has ended).
await_new_view() {
    local name="$1" before="$2" moved=0 changed=0 total=0 previous="$output/$1_previous.xwd"
    capture "$name"
    for _ in $(seq 1 15); do
        cp "$output/$name.xwd" "$previous"
        capture "$name"
        read -r moved total <<< "$(analyse diff $rect "$output/$before.xwd" "$output/$name.xwd")"
        read -r changed total <<< "$(analyse diff $rect "$previous" "$output/$name.xwd")"
        [ "$moved" -ge 5000 ] && [ $((changed * 500)) -le "$total" ] && return 0
    done
    fail "the view did not settle after the key of $name ($moved pixels from before, $changed between the last two captures)"
}

launch_studio viewport TARVO_AUTO_LOAD="$work/workspace/cube.tarvo_prefab"
viewport_geometry

# A new window shows the screen's old pixels until its first frames: wait for the framed cube.
for _ in $(seq 1 20); do
    capture home
    read -r count cx cy box_w box_h centre <<< "$(analyse stats $rect "$output/home.xwd")"
    [ "$centre" -eq 1 ] && break
done
# The home view eases in frame by frame, slowly where frames are slow: wait until two captures in
# a row agree to within 0.2% of the pixels (edges flicker by a few hundred) before it is the reference.
for _ in $(seq 1 20); do
    cp "$output/home.xwd" "$output/home_before.xwd"
    capture home
    read -r changed total <<< "$(analyse diff $rect "$output/home_before.xwd" "$output/home.xwd")"
    [ $((changed * 500)) -le "$total" ] && break
done
read -r count cx cy box_w box_h centre <<< "$(analyse stats $rect "$output/home.xwd")"
[ "$centre" -eq 1 ] || fail "the cube does not cover the viewport's centre after the home view ($count magenta pixels)"
python3 -c "import sys; r = $box_h / $vp_height; sys.exit(0 if 0.5 <= r <= 0.95 else 1)" ||
    fail "the cube spans $box_h of the viewport's $vp_height pixels in height (50% to 95% expected)"
home_count=$count

# The pointer rests over the viewport, as a user's would while pressing its keys.
xdotool mousemove --window "$window" $((vp_width / 4 + 8)) $((vp_height / 4 + 68))
press_key g
# A loaded machine may draw the next frame late. The grid's lines are some 20000 pixels; the
# flicker at edges a few hundred.
for _ in $(seq 1 8); do
    capture no_grid
    read -r changed total <<< "$(analyse diff $rect "$output/home.xwd" "$output/no_grid.xwd")"
    [ "$changed" -ge 5000 ] && break
done
[ "$changed" -ge 5000 ] || fail "G changed only $changed pixels: the grid did not go"
press_key g
# A loaded machine may draw the next frame late.
for _ in $(seq 1 8); do
    capture grid_again
    read -r changed total <<< "$(analyse diff $rect "$output/home.xwd" "$output/grid_again.xwd")"
    [ $((changed * 100)) -le "$total" ] && break
done
[ $((changed * 100)) -le "$total" ] || fail "the grid came back with $changed of $total pixels different"

press_key KP_7
await_new_view top_view grid_again
read -r count cx cy box_w box_h centre <<< "$(analyse stats $rect "$output/top_view.xwd")"
[ "$count" -gt 0 ] || fail "no magenta seen from above"
python3 -c "import sys; r = $box_w / $box_h; sys.exit(0 if 0.9 <= r <= 1.1 else 1)" ||
    fail "the cube seen from above is $box_w x $box_h pixels, not square"
top_count=$count

# Window-relative clicks: the cube's centre, then a point beside it.
click $((cx - X)) $((cy - Y))
capture_until selected 6 'count * 10 < top_count' ||
    fail "the clicked cube still shows $count of $top_count magenta pixels"
click $((vp_left - X + vp_width / 4)) $((vp_top - Y + vp_height / 2))
capture_until deselected 6 'count * 10 >= top_count * 9' ||
    fail "a click beside the cube left $count of $top_count magenta pixels"

# Back home, then File > "Save Screenshot..." and the dialog's Save (it opens in the window's middle).
press_key Home
await_new_view home_again deselected
read -r home_count home_cx home_cy _ <<< "$(analyse stats $rect "$output/home_again.xwd")"
grab before_screenshot_dialog
menu_item 20 10 60 186 "File"
wait_for_change $((WIDTH / 2 - 320 + 20)) $((HEIGHT / 2 + 220 - 70)) 600 60 before_screenshot_dialog \
    "the Save Screenshot dialog"
click $((WIDTH / 2 - 253)) $((HEIGHT / 2 + 194))
shot="$work/workspace/cube_screenshot.png"
for _ in $(seq 1 120); do
    [ -f "$shot" ] && break
    sleep 0.5
done
[ -f "$shot" ] || fail "no cube_screenshot.png beside the prefab: $(grep -i screenshot "$work/viewport.out" || true)"
cp "$shot" "$output/"
screen_width="$(xdotool getdisplaygeometry | cut -d' ' -f1)"
visible=$((screen_width - vp_left < vp_width ? screen_width - vp_left : vp_width))
python3 - "$shot" "$home_count" "$((home_cy - vp_top))" "$vp_height" "$visible" << 'PY' ||
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
pos, idat, width, height = 8, b"", 0, 0
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour == 6, "not 8-bit RGBA"
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
raw = zlib.decompress(idat)
stride = width * 4
rows, previous = [], bytearray(stride)
for y in range(height):
    kind = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = previous[i]
        c = previous[i - 4] if i >= 4 else 0
        if kind == 1:
            line[i] = (line[i] + a) & 255
        elif kind == 2:
            line[i] = (line[i] + b) & 255
        elif kind == 3:
            line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    previous = line
expected, expected_cy, view_height, visible = (int(v) for v in sys.argv[2:6])
# The capture clips the viewport at the screen's edge: compare the same columns.
ys = [y for y in range(height) for x in range(min(visible, width))
      if rows[y][x * 4] > 140 and rows[y][x * 4 + 2] > 140 and rows[y][x * 4 + 1] < 90]
area = len(ys)
print("screenshot %d x %d: %d magenta pixels, %d on screen" % (width, height, area, expected))
assert area > 0, "no magenta in the screenshot"
assert abs(area - expected) <= 0.1 * expected, "magenta area %d against %d on screen" % (area, expected)
centroid = sum(ys) / area
assert abs(centroid / height - expected_cy / view_height) < 0.05, "upside down or shifted: %.3f against %.3f" % (
    centroid / height, expected_cy / view_height)
PY
    fail "the saved screenshot does not match the view"
exit_studio "studio with the prefab's viewport"
grep -q "provides no AssetEditor class" "$work/viewport.out" && fail "the prefab opened no editor"
echo "ok"
