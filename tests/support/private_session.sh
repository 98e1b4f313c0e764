#!/bin/sh
# Runs a command in a D-Bus session of its own, with a runtime folder of its own: the
# accessibility bus keeps its socket there, so programs of two runs never meet.
dir=$(mktemp -d)
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir"
dbus-run-session -- "$@"
rc=$?
rm -rf "$dir"
exit $rc
