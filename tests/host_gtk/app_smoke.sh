#!/usr/bin/env bash
# The shipped program end to end.
#   app_smoke.sh mcp BIN     --mcp-stdio with no display: the bridge's failure
#                            line and status 1, no GTK involved; a window
#                            start on a workspace whose lock another process
#                            holds: the refusal line and status 1.
#   app_smoke.sh window BIN  (under xvfb-run) the window opens the packaged
#                            page, whose bridge reports ready; a termination
#                            request closes it normally.
#   app_smoke.sh second BIN  (under xvfb-run) a second start on the workspace
#                            of a running window shows the refusal in a
#                            dialog and on standard error, in the stored
#                            language, opens no window and ends with status 1;
#                            the first keeps running, and once it has ended
#                            the workspace opens again.
#   app_smoke.sh mcp-window BIN NODE CLIENT
#                            (under xvfb-run) with the MCP preference stored,
#                            the page restores the broker and the SDK client
#                            script CLIENT (run by NODE from its folder's
#                            package) reads the chart context through BIN's
#                            --mcp-stdio bridge.
set -u
mode=$1
bin=$2

fail() {
  echo "FAIL: $*"
  exit 1
}

already_open_zh="Corvane Zozi 已打开此工作区，请使用已打开的窗口。"
already_open_en="Corvane Zozi is already open with this workspace. Please use the open window."

# wait_ready LOG PID: the page in PID's window said ready (within 30 s).
wait_ready() {
  for _ in $(seq 1 300); do
    grep -q '^app.window.page_ready page=1' "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# viewable_window_of PID NAME: prints the id of a viewable top-level window of
# process PID named NAME; fails when there is none.
viewable_window_of() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $1" || continue
    xprop -id "$id" WM_NAME 2>/dev/null | grep -qF "= \"$2\"" || continue
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
    echo "$id"
    return 0
  done
  return 1
}

case "$mode" in
  mcp)
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --mcp-stdio extra </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "exit status $rc, wanted 1"
    [ "$out" = "Corvane MCP: connection closed or invalid local configuration" ] || fail "output: $out"
    root=$(mktemp -d)
    out=$(CORVANE_WORKSPACE_ROOT="$root/workspace" env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --MCP-STDIO </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "a near miss of the switch must start the window, which fails without a display (status $rc)"
    [ "$(wc -l <<<"$out")" -eq 1 ] || fail "a failed start writes one line: $out"
    [[ "$out" == *"failed to run Corvane Zozi: cannot open display"* ]] || fail "output: $out"
    # This shell holds the workspace's lock (flock(1) takes the same lock):
    # the start is refused before the display is needed, in Chinese when no
    # language is stored.
    mkdir -p "$root/workspace"
    exec 9>"$root/workspace/instance.lock"
    flock -n 9 || fail "could not take the lock for the test"
    out=$(CORVANE_WORKSPACE_ROOT="$root/workspace" env -u DISPLAY -u WAYLAND_DISPLAY "$bin" </dev/null 2>&1 9>&-)
    rc=$?
    exec 9>&-
    [ "$rc" -eq 1 ] || fail "a start on a held workspace: status $rc"
    [ "$out" = "$already_open_zh" ] || fail "a start on a held workspace: $out"
    rm -rf "$root"
    ;;
  window)
    root=$(mktemp -d)
    log="$root/stderr.log"
    CORVANE_WORKSPACE_ROOT="$root/workspace" "$bin" 2>"$log" &
    pid=$!
    wait_ready "$log" "$pid" || { cat "$log"; kill -9 "$pid" 2>/dev/null; fail "the page never said ready"; }
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || { cat "$log"; fail "exit status $rc after a termination request"; }
    [ -d "$root/workspace/webview/data" ] || fail "no web storage under the storage root"
    rm -rf "$root"
    ;;
  second)
    root=$(mktemp -d)
    ws="$root/workspace"
    mkdir -p "$ws"
    # The page's language setting as the store keeps it: English.
    printf '{"schemaVersion":1,"generation":1,"entries":{"corvane-zozi.locale.v1":"en-US"}}' >"$ws/workspace-state-b.json"
    CORVANE_WORKSPACE_ROOT="$ws" "$bin" 2>"$root/first.log" &
    first=$!
    wait_ready "$root/first.log" "$first" || { cat "$root/first.log"; kill -9 "$first"; fail "the first window never said ready"; }
    CORVANE_WORKSPACE_ROOT="$ws" "$bin" 2>"$root/second.log" &
    second=$!
    for _ in $(seq 1 300); do
      [ -s "$root/second.log" ] && break
      kill -0 "$second" 2>/dev/null || break
      sleep 0.1
    done
    [ "$(head -n 1 "$root/second.log")" = "$already_open_en" ] ||
      { cat "$root/second.log"; kill -9 "$first" "$second"; fail "the second start did not say the workspace is open"; }
    # Its dialog is on the screen: a viewable window of the second process
    # with the product's name.
    dialog=
    for _ in $(seq 1 300); do
      dialog=$(viewable_window_of "$second" "Corvane Zozi") && break
      kill -0 "$second" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$dialog" ] || { kill -9 "$first" "$second"; fail "no dialog of the second process on the screen"; }
    kill -0 "$first" 2>/dev/null || fail "the first window ended"
    kill -TERM "$second"
    wait "$second"
    rc=$?
    [ "$rc" -eq 1 ] || { kill -9 "$first"; fail "the second start ended with status $rc, wanted 1"; }
    grep -q '^app\.window\.' "$root/second.log" && { cat "$root/second.log"; kill -9 "$first"; fail "the second start opened a window"; }
    kill -0 "$first" 2>/dev/null || fail "the first window ended with the second"
    kill -TERM "$first"
    wait "$first"
    rc=$?
    [ "$rc" -eq 0 ] || { cat "$root/first.log"; fail "the first window's exit status $rc"; }
    # The lock file stays on disk, and holds nobody back.
    CORVANE_WORKSPACE_ROOT="$ws" "$bin" 2>"$root/third.log" &
    third=$!
    wait_ready "$root/third.log" "$third" || { cat "$root/third.log"; kill -9 "$third"; fail "the workspace did not open again"; }
    kill -TERM "$third"
    wait "$third"
    rm -rf "$root"
    ;;
  mcp-window)
    bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
    node=$3
    client=$4
    root=$(mktemp -d)
    log="$root/stderr.log"
    mkdir -p "$root/workspace"
    printf '{"version":1,"enabled":true}' >"$root/workspace/mcp-preferences-v1.json"
    CORVANE_WORKSPACE_ROOT="$root/workspace" "$bin" 2>"$log" &
    pid=$!
    runtime="$root/workspace/mcp-runtime-v1.json"
    for _ in $(seq 1 300); do
      [ -s "$runtime" ] && [ -s "$root/workspace/mcp-token-v1.txt" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$runtime" ] || { cat "$log"; kill -9 "$pid" 2>/dev/null; fail "the page did not restore the MCP broker"; }
    token=$(cat "$root/workspace/mcp-token-v1.txt")
    (cd "$(dirname "$client")" && CORVANE_ZOZI="$bin" CORVANE_MCP_RUNTIME_FILE="$runtime" CORVANE_MCP_TOKEN="$token" \
      "$node" "$client")
    rc=$?
    kill -TERM "$pid"
    wait "$pid"
    [ "$rc" -eq 0 ] || { cat "$log"; fail "the MCP client failed ($rc)"; }
    rm -rf "$root"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok"
