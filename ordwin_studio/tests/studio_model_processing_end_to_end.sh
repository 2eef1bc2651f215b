#!/usr/bin/env bash
# Runs the real ordwin_studio binary on the STEP box (100 x 200 x 300 mm) named in TARVO_AUTO_LOAD
# and builds a modifier stack with xdotool: "+ Add Modifier" picks "Source from CAD Model", "Wrap
# Mesh" and "Export Mesh File", then "Build/Export All" writes part/render/part.glb (a GLB whose
# positions span the box within 2 mm) and the pipeline file lists the three entries in order.
# With the CAD "Surface" off, turning on the wrap stage's "Surface" changes at least 2 % of the
# viewport, its centre among them; File > Exit ends the studio with status 0.
# Usage: studio_model_processing_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

data="$(dirname "${BASH_SOURCE[0]}")/data/step"
mkdir -p "$work/config/ordwin" "$work/part/cad"
cp "$data/box_100x200x300.step" "$work/part/cad/part.step"
pipeline="$work/part/intermediates/part.StudioProcessing.json"
exported="$work/part/render/part.glb"
# The two model editor windows float on the right, over the viewport's right edge; the positions
# below are theirs.
cat > "$work/config/ordwin/OrdwinStudio.ini" << 'INI'
[Window][Model Viewer]
Pos=900,40
Size=380,430
Collapsed=0

[Window][Model Processing]
Pos=900,480
Size=380,540
Collapsed=0
INI
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"windowVisibility": {"Model Viewer": true, "Model Processing": true, "Asset Browser": false, "Log Console": false}}
JSON

# The entry names of the pipeline file's modifiers, one a line.
pipeline_entries() {
    python3 -c 'import json, sys; print("\n".join(m["modifier"] for m in json.load(open(sys.argv[1]))["modifiers"]))' \
        "$pipeline" 2> /dev/null || true
}

# "+ Add Modifier" (one row lower for each row of the stack) and the entry OFFSET pixels below it
# in its list, until the pipeline file, saved after each edit, lists COUNT entries.
add_modifier() {
    local offset="$1" count="$2" combo=$((602 + 34 * ($2 - 1)))
    for _ in 1 2 3; do
        click 980 "$combo"
        sleep 1
        click 980 $((combo + offset))
        for _ in $(seq 1 20); do
            [ "$(pipeline_entries | wc -l)" -ge "$count" ] && return 0
            sleep 0.5
        done
        press_key Escape
    done
    fail "the stack did not get its entry $count: $(pipeline_entries | tr '\n' ',')"
}

launch_studio build TARVO_AUTO_LOAD="$work/part/cad/part.step"
viewport_geometry
# The viewer's tessellation batch runs first; a click meanwhile would land on its window.
sleep 6
add_modifier 28 1
add_modifier 122 2
add_modifier 216 3
[ "$(pipeline_entries | tr '\n' ',')" = "Source from CAD Model,Wrap Mesh,Export Mesh File," ] ||
    fail "the pipeline lists $(pipeline_entries | tr '\n' ',')"

# A click that a slow frame missed is given again; while the batch runs its window takes clicks.
for _ in 1 2 3; do
    click 1088 744
    for _ in $(seq 1 60); do
        [ -f "$exported" ] && break 2
        sleep 0.5
    done
done
[ -f "$exported" ] || fail "Build/Export All wrote no $exported"
sleep 3
python3 - "$exported" << 'PY' || fail "the exported GLB does not span the box"
import json, struct, sys
data = open(sys.argv[1], "rb").read()
magic, _, _ = struct.unpack("<4sII", data[:12])
if magic != b"glTF":
    sys.exit("not a GLB")
json_length, = struct.unpack("<I", data[12:16])
doc = json.loads(data[20:20 + json_length])
binary = data[28 + json_length:]
low, high = [1e9] * 3, [-1e9] * 3
for mesh in doc["meshes"]:
    for primitive in mesh["primitives"]:
        accessor = doc["accessors"][primitive["attributes"]["POSITION"]]
        view = doc["bufferViews"][accessor["bufferView"]]
        offset = view.get("byteOffset", 0) + accessor.get("byteOffset", 0)
        for i in range(accessor["count"]):
            point = struct.unpack_from("<3f", binary, offset + 12 * i)
            low = [min(a, b) for a, b in zip(low, point)]
            high = [max(a, b) for a, b in zip(high, point)]
span = [h - l for l, h in zip(low, high)]
if any(abs(s - e) > 0.002 for s, e in zip(span, (0.1, 0.2, 0.3))):
    sys.exit("span %s" % span)
PY

# The viewport's centre pixels of two captures differ (more than dither).
centre_differs() {
    python3 - "$1" "$2" $((vp_left + vp_width / 2)) $((vp_top + vp_height / 2)) << 'PY'
import struct, sys
def pixel(path, x, y):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    offset = f[0] + f[19] * 12 + y * f[12] + x * 4
    return data[offset:offset + 3]
a, b = (pixel(p, int(sys.argv[3]), int(sys.argv[4])) for p in sys.argv[1:3])
sys.exit(0 if sum(abs(u - v) for u, v in zip(a, b)) > 15 else 1)
PY
}
# Clicks X Y until capture NAME's viewport centre differs from capture BEFORE's; a click that a
# slow frame missed is given again only after a few captures showed no change.
click_until_centre_changes() {
    local x="$1" y="$2" before="$3" name="$4"
    for _ in 1 2 3; do
        click "$x" "$y"
        xdotool mousemove --window "$window" 600 900
        for _ in 1 2 3 4; do
            capture "$name"
            centre_differs "$output/$before.xwd" "$output/$name.xwd" && return 0
        done
    done
    return 1
}

# The CAD surface off: only the ground. Then the wrap stage's row opened (the pipeline file keeps
# its row state) and its surface on.
xdotool mousemove --window "$window" 600 900
capture cad
click_until_centre_changes 920 386 cad neither || fail "the CAD surface did not go"
for _ in 1 2 3; do
    click 1116 635
    for _ in $(seq 1 10); do
        python3 -c 'import json, sys; sys.exit(0 if not json.load(open(sys.argv[1]))["modifiers"][1]["collapsed"] else 1)' \
            "$pipeline" 2> /dev/null && break 2
        sleep 0.5
    done
done
click_until_centre_changes 922 874 neither wrapped || fail "the viewport's centre shows no wrapped box"
# The viewport left of the floating windows.
left_rect="$vp_left $vp_top $((890 - vp_left)) $vp_height"
read -r changed total <<< "$(analyse diff $left_rect "$output/neither.xwd" "$output/wrapped.xwd")"
[ "$changed" -ge $((total / 50)) ] || fail "the wrap stage's surface changed $changed of $total pixels"

exit_studio "studio building the stack"
for task in "Generate Source from CAD Model" "Generate Wrap Mesh" "Generate Export Mesh File" "Export Export Mesh File"; do
    grep -q "Async task succeeded ([0-9.]*s): $task" "$work/build.out" ||
        fail "the task '$task' did not succeed: $(grep "Async task" "$work/build.out" || true)"
done
echo "ok"
