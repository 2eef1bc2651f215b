# An X server of one's own, for the studio tests that click, press keys, use the clipboard or
# capture the whole screen: sourced by the end-to-end scripts (studio_e2e_common.sh) and by
# on_private_display.sh, which runs the studio's input tests.
#
# start_private_display FOLDER [SCREEN]: with Xvfb installed, starts one with the given screen
# (1280 x 1024 like Xvfb's default when not given) and exports DISPLAY, the server's process id in
# xvfb_pid, for the caller to stop; without Xvfb, or when it does not come up, nothing changes.
# -displayfd picks a free display number (through a fifo made in FOLDER); -noreset keeps the
# server from resetting whenever its last client leaves, which makes the next connection fail.
start_private_display() {
    command -v Xvfb > /dev/null || return 0
    local fifo="$1/displayfd" number=""
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${2:-1280x1024x24}" -nolisten tcp -noreset 3> "$fifo" 2> /dev/null &
    xvfb_pid=$!
    read -r -t 30 number < "$fifo" || true
    rm -f "$fifo"
    if [ -n "$number" ]; then
        export DISPLAY=":$number"
    else
        kill "$xvfb_pid" 2> /dev/null || true
        xvfb_pid=""
    fi
}
