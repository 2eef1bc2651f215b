# Shared by the asset browser's end-to-end scripts, sourced after studio_e2e_common.sh with config
# set: the browser's place on the screen, the settings written before a run, and the grid's tiles
# and selection read from xwd captures.

# The asset browser above the log console, inside the screen (the studio's window may reach past
# its right edge, and a popup opens towards it).
browser_x=0
browser_y=300
browser_width=960
write_layout() {
    cat > "$config/OrdwinStudio.ini" << INI
[Window][Asset Browser]
Pos=$browser_x,$browser_y
Size=$browser_width,440
Collapsed=0
INI
}
write_settings() {
    printf '%s\n' "$1" > "$config/OrdwinStudio.json"
}

# The tiles of an xwd capture, left to right, as colour names: the grid is right of the folder tree
# (200 wide) and the filter pane (150 wide) with their gaps, below the breadcrumb bar. A tile shows
# as a band of columns in which its picture's colour (a folder glyph, or a file glyph with its strip)
# covers many pixels; text and the other tiles' edges cover few.
tiles_shown() {
    python3 - "$1" "$2" "$3" "$browser_width" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
left, top, browser_width = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def pixel(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
colours = {"folder": (230, 190, 100), "green": (134, 197, 62), "violet": (128, 128, 255),
           "orange": (255, 165, 0)}
def classify(p):
    for name, c in colours.items():
        if all(abs(a - b) <= 12 for a, b in zip(p, c)):
            return name
    # The unknown kind's grey is drawn at alpha 192 over the tile's dark square.
    if 135 <= p[0] <= 175 and abs(p[0] - p[1]) <= 6 and abs(p[0] - p[2]) <= 8:
        return "grey"
    return None
# The pictures only: the kind texts in the same colours lie further down the tiles.
x0, x1 = left + 376, min(left + browser_width - 10, width)
y0, y1 = top + 60, min(top + 175, height)
columns = []
for x in range(x0, x1):
    counts = {}
    for y in range(y0, y1):
        name = classify(pixel(x, y))
        if name:
            counts[name] = counts.get(name, 0) + 1
    best = max(counts.items(), key=lambda kv: kv[1]) if counts else (None, 0)
    columns.append(best[0] if best[1] >= 6 else None)
shown, run, length = [], None, 0
for name in columns + [None]:
    if name == run:
        length += 1
        continue
    if run and length >= 8:
        shown.append(run)
    run, length = name, 1
print(" ".join(shown))
PY
}

# Whether a capture shows, right of the panes, a tile drawn selected (its background in the
# accent colour (0, 116, 229) under the picture) whose strip is the given colour.
selected_tile_strip() {
    python3 - "$1" "$2" "$3" "$4" "$browser_width" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
left, top = int(sys.argv[2]), int(sys.argv[3])
strip = tuple(int(v) for v in sys.argv[4].split(","))
right = min(left + int(sys.argv[5]) - 10, width)
def pixel(x, y):
    o = base + y * bpl + x * 4
    b, g, r = data[o:o + 3]
    return r, g, b
def near(p, c, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, c))
for y in range(top + 40, min(top + 430, height)):
    row = [near(pixel(x, y), (0, 116, 229)) for x in range(left + 376, right)]
    if sum(row) < 60:
        continue
    xs = [left + 376 + i for i, v in enumerate(row) if v]
    # The strip runs along the picture's bottom edge, above the selected label area.
    for dy in range(1, 40):
        if y - dy < 0:
            break
        if sum(1 for x in range(min(xs), max(xs)) if near(pixel(x, y - dy), strip)) >= 40:
            sys.exit(0)
sys.exit(1)
PY
}

capture() {
    # The pointer rests over the empty editor area: no tile is hovered or shows its tooltip.
    xdotool mousemove --window "$window" 640 120
    sleep 1.5
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
}

# Waits until the grid shows the tiles (a few frames, a rescan), retrying the capture.
expect_tiles() {
    local name="$1" expected="$2" shown=""
    for _ in $(seq 1 10); do
        capture "$name"
        shown="$(tiles_shown "$output/$name.xwd" "$wx" $((wy + browser_y)))"
        [ "$shown" = "$expected" ] && return 0
        sleep 0.5
    done
    fail "the grid shows '$shown', not '$expected' ($name)"
}

window_origin() {
    local WINDOW X Y WIDTH HEIGHT SCREEN
    eval "$(xdotool getwindowgeometry --shell "$window")"
    wx=$X
    wy=$Y
    ww=$WIDTH
    wh=$HEIGHT
}

# "WIDTH CX CY BOTTOM" of a dialog that capture AFTER shows and capture BEFORE does not: the rows of
# one colour 500 to 700 pixels wide (its title bar, its background between the lines) that are new
# and centred on one column, their greatest width and the centre and bottom of the rows they span;
# "0 0 0 0" when there is none.
modal_shown() {
    python3 - "$1" "$2" << 'PY'
import struct, sys
def runs(path):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    base, width, height, bpl = f[0] + f[19] * 12, f[4], f[5], f[12]
    def pixel(x, y):
        o = base + y * bpl + x * 4
        return data[o:o + 3]
    found = set()
    for y in range(height):
        start, colour = 0, pixel(0, y)
        for x in range(1, width + 1):
            p = pixel(x, y) if x < width else None
            if p is None or any(abs(a - b) > 2 for a, b in zip(p, colour)):
                if 500 <= x - start <= 700:
                    found.add((2 * start + x - start, x - start, y))
                start, colour = x, p
    return found
new = runs(sys.argv[1]) - runs(sys.argv[2])
columns = {}
for twice_centre, length, y in new:
    columns.setdefault(twice_centre, []).append((length, y))
best = max(columns.items(), key=lambda kv: len(kv[1]), default=None)
if best is None or len(best[1]) < 5:
    print(0, 0, 0, 0)
    sys.exit(0)
twice_centre, spans = best
ys = [y for _, y in spans]
print(max(length for length, _ in spans), twice_centre // 2, (min(ys) + max(ys)) // 2, max(ys))
PY
}
