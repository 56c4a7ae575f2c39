#!/bin/sh
# Runs the given program on a private session bus with an unlocked GNOME
# Keyring, so the Secret Service store can be tested without touching the
# user's own keyring. Exits 77 (skipped) when the tools are missing.
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  eval "$(printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null || exit 77
  CORVANE_KEYRING_SESSION=1 exec "$@"' keyring "$@"
