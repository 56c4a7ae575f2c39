#!/usr/bin/env bash
# check_split.sh SETUP: what scripts/setup --app installs (building and
# running the application) is part of what plain scripts/setup installs (the
# tests too), and leaves out the test toolchain: the browser, the headless
# display and its window manager, the keyring daemon, the load generator,
# the test and benchmark libraries.
set -u
setup=$1
fail() {
  echo "FAIL: $*"
  exit 1
}
app=$(bash "$setup" --list-packages --app | sort -u) || fail "$setup --list-packages --app failed"
all=$(bash "$setup" --list-packages | sort -u) || fail "$setup --list-packages failed"
[ -n "$app" ] || fail "the application's list is empty"
outside=$(comm -23 <(echo "$app") <(echo "$all") | paste -sd ' ')
[ -z "$outside" ] || fail "the application's packages $outside are not installed for the tests"
for test_only in chromium xvfb xauth openbox gnome-keyring dbus-x11 stress-ng libgtest-dev libgmock-dev \
                 libbenchmark-dev desktop-file-utils; do
  grep -qxF "$test_only" <<<"$all" || fail "the tests' list lacks $test_only"
  ! grep -qxF "$test_only" <<<"$app" || fail "the application's list holds the test tool $test_only"
done
echo "ok: $(wc -l <<<"$app") of $(wc -l <<<"$all") packages build and run the application"
