#!/usr/bin/env bash
# Runs the real ordwin_studio binary under the X server of the test run with its assets: the
# "Clear Color" of the settings file fills the empty editor area around the start text, a file
# named in TARVO_AUTO_LOAD loads as an asset of its kind (a render model opens its model editor
# tab), and File > Exit ends the studio at once when nothing is unsaved.
# Usage: studio_assets_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

# A green clear colour in an otherwise default settings file.
mkdir -p "$work/config/ordwin" "$work/models"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"graphics": {"clearColor": [0.0, 0.5, 0.0, 1.0]}}
JSON
write_obj_cube "$work/models/cube.obj"

launch_studio assets
xwd -root -silent > "$output/assets.xwd" || fail "xwd could not capture the screen"
menu_bar_shown "$output/assets.xwd" || fail "the screen capture does not show the studio"
shows_clear_colour "$output/assets.xwd" 400 300 0 0.5 0 || fail "the editor area does not show the green clear colour"
python3 - "$output/assets.xwd" << 'PY' || fail "the editor area is not green at (400, 300)"
import struct, sys
data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[11], fields[12], fields[19]
offset = header_size + ncolors * 12 + 300 * bytes_per_line + 400 * (bits_per_pixel // 8)
blue, green, red = data[offset:offset + 3]
sys.exit(0 if green > 100 and red < 30 and blue < 30 else 1)
PY
start_text_shown "$output/assets.xwd" || fail "the start text does not show in the editor area"

exit_studio "studio with the green clear colour"

launch_studio auto_loaded TARVO_AUTO_LOAD="$work/models/cube.obj"
xwd -root -silent > "$output/auto_loaded.xwd" || fail "xwd could not capture the screen"
menu_bar_shown "$output/auto_loaded.xwd" || fail "the screen capture does not show the studio"
start_text_shown "$output/auto_loaded.xwd" && fail "the start text shows although the render model opened a tab"
exit_studio "studio with an auto-loaded render model"
if grep -q "provides no AssetEditor class" "$work/auto_loaded.out"; then
    fail "the render model opened no editor: $(grep "AssetEditor" "$work/auto_loaded.out")"
fi
if grep -q "Failed to load: " "$work/auto_loaded.out"; then
    fail "the auto-loaded cube failed to load: $(grep "Failed to load: " "$work/auto_loaded.out")"
fi
echo "ok"
