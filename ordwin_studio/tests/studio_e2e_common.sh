# Shared by the end-to-end script tests of the real ordwin_studio binary: the work folder, failure
# reports, pixel checks of xwd captures, and starting, clicking and ending the studio with xdotool.
# Sourced with STUDIO_BINARY [OUTPUT_FOLDER] as the script's arguments; defines studio, output, work.

studio="$1"
work="$(mktemp -d)"
# Where captures are kept for inspection; inside the work folder (removed at the end) when not given.
output="${2:-$work/output}"
mkdir -p "$output"
studio_pid=""
xvfb_pid=""
cleanup() {
    if [ -n "$studio_pid" ] && kill -0 "$studio_pid" 2> /dev/null; then
        kill "$studio_pid" 2> /dev/null || true
    fi
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    [ -f "$work/studio.err" ] && sed 's/^/  studio stderr: /' "$work/studio.err" >&2
    exit 1
}

# With Xvfb installed the script runs on an X server of its own, 1280 x 1024 like Xvfb's default:
# the screen positions and sizes below then do not depend on the caller's screen (CI's is 720 rows
# high, which cuts the studio's window), and no other program's window takes the pointer or the
# keyboard. A script that needs the whole studio window on the screen (1920 x 1080) sets e2e_screen
# first.
source "$(dirname "${BASH_SOURCE[0]}")/private_display.sh"

# Stops the test unless it has an X display and the tools that drive and capture it.
require_display_tools() {
    start_private_display "$work" "${e2e_screen:-1280x1024x24}"
    [ -n "${DISPLAY:-}" ] || fail "this test needs an X display"
    for tool in xdotool xwd; do
        command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/debian-packages.txt)"
    done
}

# The sum of the colour bytes of pixel X Y of an xwd capture (ZPixmap, 32 bits a pixel). A window
# or popup over the editor area sums to 70 or more; the default clear colour there to about 48.
xwd_brightness() {
    python3 - "$1" "$2" "$3" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[4], fields[11], fields[12], fields[19]
x, y = int(sys.argv[2]), int(sys.argv[3])
offset = header_size + ncolors * 12 + y * bytes_per_line + x * (bits_per_pixel // 8)
print(sum(data[offset:offset + 3]))
PY
}

# Whether pixel X Y of an xwd capture shows the clear colour of the graphics settings (RED GREEN
# BLUE as floats, the default "Clear Color" when not given), within a few steps a channel: the
# empty editor area shows it.
shows_clear_colour() {
    python3 - "$@" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[11], fields[12], fields[19]
x, y = int(sys.argv[2]), int(sys.argv[3])
colour = [float(v) for v in sys.argv[4:7]] if len(sys.argv) > 4 else [0.056, 0.058, 0.074]
offset = header_size + ncolors * 12 + y * bytes_per_line + x * (bits_per_pixel // 8)
blue, green, red = data[offset:offset + 3]
expected = [round(c * 255) for c in colour]
sys.exit(0 if all(abs(a - b) <= 6 for a, b in zip((red, green, blue), expected)) else 1)
PY
}

# Whether an xwd capture shows the studio's menu bar: a dark blue-grey bar with text fills the
# top rows, while a blank screen is one colour.
menu_bar_shown() {
    python3 - "$1" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
header_size, = struct.unpack(">I", data[0:4])
ncolors, = struct.unpack(">I", data[76:80])
pixels = data[header_size + ncolors * 12:]
distinct = len(set(pixels[i:i + 4] for i in range(0, min(len(pixels), 4 * 1280 * 40), 4)))
sys.exit(0 if distinct > 2 else 1)
PY
}

# Whether an xwd capture shows the start text on a green clear colour (0, 0.5, 0): the text sits
# in the middle of the editor area (left of the 576-wide right column, above the 237.6-high bottom
# strip, below the menu bar of the window, which may reach past the screen), where its grey breaks
# the green; well above and below it there is only the clear colour.
start_text_shown() {
    local WINDOW X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$window")"
    python3 - "$1" "$X" "$Y" "$WIDTH" "$HEIGHT" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, screen_width, screen_height = fields[0], fields[4], fields[5]
bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
left, top, width, height = (int(v) for v in sys.argv[2:6])
def pixel(x, y):
    offset = header_size + ncolors * 12 + y * bytes_per_line + x * (bits_per_pixel // 8)
    blue, green, red = data[offset:offset + 3]
    return red, green, blue
menu_bar = 27
centre_x = left + (width - 576) // 2
centre_y = top + menu_bar + int((height - menu_bar - 237.6) // 2)
if not (200 <= centre_x < screen_width - 200 and 60 <= centre_y < screen_height - 60):
    sys.exit("the editor area's middle is off the screen")
grey = 0
for y in range(centre_y - 12, centre_y + 12):
    for x in range(centre_x - 200, centre_x + 200):
        red, green, blue = pixel(x, y)
        if red > 40 and blue > 40 and abs(red - green) < 40:
            grey += 1
clean = all(pixel(x, y)[0] < 30 and pixel(x, y)[1] > 100 for x in range(centre_x - 200, centre_x + 200, 10)
            for y in (centre_y - 60, centre_y + 60))
sys.exit(0 if grey > 40 and clean else 1)
PY
}

# The studio window's geometry (X, Y, WIDTH, HEIGHT) and its editor viewport's (vp_left, vp_top,
# vp_width, vp_height, and all four in rect): the viewport fills the editor area left of the
# 576-wide right column and above the 237.6-high bottom strip, below the menu bar and the tab bar
# (see the studio's layout).
viewport_geometry() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    vp_left=$((X + 8))
    vp_top=$((Y + 68))
    vp_width=$((WIDTH - 592))
    vp_height=$((HEIGHT - 312))
    rect="$vp_left $vp_top $vp_width $vp_height"
}

# Statistics of an area (LEFT TOP WIDTH HEIGHT) of a capture: "COUNT CX CY WIDTH HEIGHT AREA" of the magenta
# pixels (centroid and box) and whether the centre pixel is magenta; or the count of pixels that
# differ between two captures with "diff A B [STEPS]" (more than the renderer's dither of a few
# steps, or than STEPS summed over the three channels).
# "yellow" gives "COUNT LEFT TOP RIGHT BOTTOM" of the lit yellow pixels; "resting" gives "ON OF": of
# the OF columns that show magenta, the ON whose lowest magenta pixel has yellow within 12 rows
# below it (the magenta body stands on the yellow one); "orange" gives the count of the orange of
# the selection highlight and of the drag's spheres, line and force label.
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
def magenta(p):
    return p[0] > 140 and p[2] > 140 and p[1] < 90
def yellow(p):
    return p[0] > 140 and p[1] > 140 and p[2] < 90
def orange(p):
    return p[0] > 150 and p[2] < 30 and 70 < p[1] < p[0] - 50
left, top, width, height = (int(v) for v in sys.argv[2:6])
if sys.argv[1] in ("yellow", "resting", "orange"):
    image = load(sys.argv[6])
    right, bottom = min(left + width, image[2]), min(top + height, image[3])
    if sys.argv[1] == "orange":
        print(sum(1 for y in range(top, bottom) for x in range(left, right) if orange(pixel(image, x, y))))
    elif sys.argv[1] == "yellow":
        ys = [(x, y) for y in range(top, bottom) for x in range(left, right) if yellow(pixel(image, x, y))]
        if ys:
            print(len(ys), min(p[0] for p in ys), min(p[1] for p in ys), max(p[0] for p in ys), max(p[1] for p in ys))
        else:
            print(0, 0, 0, 0, 0)
    else:
        on = columns = 0
        for x in range(left, right):
            lowest = max((y for y in range(top, bottom) if magenta(pixel(image, x, y))), default=None)
            if lowest is None:
                continue
            columns += 1
            if any(yellow(pixel(image, x, y)) for y in range(lowest + 1, min(bottom, lowest + 13))):
                on += 1
        print(on, columns)
    sys.exit(0)
if sys.argv[1] == "diff":
    a, b = load(sys.argv[6]), load(sys.argv[7])
    steps = int(sys.argv[8]) if len(sys.argv) > 8 else 15
    right, bottom = min(left + width, a[2]), min(top + height, a[3])
    changed = sum(1 for y in range(top, bottom) for x in range(left, right)
                  if sum(abs(u - v) for u, v in zip(pixel(a, x, y), pixel(b, x, y))) > steps)
    print(changed, (right - left) * (bottom - top))
    sys.exit(0)
image = load(sys.argv[6])
right, bottom = min(left + width, image[2]), min(top + height, image[3])
xs, ys = [], []
for y in range(top, bottom):
    for x in range(left, right):
        if magenta(pixel(image, x, y)):
            xs.append(x)
            ys.append(y)
centre = magenta(pixel(image, left + width // 2, top + height // 2))
if not xs:
    print(0, 0, 0, 0, 0, int(centre))
else:
    print(len(xs), sum(xs) // len(xs), sum(ys) // len(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1,
          int(centre))
PY
}

# Captures the screen as $output/NAME.xwd.
grab() { xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"; }

# Whether the points (X1, Y1) and (X2, Y2) lie within TOLERANCE pixels of each other on both axes.
near() { python3 -c "import sys; sys.exit(0 if abs($1 - $3) <= $5 and abs($2 - $4) <= $5 else 1)"; }

# Sleeps until the given number of seconds after the time stamp (at once when already past).
sleep_until() {
    local left
    left="$(python3 -c "import sys, time; print(max(0.0, float(sys.argv[1]) + float(sys.argv[2]) - time.time()))" "$1" "$2")"
    sleep "$left"
}

# The home view eases in frame by frame: waits until the viewport (rect) shows at least MIN
# magenta pixels and two captures a second apart agree, leaving the settled capture as
# $output/staged.xwd; fails naming WHAT after a minute.
wait_until_settled() {
    local min="$1" what="$2" settled=0 changed total
    rm -f "$output/staged.xwd"
    for _ in $(seq 1 60); do
        sleep 1
        grab staged_next
        read -r count cx cy _ <<< "$(analyse stats $rect "$output/staged_next.xwd")"
        if [ "$count" -ge "$min" ] && [ -f "$output/staged.xwd" ]; then
            read -r changed total <<< "$(analyse diff $rect "$output/staged.xwd" "$output/staged_next.xwd")"
            if [ $((changed * 2000)) -le "$total" ]; then
                settled=1
                break
            fi
        fi
        mv "$output/staged_next.xwd" "$output/staged.xwd"
    done
    [ "$settled" -eq 1 ] || fail "$what never settled on screen"
}

# Whether an area of the studio window (X Y WIDTH HEIGHT, window coordinates) comes to differ from
# the capture BEFORE (a name in $output) in more than 50 pixels within SECONDS, as a menu or popup
# opening does. On a loaded machine a frame can take seconds, so an item is clicked only once it is
# drawn.
changes_within() {
    local x="$1" y="$2" width="$3" height="$4" before="$5" seconds="$6" changed _
    eval "$(xdotool getwindowgeometry --shell "$window")"
    for _ in $(seq 1 $((seconds * 2))); do
        grab change_next
        read -r changed _ <<< "$(analyse diff $((X + x)) $((Y + y)) "$width" "$height" \
            "$output/$before.xwd" "$output/change_next.xwd")"
        [ "$changed" -gt 50 ] && return 0
        sleep 0.5
    done
    return 1
}

# The same with 90 s, failing naming WHAT when the area never changes.
wait_for_change() {
    changes_within "$1" "$2" "$3" "$4" "$5" 90 || fail "$6 never appeared"
}

# Opens a menu by a click at (MENU_X, MENU_Y) and clicks its item at (ITEM_X, ITEM_Y), window
# coordinates, once the item's row is drawn; a click that a slow frame lost is made again (Escape
# closes whatever opened instead, and would stop a live run: open menus this way with none).
# Fails naming WHAT after five tries.
menu_item() {
    local menu_x="$1" menu_y="$2" item_x="$3" item_y="$4" what="$5"
    for _ in 1 2 3 4 5; do
        grab before_menu_item
        click "$menu_x" "$menu_y"
        if changes_within $((item_x - 30)) $((item_y - 6)) 100 12 before_menu_item 30; then
            click "$item_x" "$item_y"
            return 0
        fi
        press_key Escape
    done
    fail "the menu of $what never opened"
}

# After a stop: waits up to about a minute for the magenta centroid of the script's own capture (shot
# stopped, which sets cx and cy) to come back within 3 pixels of (staged_cx, staged_cy); fails
# naming WHAT otherwise.
expect_back_at_staged() {
    for try in $(seq 1 60); do
        sleep 0.5
        shot stopped
        near "$cx" "$cy" "$staged_cx" "$staged_cy" 3 && return 0
        # Escape with nothing running does nothing, so one a slow frame lost is pressed again.
        [ $((try % 15)) -ne 0 ] || press_key Escape
    done
    fail "after Escape $1 is at ($cx, $cy), not at its staged ($staged_cx, $staged_cy)"
}

# The prefab both playing scripts use, as $work/workspace/drop.tarvo_prefab under a workspace root:
# a static yellow 2 x 2 x 0.05 m slab with its top at z = 0 and a magenta 0.2 m box whose bottom is
# 1 m above it, their render models and collision shapes in files of their own (one file is one
# asset of one kind).
write_drop_prefab() {
    mkdir -p "$work/workspace"
    touch "$work/workspace/.ordwin_root"
    printf 'newmtl magenta\nKd 1.0 0.0 1.0\nnewmtl yellow\nKd 1.0 1.0 0.0\n' > "$work/workspace/colours.mtl"
    write_obj_cube "$work/cube_unit.obj"
    # The unit cube scaled per axis, in the named colour.
    scaled_cube() {
        printf 'mtllib colours.mtl\nusemtl %s\n' "$1"
        awk -v sx="$2" -v sy="$3" -v sz="$4" \
            '/^v / { printf "v %g %g %g\n", $2 * sx, $3 * sy, $4 * sz; next } { print }' "$work/cube_unit.obj"
    }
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
}

# The magenta box's pixel count and centroid in capture NAME (in $rect), into count, cx and cy;
# fails when the capture shows no magenta. Capturing (grab) and measuring come apart, as measuring
# takes a while on a loaded machine and timed captures and presses keep their times.
measure() {
    read -r count cx cy _ <<< "$(analyse stats $rect "$output/$1.xwd")"
    [ "$count" -gt 0 ] || fail "no magenta box in capture $1"
    echo "$1: $count magenta pixels around ($cx, $cy)"
}
shot() {
    grab "$1"
    measure "$1"
}
# Captures NAME and NAME_later a second apart; true when the box stays within TOLERANCE pixels.
# Leaves the first capture's centroid in cx and cy.
holds_still() {
    grab "$1"
    sleep 1
    grab "$1_later"
    measure "$1_later"
    local later_cx=$cx later_cy=$cy
    measure "$1"
    near "$cx" "$cy" "$later_cx" "$later_cy" "$2"
}

# A unit cube centred at the origin as OBJ text, two triangles a face.
write_obj_cube() {
    cat > "$1" << 'OBJ'
v -0.5 -0.5 -0.5
v 0.5 -0.5 -0.5
v 0.5 0.5 -0.5
v -0.5 0.5 -0.5
v -0.5 -0.5 0.5
v 0.5 -0.5 0.5
v 0.5 0.5 0.5
v -0.5 0.5 0.5
f 1 3 2
f 1 4 3
f 5 6 7
f 5 7 8
f 1 2 6
f 1 6 5
f 4 8 7
f 4 7 3
f 1 5 8
f 1 8 4
f 2 3 7
f 2 7 6
OBJ
}

# A magenta cube of 0.2 m centred at the origin: FOLDER/cube.obj with its material FOLDER/cube.mtl.
write_magenta_cube() {
    printf 'newmtl magenta\nKd 1.0 0.0 1.0\n' > "$1/cube.mtl"
    write_obj_cube "$work/cube_unit.obj"
    {
        printf 'mtllib cube.mtl\nusemtl magenta\n'
        awk '/^v / { printf "v %g %g %g\n", $2 * 0.2, $3 * 0.2, $4 * 0.2; next } { print }' "$work/cube_unit.obj"
    } > "$1/cube.obj"
}

# A capture of the whole screen as $output/NAME.xwd once a frame or two has drawn.
capture() {
    sleep 1.5
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
}

# A chord (modifier, key) held over a few frames, like press_key.
press_chord() {
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown "$1"
    sleep 0.2
    xdotool keydown "$2"
    sleep 0.3
    xdotool keyup "$2"
    sleep 0.1
    xdotool keyup "$1"
    sleep 0.5
}

# Captures NAME (with capture) until the magenta count in $rect meets TEST, an
# arithmetic test over count such as 'count * 10 < total', at most TRIES times; the last count
# stays in $count. Fails when it never does.
capture_until() {
    local name="$1" tries="$2" test="$3"
    for _ in $(seq 1 "$tries"); do
        capture "$name"
        read -r count _ <<< "$(analyse stats $rect "$output/$name.xwd")"
        (( $test )) && return 0
    done
    return 1
}

# The arm package of the URDF scripts at FOLDER: package.xml, a base STL by package:// and a forearm
# OBJ by a path relative to the URDF, urdf/arm.urdf joining them by a revolute elbow.
write_arm() {
    local package="$1"
    mkdir -p "$package/urdf" "$package/meshes"
    printf '<package format="2"><name>arm</name></package>\n' > "$package/package.xml"
    python3 - "$package/meshes/base.stl" << 'PY'
import sys
v = [(0, 0, 0), (0.1, 0, 0), (0, 0.1, 0), (0, 0, 0.1)]
faces = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
with open(sys.argv[1], "w") as f:
    f.write("solid base\n")
    for face in faces:
        f.write("facet normal 0 0 0\nouter loop\n")
        for i in face:
            f.write("vertex %g %g %g\n" % v[i])
        f.write("endloop\nendfacet\n")
    f.write("endsolid base\n")
PY
    write_obj_cube "$package/meshes/forearm.obj"
    cat > "$package/urdf/arm.urdf" << 'URDF'
<?xml version="1.0"?>
<robot name="arm">
  <link name="base">
    <visual><geometry><mesh filename="package://arm/meshes/base.stl"/></geometry></visual>
    <collision><geometry><mesh filename="package://arm/meshes/base.stl"/></geometry></collision>
  </link>
  <link name="forearm">
    <inertial><mass value="1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial>
    <visual><geometry><mesh filename="../meshes/forearm.obj"/></geometry></visual>
    <collision><geometry><mesh filename="../meshes/forearm.obj"/></geometry></collision>
  </link>
  <joint name="elbow" type="revolute"><parent link="base"/><child link="forearm"/>
    <origin xyz="0 0 0.5"/><axis xyz="0 1 0"/><limit lower="-1.5" upper="1.5" effort="10" velocity="1"/></joint>
</robot>
URDF
}

# The bot both bot editor scripts use, under $work/workspace/bots (kept in bots): a yellow post
# (the Hard root link) and, through an elbow revolute about y 1 m up, a magenta forearm 0.5 m long
# (1 kg, centre of mass 0.25 m along x, inertia 0.01 per axis) held out horizontally, as
# elbow.ordwin_bot.
write_elbow_bot() {
    bots="$work/workspace/bots"
    mkdir -p "$work/config/ordwin" "$bots/meshes"
    touch "$work/workspace/.ordwin_root"
    printf 'newmtl magenta\nKd 1.0 0.0 1.0\nnewmtl yellow\nKd 1.0 1.0 0.0\n' > "$bots/meshes/colours.mtl"
    write_obj_cube "$work/cube_unit.obj"
    # The unit cube in the colour, scaled per axis and moved (link frame).
    box() {
        printf 'mtllib colours.mtl\nusemtl %s\n' "$1"
        awk -v sx="$2" -v sy="$3" -v sz="$4" -v ox="$5" -v oy="$6" -v oz="$7" \
            '/^v / { printf "v %g %g %g\n", $2 * sx + ox, $3 * sy + oy, $4 * sz + oz; next } { print }' "$work/cube_unit.obj"
    }
    # The post stands beside the elbow, so that the hanging forearm does not vanish into it.
    box yellow 0.06 0.06 1.0 0 -0.1 0.5 > "$bots/meshes/post.obj"
    box magenta 0.5 0.05 0.05 0.25 0 0 > "$bots/meshes/forearm.obj"
    cat > "$bots/elbow.ordwin_bot" << JSON
{"name": "elbow",
 "joints": [{"name": "root", "type": "Hard"},
            {"name": "elbow", "type": "Revolute", "axis": [0.0, 1.0, 0.0],
             "parentLinkFromJoint": {"rotation": [0.0, 0.0, 0.0, 1.0], "translation": [0.0, 0.0, 1.0]}}],
 "links": [{"name": "base", "renderModel": "$bots/meshes/post.obj"},
           {"name": "forearm", "parentLink": 0, "renderModel": "$bots/meshes/forearm.obj", "mass": 1.0,
            "centerOfMass": [0.25, 0.0, 0.0], "momentOfInertia": [0.01, 0.0, 0.0, 0.01, 0.0, 0.01]}]}
JSON
}

# Whether the capture shows a 600 x 700 window centred on CX CY: its inside is lighter than the
# studio's dark background, and just outside its left and right edges the background shows.
urdf_window_shown() {
    python3 - "$1" "$2" "$3" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height, bits_per_pixel, bytes_per_line, ncolors = (fields[0], fields[4], fields[5],
    fields[11], fields[12], fields[19])
cx, cy = int(sys.argv[2]), int(sys.argv[3])
def brightness(x, y):
    offset = header_size + ncolors * 12 + y * bytes_per_line + x * (bits_per_pixel // 8)
    return sum(data[offset:offset + 3])
# The studio's window may reach past the screen's right and bottom edges: only the left edge and
# the top are looked at outside.
inside = [brightness(cx + dx, cy + dy) for dx in (-280, 0, 250) for dy in (-320, -150, 0, 150, 330)]
outside = [brightness(cx - 320, cy + dy) for dy in (-150, 0, 150)] + [brightness(cx + dx, cy - 362) for dx in (-250, 0)]
sys.exit(0 if min(inside) >= 90 and max(outside) < 70 else 1)
PY
}

# The environment that line-buffers the studio's log (launch_studio's assignments), so that a
# script can watch it while the studio runs.
line_buffered=(LD_PRELOAD=/usr/libexec/coreutils/libstdbuf.so _STDBUF_O=L
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0")
[ -f /usr/libexec/coreutils/libstdbuf.so ] || line_buffered=()

# The studio's command line: the screen positions the scripts click at are those of a 1920 x 1080
# window in the screen's corner, whatever the screen (without --size the window fits the screen).
studio_arguments=(--size 1920x1080)

# Starts the studio with studio_arguments on the shared configuration folder (with the environment
# assignments given after the run's name) and waits for its window and a few frames.
launch_studio() {
    local run="$1"
    shift
    env XDG_CONFIG_HOME="$work/config" "$@" "$studio" "${studio_arguments[@]}" > "$work/$run.out" \
        2> "$work/studio.err" &
    studio_pid=$!
    # A window that goes while xdotool looks at it ends the search with an X error: search again.
    window=""
    for _ in $(seq 1 120); do
        window="$(xdotool search --onlyvisible --name "^Ordwin Studio$" 2> /dev/null | head -n 1 || true)"
        [ -n "$window" ] && break
        kill -0 "$studio_pid" 2> /dev/null || break
        sleep 0.5
    done
    [ -n "$window" ] || fail "no window named Ordwin Studio appeared ($run)"
    # The first frame can take seconds on a loaded machine or under a sanitizer: wait until the
    # menu bar is on the screen, then let a few more frames draw.
    for _ in $(seq 1 60); do
        xwd -root -silent > "$work/probe.xwd" && menu_bar_shown "$work/probe.xwd" && break
        sleep 0.5
    done
    sleep 1
}

# A key held over a few frames (a tap shorter than a frame would not be seen), sent as a real key
# press to the studio's window with the keyboard focus on it.
press_key() {
    xdotool windowfocus "$window" 2> /dev/null || true
    xdotool keydown "$1"
    sleep 0.3
    xdotool keyup "$1"
    sleep 0.5
}

# The pauses let a frame see the pointer over its target before the press, and the press before
# the next step; the button stays down over a frame, since a loaded machine's software-rendered
# frame can take longer than a quick click and then sees neither its press nor its release.
click() {
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 0.5
    xdotool mousedown 1
    sleep 0.3
    xdotool mouseup 1
    sleep 0.8
}

# A press of BUTTON (default 1) held over a few frames, the pointer staying there: with an editor's
# viewport on a loaded machine a frame can take most of a second, and a release seen away from the
# item clicks nothing.
hold_click() {
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 1
    xdotool mousedown "${3:-1}"
    sleep 0.6
    xdotool mouseup "${3:-1}"
    sleep 1.2
}

# A Ctrl+click at X Y, then Ctrl+A and TEXT typed: Ctrl, the click and the keys are held over
# several slow frames, since this UI reads the keyboard and the mouse once a frame.
ctrl_click_type() {
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 0.5
    ctrl_click_select_all
    sleep 0.8
    xdotool type --delay 150 "$3"
    sleep 0.5
}
# Ctrl+click where the pointer is, then Ctrl+A.
ctrl_click_select_all() {
    xdotool keydown ctrl
    sleep 0.8
    xdotool mousedown 1
    sleep 0.5
    xdotool mouseup 1
    sleep 0.8
    xdotool keydown a
    sleep 0.5
    xdotool keyup a
    xdotool keyup ctrl
}

# The same on a slider, which a Ctrl+click turns into a text field: a Ctrl+click that a slow frame
# lost would hand the typed text to the viewport's shortcuts, so the text is typed only once the
# slider shows the change (the field with its text selected); the reference is taken once the
# hovered slider is drawn (two captures a second apart agree). The text may start with a minus.
ctrl_click_type_slider() {
    local x="$1" y="$2" text="$3" changed _
    xdotool mousemove --window "$window" "$x" "$y"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    for _ in 1 2 3; do
        for _ in $(seq 1 30); do
            grab ctrl_click_before
            sleep 1
            grab ctrl_click_hovered
            read -r changed _ <<< "$(analyse diff $((X + x - 60)) $((Y + y - 9)) 120 18 \
                "$output/ctrl_click_before.xwd" "$output/ctrl_click_hovered.xwd")"
            [ "$changed" -le 50 ] && break
        done
        ctrl_click_select_all
        if changes_within $((x - 60)) $((y - 9)) 120 18 ctrl_click_hovered 20; then
            sleep 0.8
            xdotool type --delay 150 -- "$text"
            sleep 0.5
            return 0
        fi
    done
    fail "a Ctrl+click on the slider at ($x, $y) never opened its field for typing"
}

# File > Exit (the menu's last entry); the studio must end by itself with status 0.
exit_studio() {
    # A click that a slow frame missed leaves the studio running: close any open menu and try again.
    # Ending (layouts saved, the renderer torn down) takes a while on a loaded machine: a minute
    # is waited for after each try.
    for attempt in 1 2 3; do
        [ "$attempt" -eq 1 ] || press_key Escape
        menu_item 20 10 40 270 "File"
        for _ in $(seq 1 600); do
            kill -0 "$studio_pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -0 "$studio_pid" 2> /dev/null || break
    done
    kill -0 "$studio_pid" 2> /dev/null && fail "File > Exit did not end the $1"
    local status=0
    wait "$studio_pid" || status=$?
    studio_pid=""
    [ "$status" -eq 0 ] || fail "the $1 exited with status $status"
}

# Runs the studio with the given environment (NAME=VALUE ...), checks that its screen capture
# shows the menu bar and the start text, and ends it through File > Exit; the log is $work/RUN.out.
run_auto_loaded() {
    local run="$1"
    shift
    launch_studio "$run" "$@"
    xwd -root -silent > "$output/$run.xwd" || fail "xwd could not capture the screen ($run)"
    menu_bar_shown "$output/$run.xwd" || fail "the screen capture does not show the studio ($run)"
    start_text_shown "$output/$run.xwd" || fail "the start text does not show in the editor area ($run)"
    exit_studio "studio with the auto-loaded file of run $run"
}
