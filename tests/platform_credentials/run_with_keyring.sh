#!/bin/sh
# Runs the given program on a private session bus with an unlocked GNOME
# Keyring, so the Secret Service store can be tested without touching the
# user's own keyring. The keyring daemon outlives its bus, so it is ended by
# its process id (asked of the bus) before the session closes; otherwise it
# would keep the caller's output pipe open. Exits 77 (skipped) when the
# tools are missing.
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
command -v dbus-send >/dev/null 2>&1 || exit 77
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null || exit 77
  CORVANE_KEYRING_SESSION=1 "$@"
  status=$?
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk "/uint32/ {print \$2}")
  [ -n "$pid" ] && kill "$pid"
  exit $status' keyring "$@"
