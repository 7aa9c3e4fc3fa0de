#!/usr/bin/env bash
# Runs a command inside a private desktop session, the one a desktop user
# starts ulvoxen in: an X display of its own (Xvfb, on a display number the
# server picks) with the openbox window manager, a private session bus with an
# unlocked GNOME keyring and the accessibility bus, and Qt's accessibility
# bridge switched on. HOME and the XDG folders point into SESSION_DIR, so the
# user's own profile, keyring and display are never touched. Where the
# machine allows it (unshare --net), the whole session runs in a network
# namespace of its own with nothing but loopback: whatever the instances host
# or announce reaches each other on 127.0.0.1 and nothing else.
#
#   real_window_session.sh SESSION_DIR COMMAND [ARGUMENTS...]
#   WIDTH=1024 HEIGHT=768   size of the screen
#
# The command's exit code is the script's. Everything the session started is
# stopped when the command ends.
set -euo pipefail

if (($# < 2)); then
    sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
session=$1
shift
if [[ ${ULVOXEN_SESSION_NETWORK:-} != private ]]; then
    if unshare --net true 2>/dev/null; then
        ULVOXEN_SESSION_NETWORK=private exec unshare --net -- "${BASH_SOURCE[0]}" "$session" "$@"
    fi
    echo "real-window session: no network namespace of its own here (unshare --net is refused);" \
        "the instances use the machine's network" >&2
else
    ip link set lo up
fi
for tool in Xvfb openbox dbus-run-session gnome-keyring-daemon import xdotool; do
    command -v "$tool" >/dev/null || {
        echo "real-window session: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 2
    }
done
bus_launcher=/usr/libexec/at-spi-bus-launcher
[[ -x $bus_launcher ]] || {
    echo "real-window session: $bus_launcher is missing (package at-spi2-core)" >&2
    exit 2
}

mkdir -p "$session"
session=$(cd "$session" && pwd)
# A session starts from nothing: no profile, keyring or runtime files of an earlier run.
rm -rf "$session/home"
mkdir -p "$session/home"
# The runtime folder holds the keyring's and the buses' sockets, whose paths
# may not pass 107 bytes: it lives under /tmp, not under a deep build tree.
runtime=$(mktemp -d /tmp/ulvoxen-session.XXXXXX)

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$runtime"
}
trap cleanup EXIT

# The display and its window manager (desktop_display.sh, which a second
# desktop of the same session starts too, second_desktop.sh).
source "$(dirname "${BASH_SOURCE[0]}")/desktop_display.sh"
start_desktop "$session" "$runtime" "${WIDTH:-1024}" "${HEIGHT:-768}"

export HOME="$session/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$runtime"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# The harness imports its driver from the source tree: keep it free of bytecode caches.
export PYTHONDONTWRITEBYTECODE=1
# An unset desktop would let Qt pick a theme plugin of whatever is installed.
export XDG_CURRENT_DESKTOP=openbox
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY

status=0
dbus-run-session -- bash -c '
    set -u
    # The keyring and the accessibility bus take their names on the bus after
    # their start returns; the application must find both from its first call.
    owned() {
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            "string:$1" 2>/dev/null | grep -q "boolean true"
    }
    # Neither daemon is a child to watch: the limit only catches one that
    # never comes, below the shortest time-out of a real-window test (180 s),
    # so that the session still says which; a busy machine is slow, not this slow.
    ready() {
        local deadline=$((SECONDS + 150))
        until owned "$1"; do
            ((SECONDS < deadline)) || { echo "real-window session: no $1 on the session bus" >&2; return 1; }
            sleep 0.02
        done
    }
    # The keyring owns its name before it has made and unlocked the login
    # collection; an application that asks in between finds no default
    # collection and cannot store its keys.
    unlocked() {
        local collection
        collection=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
            /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | tr -d " ")
        [[ -n $collection && $collection != / ]] || return 1
        dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "$collection" \
            org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
            grep -q "boolean false"
    }
    keyring_ready() {
        local deadline=$((SECONDS + 150))
        until unlocked; do
            ((SECONDS < deadline)) || { echo "real-window session: the keyring has no unlocked default collection" >&2; return 1; }
            sleep 0.02
        done
    }
    "$0" --launch-immediately >"$XDG_RUNTIME_DIR/at-spi.log" 2>&1 &
    spi=$!
    # The keyring runs in a session of its own: the driver holds it with
    # SIGSTOP (keyring_held), and a stopped process is hung up (SIGHUP,
    # then SIGCONT) as a stopped job of whatever started the run once that
    # command ends, which took the unlocked collection with it in the
    # middle of a first start. In a session of its own it is the job of nothing else.
    echo -n session | setsid --wait gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    ready org.freedesktop.secrets && ready org.a11y.Bus && keyring_ready || exit 1
    "$@"
    code=$?
    kill $spi 2>/dev/null
    wait $spi 2>/dev/null
    exit $code
' "$bus_launcher" "$@" || status=$?
exit "$status"
