#!/usr/bin/env bash
# Runs a command with a small window manager (openbox) on the current
# display, so that window state requests such as fullscreen are honoured as
# on a desktop; ends the window manager afterwards.
set -u
command -v openbox >/dev/null || { echo "FAIL: openbox is missing (scripts/setup installs it)"; exit 1; }
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$rc"
