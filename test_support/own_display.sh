#!/usr/bin/env bash
# Runs a command on an X display of its own: Xvfb on a display number the
# server picks itself (-displayfd), so that any number of these run side by
# side without racing for a free number, as xvfb-run -a does. The server is
# stopped when the command ends; the command's exit code is the script's.
#
#   own_display.sh COMMAND [ARGUMENTS...]
#   SCREEN=1280x1024x24   size and depth of the screen
set -euo pipefail

if (($# < 1)); then
    sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
command -v Xvfb >/dev/null || {
    echo "own display: Xvfb is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
}
log=$(mktemp /tmp/ulvoxen-xvfb.XXXXXX)
server=
cleanup() {
    if [[ -n $server ]]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -f "$log"
}
trap cleanup EXIT

# The server writes the number it chose once it accepts clients: no port to
# guess and no wait to tune. Servers that start at the same moment compile
# their keymaps into one file name before they know their number ("XKB:
# Failed to compile keymap" ends one of them), so their start-ups take turns
# under a lock, held until this one takes clients; the running servers do not.
exec {start_lock}>/tmp/ulvoxen-xvfb-start.lock
flock "$start_lock"
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 "${SCREEN:-1280x1024x24}" -nolisten tcp >"$log" 2>&1 {start_lock}>&- &
server=$!
# However slow the machine, the number comes or the server ends.
display_number=
until read -r -t 1 -u "$display_fd" display_number; do
    if ! kill -0 "$server" 2>/dev/null; then
        echo "own display: the X server ended before it took clients:" >&2
        cat "$log" >&2
        exit 1
    fi
done
exec {display_fd}<&-
exec {start_lock}>&-
export DISPLAY=":$display_number"
status=0
"$@" || status=$?
exit "$status"
