#!/bin/sh
# Runs a command in a D-Bus session of its own, with a runtime folder of its own: the
# accessibility bus keeps its socket there, so programs of two runs never meet.
# What the bus starts on demand gets a data folder of its own and no display: a Secret Service
# started for the program (gnome-keyring) never opens the user's keyrings or shows a prompt.
# The accessibility bus now and then fails to come up on a loaded machine (the program then
# exports no tree at all); a failed run is tried once more in a fresh session, and the second
# result stands.
run() {
    dir=$(mktemp -d)
    chmod 700 "$dir"
    mkdir "$dir/data"
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir" XDG_DATA_HOME="$dir/data" \
        dbus-run-session -- "$@"
    rc=$?
    rm -rf "$dir"
    return $rc
}
run "$@" && exit 0
echo "private_session: the first run failed; trying once more in a fresh session" >&2
run "$@"
