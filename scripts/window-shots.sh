#!/usr/bin/env bash
# Screenshots of the real window after a first-run walk: starts ulvoxen on a
# fresh profile in a private desktop session (display, window manager, keyring,
# accessibility bus), presses through the first run and saves a PNG of each
# page it reaches, so a change to a screen can be looked at where a user sees it.
#
# Usage: scripts/window-shots.sh [EXECUTABLE] [OUT_DIR] [WALK]
#   EXECUTABLE  default: build/release/shell/app/ulvoxen (make run builds it)
#   OUT_DIR     default: build/window-shots
#   WALK        first_run (default), or settings: the first run, then every
#               entry of the settings tab opened by its accessible name
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
executable=${1:-$repo_root/build/release/shell/app/ulvoxen}
out=${2:-$repo_root/build/window-shots}
walk=${3:-first_run}
[[ -f $repo_root/test_support/real_window/${walk}_walk.py ]] || {
    echo "window-shots: no walk named $walk" >&2
    exit 2
}
[[ -x $executable ]] || {
    echo "window-shots: no executable at $executable (run make run, or name one)" >&2
    exit 2
}
rm -rf "$out"
mkdir -p "$out"
"$repo_root/test_support/real_window/real_window_session.sh" "$out/session" \
    /usr/bin/python3 "$repo_root/test_support/real_window/${walk}_walk.py" "$executable" "$out/shots"
echo "window-shots: screenshots and the application's log in $out/shots"
