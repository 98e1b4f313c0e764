#!/bin/sh
# Runs a command in a D-Bus session of its own, with a Secret Service of its own: gnome-keyring
# with a login keyring made for this run and unlocked, kept in a temporary home. The user's own
# home, keyring, session bus and display are never reached: the home, data, configuration,
# cache and runtime folders all point into the temporary folder, and the bus (with whatever it
# starts on demand, such as gnome-keyring's unlock prompter) sees no display.
#
#   keyring_session.sh [--bus-only] COMMAND [ARGS...]
#
# --bus-only: the private session bus only, nothing started on it. A Secret Service the bus
# starts on demand then finds an empty home without a keyring, and no display to ask on.
set -u
keyring=1
if [ "${1:-}" = "--bus-only" ]; then
    keyring=0
    shift
fi

dir=$(mktemp -d)
chmod 700 "$dir"
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# shellcheck disable=SC2016
dbus-run-session -- sh -c '
    keyring=$1
    shift
    if [ "$keyring" = 1 ]; then
        # The password only unlocks this throwaway keyring. It must not be empty: given an
        # empty one, gnome-keyring makes no login keyring at all.
        env=$(printf %s velmora-test-keyring | gnome-keyring-daemon --unlock --components=secrets) || {
            echo "keyring_session: gnome-keyring-daemon did not start" >&2
            exit 1
        }
        eval "$env"
        export GNOME_KEYRING_CONTROL
        # The daemon claims its name on the bus a moment after it has answered.
        tries=0
        until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
              grep -q true; do
            tries=$((tries + 1))
            if [ "$tries" -gt 100 ]; then
                echo "keyring_session: gnome-keyring did not take the Secret Service name" >&2
                exit 1
            fi
            sleep 0.1
        done
    fi
    exec "$@"
' keyring_session "$keyring" "$@"
rc=$?
rm -rf "$dir"
exit $rc
