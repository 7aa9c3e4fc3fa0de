# Sourced by real_window_session.sh and second_desktop.sh: starts an X display
# (Xvfb, on a number the server picks) with the openbox window manager and
# waits until the window manager answers.
#
#   start_desktop LOG_DIR RUNTIME_DIR WIDTH HEIGHT [LOG_PREFIX]
#
# Exports DISPLAY, sets display_number and window_manager, and appends the
# server's and the window manager's process ids to the caller's `pids`
# array (the caller stops them). Ends the script when either does not start.

# Until the window manager has done what is asked, or has ended: no bound on
# a busy machine's speed (the test's time-out catches a hang).
while_window_manager_runs() {
    until "$@"; do
        kill -0 "$window_manager" 2>/dev/null || return 1
        sleep 0.02
    done
}

desktops_are() { [[ $(xdotool get_num_desktops) == "$1" ]]; }

start_desktop() {
    local logs=$1 runtime=$2 width=$3 height=$4 prefix=${5:-}
    local start_lock display_fd server desktops
    # The server writes the display number it chose once it accepts clients, so
    # there is no port to guess and no wait to tune.
    # Servers that start at the same moment compile their keymaps into one file
    # name before they know their number ("XKB: Failed to compile keymap" ends one
    # of them): their start-ups take turns under a lock, held until this one takes
    # clients (test_support/own_display.sh takes the same one).
    exec {start_lock}>/tmp/ulvoxen-xvfb-start.lock
    flock "$start_lock"
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 "${width}x${height}x24" -nolisten tcp \
        >"$logs/${prefix}xvfb.log" 2>&1 {start_lock}>&- &
    server=$!
    pids+=($server)
    # However busy the machine, the number comes or the server ends; a server
    # that hangs is the test's time-out's to catch.
    display_number=
    until read -r -t 1 -u "$display_fd" display_number; do
        kill -0 "$server" 2>/dev/null || {
            echo "real-window session: the X server ended before it took clients (see $logs/${prefix}xvfb.log)" >&2
            exit 1
        }
    done
    exec {display_fd}<&-
    exec {start_lock}>&-
    export DISPLAY=":$display_number"

    # Started once its start-up is over, the command tells that the window
    # manager has taken its key bindings and handles requests.
    openbox --sm-disable --startup "touch $runtime/window-manager-ready" >"$logs/${prefix}openbox.log" 2>&1 &
    window_manager=$!
    pids+=($window_manager)
    while_window_manager_runs test -e "$runtime/window-manager-ready" || {
        echo "real-window session: the window manager did not start (see $logs/${prefix}openbox.log)" >&2
        exit 1
    }
    # The first synthetic key of a session changes the keyboard mapping, and the
    # window manager lets go of its key bindings while it reloads them: a key
    # pressed in between reaches the application instead (the first Alt+F4 of a
    # run was lost that way on a busy machine). A harmless key takes that change
    # now; a request the window manager answers after it, the number of
    # desktops set and set back, tells that the reload is over, since it handles
    # what it receives in order.
    xdotool key shift
    desktops=$(xdotool get_num_desktops)
    xdotool set_num_desktops $((desktops + 1))
    while_window_manager_runs desktops_are $((desktops + 1)) && xdotool set_num_desktops "$desktops" &&
        while_window_manager_runs desktops_are "$desktops" || {
        echo "real-window session: the window manager does not answer (see $logs/${prefix}openbox.log)" >&2
        exit 1
    }
}
