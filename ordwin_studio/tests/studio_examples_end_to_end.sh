#!/usr/bin/env bash
# Runs the real ordwin_studio binary on each example of examples/ (a copy of them, opened through
# TARVO_AUTO_LOAD) and plays it with xdotool for 2 s: before play and during the run the example's
# colours show (static bodies included), something of each falling or swinging colour moves at
# least 10 pixels between 0.5 s and 2 s of the run, a held robot stays where it was staged, the log
# holds no error line and File > Exit ends the studio with status 0. A soft body, drawn in a colour
# the studio picks, must change at least 10 rows of pixels between 0.5 s and 2 s. In the showcase,
# which holds four of them, each shows as many of its bodies as on its own.
# Usage: studio_examples_end_to_end.sh STUDIO_BINARY EXAMPLES_FOLDER [OUTPUT_FOLDER]
set -euo pipefail

examples="$(cd "$2" && pwd)"
set -- "$1" "${3:-}"
source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools
mkdir -p "$work/config/ordwin"

# The hue bands of the colour classes, in degrees (a band may wrap through 0).
export COLOUR_BANDS='{"red": [345, 15], "orange": [20, 42], "yellow": [48, 70], "green": [95, 150],
    "cyan": [170, 195], "blue": [215, 245], "magenta": [285, 320]}'

# The soft cube is drawn in a colour the studio picks from its model file's path (the UI library's
# hash of it, CRC-32), so in some checkouts it fell in the band of an authored colour and counted
# as that colour: in the showcase a green soft cube, falling, moved "the held green" (the arm)
# 21 pixels. The examples run from a copy whose path gives the soft cube a vivid colour at least
# 8 degrees outside every band.
place_examples() {
    local n
    n="$(python3 - "$work" << 'PY'
import colorsys, json, os, sys, zlib
bands = json.loads(os.environ["COLOUR_BANDS"]).values()
def outside(hue):
    for low, high in bands:
        low, high = (low - 8) % 360, (high + 8) % 360
        if (low <= hue <= high) if low <= high else (hue >= low or hue <= high):
            return False
    return True
for n in range(100000):
    h = zlib.crc32(f"{sys.argv[1]}/examples_{n}/soft_cube/cube.tarvo.json".encode())
    hue, s, v = colorsys.rgb_to_hsv((h & 0xff) / 255, ((h >> 8) & 0xff) / 255, ((h >> 16) & 0xff) / 255)
    if s >= 0.45 and v >= 0.5 and outside(hue * 360):
        print(n)
        break
PY
)"
    [ -n "$n" ] || fail "no folder name gives the soft cube a colour outside the colour bands"
    mkdir -p "$work/examples_$n"
    for folder in box_pile pendulum_chain robot_arm showcase soft_cube; do
        cp -r "$examples/$folder" "$work/examples_$n/"
    done
    echo "$work/examples_$n"
}
examples="$(place_examples)"

# Pixel counts and centroids of the colour classes of an example in an area of a capture:
# "NAME COUNT CX CY" a line. A class is a hue band of saturated, lit pixels.
colours() {
    python3 - "$@" << 'PY'
import colorsys, json, os, struct, sys
left, top, width, height = (int(v) for v in sys.argv[1:5])
path, names = sys.argv[5], sys.argv[6:]
hues = json.loads(os.environ["COLOUR_BANDS"])
data = open(path, "rb").read()
f = struct.unpack(">25I", data[:100])
base, image_width, image_height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
found = {name: [0, 0, 0] for name in names}
def within(hue, band):
    low, high = band
    return low <= hue <= high if low <= high else hue >= low or hue <= high
for y in range(top, min(top + height, image_height)):
    row = base + y * bpl
    for x in range(left, min(left + width, image_width)):
        b, g, r = data[row + 4 * x:row + 4 * x + 3]
        h, s, v = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
        if v < 0.3 or s < 0.45:
            continue
        name = next((n for n in names if within(h * 360, hues[n])), None)
        if name is not None:
            entry = found[name]
            entry[0] += 1
            entry[1] += x
            entry[2] += y
for name in names:
    count, sx, sy = found[name]
    print(name, count, sx // count if count else 0, sy // count if count else 0)
PY
}

# The count and centroid of class NAME in capture CAPTURE, into count, cx and cy.
measure() {
    read -r _ count cx cy <<< "$(colours $rect "$output/$2.xwd" "$1" | head -n 1)"
}

# Whether every class of the example shows at least 40 pixels in capture NAME.
all_shown() {
    local name count
    while read -r name count _; do
        [ "$count" -ge 40 ] || return 1
    done <<< "$(colours $rect "$output/$1.xwd" $classes)"
}

# Captures NAME until every class shows and two captures a second apart agree (the home view
# eases in and models load frame by frame), at most a minute; fails naming the example otherwise.
wait_until_shown() {
    local changed total
    rm -f "$output/$1.xwd"
    for _ in $(seq 1 60); do
        sleep 1
        grab "$1_next"
        if all_shown "$1_next" && [ -f "$output/$1.xwd" ]; then
            read -r changed total <<< "$(analyse diff $rect "$output/$1.xwd" "$output/$1_next.xwd")"
            if [ $((changed * 2000)) -le "$total" ]; then
                mv "$output/$1_next.xwd" "$output/$1.xwd"
                return 0
            fi
        fi
        mv "$output/$1_next.xwd" "$output/$1.xwd"
    done
    colours $rect "$output/$1.xwd" $classes >&2
    fail "$example: not every colour ($classes) settled on screen in capture $1"
}

# The pixels that differ between captures A and B (more than the renderer's dither), as
# "COUNT TOP BOTTOM": a body drawn in a colour the studio picks (a soft body's, from its path)
# moves when they span at least 10 rows.
changes() {
    python3 - $rect "$output/$1.xwd" "$output/$2.xwd" << 'PY2'
import struct, sys
left, top, width, height = (int(v) for v in sys.argv[1:5])
def load(path):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    return data, f[0] + f[19] * 12, f[4], f[5], f[12]
a, b = load(sys.argv[5]), load(sys.argv[6])
rows = []
for y in range(top, min(top + height, a[3])):
    for x in range(left, min(left + width, a[2])):
        oa, ob = a[1] + y * a[4] + 4 * x, b[1] + y * b[4] + 4 * x
        if sum(abs(u - v) for u, v in zip(a[0][oa:oa + 3], b[0][ob:ob + 3])) > 45:
            rows.append(y)
print(len(rows), min(rows, default=0), max(rows, default=0))
PY2
}

# One example: FILE, the classes that must show, the classes that must move and those held still.
run_example() {
    local file="$1"
    classes="$2"
    local moving="$3" held="$4" unauthored="${5:-}"
    example="$(basename "$file")"
    launch_studio "${example%%.*}" TARVO_AUTO_LOAD="$examples/$file"
    viewport_geometry
    # Below the play buttons, left of the axis gizmo (whose reds, greens and blues are the studio's)
# and above the rate overlay, whose figures change by themselves.
    local screen_width
    screen_width="$(xdotool getdisplaygeometry | cut -d' ' -f1)"
    rect="$vp_left $((vp_top + 70)) $((vp_width < screen_width - vp_left - 200 ? vp_width : screen_width - vp_left - 200)) $((vp_height - 140))"
    wait_until_shown "${example%%.*}_staged"
    colours $rect "$output/${example%%.*}_staged.xwd" $classes > "$output/${example%%.*}_staged.colours"

    local start
    start="$(date +%s.%N)"
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown space
    sleep_until "$start" 0.5
    grab "${example%%.*}_early"
    xdotool keyup space
    # A swing can come back to where it was: captures every half second, not only at the ends.
    sleep_until "$start" 1.0
    grab "${example%%.*}_1s"
    sleep_until "$start" 1.5
    grab "${example%%.*}_1.5s"
    sleep_until "$start" 2.0
    grab "${example%%.*}_late"
    all_shown "${example%%.*}_early" || fail "$example: a colour went during the run (0.5 s)"
    all_shown "${example%%.*}_late" || fail "$example: a colour went during the run (2 s)"
    local name early_cx early_cy later moved
    for name in $moving; do
        measure "$name" "${example%%.*}_early"
        early_cx=$cx
        early_cy=$cy
        moved=0
        for later in 1s 1.5s late; do
            measure "$name" "${example%%.*}_$later"
            echo "$example: $name from ($early_cx, $early_cy) at 0.5 s to ($cx, $cy) ($later)"
            near "$cx" "$cy" "$early_cx" "$early_cy" 9 || moved=1
        done
        [ "$moved" -eq 1 ] || fail "$example: nothing $name moved 10 pixels between 0.5 s and 2 s"
    done
    if [ -n "$unauthored" ]; then
        local changed first last
        read -r changed first last <<< "$(changes "${example%%.*}_early" "${example%%.*}_late")"
        echo "$example: $changed pixels changed between 0.5 s and 2 s, rows $first to $last"
        [ "$changed" -ge 200 ] && [ $((last - first)) -ge 10 ] ||
            fail "$example: the $unauthored did not move 10 pixels between 0.5 s and 2 s"
    fi
    for name in $held; do
        measure "$name" "${example%%.*}_staged"
        early_cx=$cx
        early_cy=$cy
        measure "$name" "${example%%.*}_late"
        echo "$example: held $name from ($early_cx, $early_cy) to ($cx, $cy)"
        near "$cx" "$cy" "$early_cx" "$early_cy" 3 || fail "$example: the held $name moved during the run"
    done
    press_key Escape
    exit_studio "studio on $example"
    grep -qF "Auto-loading: $examples/$file" "$work/${example%%.*}.out" || fail "$example was not auto-loaded"
    if grep -E "\[TARVO ERROR\]|\[ERROR\]" "$work/${example%%.*}.out" "$work/studio.err"; then
        fail "$example: the log holds error lines"
    fi
    echo "$example: ok"
}

# The pixels of colour A per thousand of colour B in the staged capture of EXAMPLE: a moving
# colour against the static body beside it, much the same whatever the view.
share() {
    awk -v a="$2" -v b="$3" '$1 == a { na = $2 } $1 == b { nb = $2 } END { print (nb > 0 ? int(1000 * na / nb) : 0) }' \
        "$output/$1_staged.colours"
}

# Example, the colours it shows, those that move in the first 2 s, those that hold still, and a
# body drawn in a colour the studio picks (the soft cube's surface takes one from its file path),
# which must move too.
run_example box_pile/box_pile.tarvo_prefab "yellow red" "red" ""
run_example pendulum_chain/pendulum_chain.tarvo_prefab "cyan blue" "blue" ""
run_example soft_cube/soft_cube.tarvo_prefab "magenta" "" "" "soft cube"
run_example robot_arm/robot_arm.tarvo_prefab "orange green" "" "green"
run_example showcase/showcase.tarvo_scene "yellow red cyan blue magenta orange green" "red blue" "green"
# Every body shows in the showcase as in its own example (bodies of one model file once went
# missing there but in the last nested prefab): each moving colour keeps at least half its share
# of its static neighbour's.
for pair in "box_pile red yellow" "pendulum_chain blue cyan" "robot_arm green orange"; do
    read -r name moving still <<< "$pair"
    alone="$(share "$name" "$moving" "$still")"
    together="$(share showcase "$moving" "$still")"
    echo "showcase: $moving per thousand $still: $together (in $name alone: $alone)"
    [ $((2 * together)) -ge "$alone" ] || fail "showcase: the $name shows fewer of its $moving bodies than on its own"
done
echo "ok"
