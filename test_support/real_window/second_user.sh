#!/usr/bin/env bash
# Runs a command as a second desktop user inside the session of
# real_window_session.sh: on the same display and accessibility bus (where the
# driver reads every window), but with a session bus, a runtime folder and an
# unlocked GNOME keyring of its own, so two ulvoxen processes never share a
# secure key store, a notification server or a device identity. HOME and the
# XDG data, config and cache folders are the caller's to set.
#
#   second_user.sh COMMAND [ARGUMENTS...]
#
# The command's exit code is the script's; its keyring is stopped after it.
set -euo pipefail

if (($# < 1)); then
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
# The session's accessibility bus, which the second user's own session bus
# names to the application (a11y_bus_alias.py).
alias=$(dirname "${BASH_SOURCE[0]}")/a11y_bus_alias.py
a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress |
    tr -d ' ')
[[ -n $a11y ]] || {
    echo "second user: the session has no accessibility bus" >&2
    exit 1
}
# The keyring's sockets live in the runtime folder: a folder of its own keeps
# them apart from the first user's (and short enough for a socket path).
runtime=$(mktemp -d /tmp/ulvoxen-user.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

status=0
dbus-run-session -- bash -c '
    set -u
    alias=$1 a11y=$2
    shift 2
    # The keyring owns its name before it has made and unlocked the login
    # collection; an application that asks in between cannot store its keys.
    unlocked() {
        local collection
        collection=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
            /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | tr -d " ")
        [[ -n $collection && $collection != / ]] || return 1
        dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "$collection" \
            org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
            grep -q "boolean false"
    }
    echo -n user | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    # A limit that only catches a keyring that never comes, below the
    # shortest time-out of a real-window test (180 s): a busy machine is slow,
    # not this slow.
    deadline=$((SECONDS + 150))
    until unlocked; do
        ((SECONDS < deadline)) || { echo "second user: the keyring has no unlocked default collection" >&2; exit 1; }
        sleep 0.02
    done
    keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "{print \$NF}")
    /usr/bin/python3 "$alias" "$a11y" &
    aliased=$!
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.a11y.Bus 2>/dev/null | grep -q "boolean true"; do
        ((SECONDS < deadline)) && kill -0 "$aliased" 2>/dev/null ||
            { echo "second user: no accessibility bus on the session bus" >&2; exit 1; }
        sleep 0.02
    done
    # A walk that reads the desktop notifications of the second person (the
    # baby monitor asks for them) gives this person a notification server.
    notes=
    if [[ -n ${ULVOXEN_SECOND_NOTIFICATIONS:-} ]]; then
        /usr/bin/python3 "$(dirname "$alias")/notification_server.py" >"$XDG_RUNTIME_DIR/notifications" &
        notes=$!
        until grep -q ready "$XDG_RUNTIME_DIR/notifications" 2>/dev/null; do
            ((SECONDS < deadline)) && kill -0 "$notes" 2>/dev/null ||
                { echo "second user: the notification server did not start" >&2; exit 1; }
            sleep 0.02
        done
    fi
    "$@"
    code=$?
    kill "$keyring" "$aliased" $notes 2>/dev/null
    exit $code
' bash "$alias" "$a11y" "$@" || status=$?
exit "$status"
