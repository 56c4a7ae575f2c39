#!/usr/bin/env bash
# help_and_version.sh VERSION NAME=PATH...: every program and script a user
# runs answers --help with its usage (naming itself and --version) and --version with its name and the
# application's VERSION, both with status 0 and nothing on standard error,
# and without doing anything else: cz-mcp-host starts no broker (its
# workspace stays empty, no token is printed), scripts/setup installs nothing
# and scripts/build builds nothing. An option a tool does not take fails its
# start with status 1 and one line saying why (corvane-zozi is left out: any
# other argument opens its window).
set -u
version=$1
shift
fail() {
  echo "FAIL: $*"
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for entry in "$@"; do
  name=${entry%%=*}
  path=${entry#*=}
  [ -x "$path" ] || fail "$name: $path is not executable"
  for option in --help --version; do
    rm -rf "$work/root" && mkdir "$work/root"
    # No display and no terminal input: a program that started instead of
    # answering would fail or wait, not pass.
    CORVANE_WORKSPACE_ROOT="$work/root" timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY \
      "$path" "$option" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name $option: status $rc: $(head -c 300 "$work/err")"
    [ ! -s "$work/err" ] || fail "$name $option wrote to standard error: $(head -c 300 "$work/err")"
    [ -z "$(ls -A "$work/root")" ] || fail "$name $option wrote into its workspace: $(ls -A "$work/root")"
    ! grep -q '"token":"' "$work/out" || fail "$name $option started a broker"
    if [ "$option" = --help ]; then
      grep -qF -- "$name " "$work/out" && grep -qF -- "--version" "$work/out" ||
        fail "$name --help does not show how to call it: $(head -n 3 "$work/out")"
    else
      [ "$(cat "$work/out")" = "$name (Corvane Zozi) $version" ] || fail "$name --version printed: $(cat "$work/out")"
    fi
  done
  [ "$name" = corvane-zozi ] && continue
  timeout 60 "$path" --no-such-option </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  [ "$rc" -eq 1 ] || fail "$name --no-such-option: status $rc, wanted 1"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -- "--no-such-option" "$work/err" ||
    fail "$name --no-such-option: wanted one line naming the option, got: $(cat "$work/err")"
done
echo "ok: $# programs and scripts"
