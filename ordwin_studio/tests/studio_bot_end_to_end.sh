#!/usr/bin/env bash
# Runs the real ordwin_studio binary under the X server of the test run with bot files named in
# TARVO_AUTO_LOAD, the temporary folder inside the test's own folder: a two-link bot with OBJ link
# models loads and opens in its editor tab; an archive does too, unpacked into the temporary
# folder's cache and nowhere else, while an archive naming "../x" is refused; a mod bot whose base
# is itself fails to load. Each run shows the menu bar, a refused file the start text and an
# opened one its tab over the editor area, and File > Exit ends it with 0.
# Usage: studio_bot_end_to_end.sh STUDIO_BINARY OUTPUT_FOLDER
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/studio_e2e_common.sh"
require_display_tools

bots="$work/workspace/bots"
mkdir -p "$work/config/ordwin" "$bots/meshes" "$work/tmp"
cat > "$work/config/ordwin/OrdwinStudio.json" << 'JSON'
{"graphics": {"clearColor": [0.0, 0.5, 0.0, 1.0]}}
JSON
touch "$work/workspace/.ordwin_root"
write_obj_cube "$bots/meshes/base.obj"
write_obj_cube "$bots/meshes/upper.obj"
# Link models named relative to the bot for the archive, absolute for the plain bot.
bot_json() {
    local prefix="$1"
    cat << JSON
{"name": "arm",
 "joints": [{"name": "root", "type": "Hard"},
            {"name": "shoulder", "type": "Revolute", "axis": [0.0, 0.0, 1.0],
             "parentLinkFromJoint": {"rotation": [0.0, 0.0, 0.0, 1.0], "translation": [0.0, 0.0, 1.0]}}],
 "links": [{"name": "base", "renderModel": "${prefix}meshes/base.obj"},
           {"name": "upper", "parentLink": 0, "renderModel": "${prefix}meshes/upper.obj"}]}
JSON
}
bot_json "$bots/" > "$bots/arm.ordwin_bot"
bot_json "" > "$bots/packed.ordwin_bot"
entry() { printf '{"name": "%s", "data": "%s"}' "$1" "$(base64 -w0 < "$2")"; }
printf '{"target": "packed.ordwin_bot", "files": [%s, %s, %s]}\n' \
    "$(entry packed.ordwin_bot "$bots/packed.ordwin_bot")" "$(entry meshes/base.obj "$bots/meshes/base.obj")" \
    "$(entry meshes/upper.obj "$bots/meshes/upper.obj")" > "$bots/arm.ordwin_bot_archive"
printf '{"target": "packed.ordwin_bot", "files": [%s, {"name": "../x", "data": "eA=="}]}\n' \
    "$(entry packed.ordwin_bot "$bots/packed.ordwin_bot")" > "$bots/escape.ordwin_bot_archive"
printf '{"name": "loop", "base": "%s", "modifications": []}\n' "$bots/loop.ordwin_bot" > "$bots/loop.ordwin_bot"

# Runs the studio on one file, with the temporary folder inside the test's folder; the log is
# $work/RUN.out.
run_bot() { run_auto_loaded "$1" TARVO_AUTO_LOAD="$2" TMPDIR="$work/tmp"; }
# The same for a file that opens in an editor tab, which covers the start text.
run_bot_in_tab() {
    launch_studio "$1" TARVO_AUTO_LOAD="$2" TMPDIR="$work/tmp"
    xwd -root -silent > "$output/$1.xwd" || fail "xwd could not capture the screen ($1)"
    menu_bar_shown "$output/$1.xwd" || fail "the screen capture does not show the studio ($1)"
    start_text_shown "$output/$1.xwd" && fail "the start text shows instead of the bot's tab ($1)"
    exit_studio "studio with the auto-loaded file of run $1"
    if grep -q "provides no AssetEditor class" "$work/$1.out"; then
        fail "the bot opened no editor: $(grep -i asset "$work/$1.out" || true)"
    fi
}

run_bot_in_tab arm "$bots/arm.ordwin_bot"
if grep -q "Failed to load: \|Failed to load [A-Za-z]*Asset\|Failed to load bot from" "$work/arm.out"; then
    fail "the bot or one of its link models failed to load: $(grep "Failed to load" "$work/arm.out")"
fi

# The archive's private folder is checked while the studio runs: it is removed when the studio exits.
launch_studio archive TARVO_AUTO_LOAD="$bots/arm.ordwin_bot_archive" TMPDIR="$work/tmp"
cache=""
for _ in $(seq 1 120); do
    cache="$(find "$work/tmp" -mindepth 1 -maxdepth 1 -type d -name 'ordwin_bot_archive_*')"
    [ -n "$cache" ] && [ -f "$cache/meshes/upper.obj" ] && break
    sleep 0.5
done
[ "$(echo "$cache" | wc -l)" -eq 1 ] && [ -n "$cache" ] || fail "not one folder for the archive: $cache"
[ "$(stat -c %a "$cache")" = 700 ] || fail "the archive's folder is not private: $(stat -c %a "$cache")"
for file in packed.ordwin_bot meshes/base.obj meshes/upper.obj; do
    cmp -s "$cache/$file" "$bots/$file" || fail "the archive's $file was not unpacked into $cache"
done
outside="$(find "$work/tmp" -mindepth 1 -not -path "$cache*")"
[ -z "$outside" ] || fail "the archive wrote outside its folder: $outside"
exit_studio "studio with the auto-loaded archive"
grep -q "Failed to load bot from" "$work/archive.out" && fail "the archive did not load: $(grep "Failed to load" "$work/archive.out")"
[ ! -e "$cache" ] || fail "the archive's folder was left behind at exit: $cache"
run_bot escape "$bots/escape.ordwin_bot_archive"
grep -q "Failed to load bot from: $bots/escape.ordwin_bot_archive" "$work/escape.out" ||
    fail "the archive naming ../x was not refused: $(cat "$work/escape.out")"
[ ! -e "$work/tmp/x" ] && [ -z "$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'ordwin_bot_archive_*')" ] ||
    fail "the refused archive wrote files: $(find "$work/tmp")"

run_bot loop "$bots/loop.ordwin_bot"
grep -q "Failed to load bot from: $bots/loop.ordwin_bot" "$work/loop.out" ||
    fail "no load failure for the mod bot whose base is itself: $(cat "$work/loop.out")"
grep -q "Failed to load: $bots/loop.ordwin_bot" "$work/loop.out" ||
    fail "the mod bot whose base is itself was not reported as failing to load"
echo "ok"
