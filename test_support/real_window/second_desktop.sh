#!/usr/bin/env bash
# Starts a second desktop inside the session of real_window_session.sh: an X
# display of its own with its own window manager, so that a second instance
# has a window in front while the first one's is in front on the session's
# display (a live talkie or video runs only while its window is in front).
# Both instances still share the session's network namespace and
# accessibility bus, where the driver reads every window.
#
#   second_desktop.sh LOG_DIR
#   WIDTH=1024 HEIGHT=768   size of the screen
#
# Writes the display's name (":N") on a line of its own once its window
# manager answers, then runs until its standard input closes; the display
# and its window manager are stopped then.
set -euo pipefail

if (($# != 1)); then
    sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
logs=$1
mkdir -p "$logs"
runtime=$(mktemp -d /tmp/ulvoxen-desktop.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 143' TERM

source "$(dirname "${BASH_SOURCE[0]}")/desktop_display.sh"
start_desktop "$logs" "$runtime" "${WIDTH:-1024}" "${HEIGHT:-768}" second-
echo "$DISPLAY"
# Until the caller lets go of it.
cat >/dev/null || true
