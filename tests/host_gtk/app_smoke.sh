#!/usr/bin/env bash
# The shipped program end to end.
#   app_smoke.sh mcp BIN     --mcp-stdio with no display: the bridge's failure
#                            line and status 1, no GTK involved.
#   app_smoke.sh window BIN  (under xvfb-run) the window opens the packaged
#                            page, whose bridge reports ready; a termination
#                            request closes it normally.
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

case "$mode" in
  mcp)
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --mcp-stdio extra </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "exit status $rc, wanted 1"
    [ "$out" = "Corvane MCP: connection closed or invalid local configuration" ] || fail "output: $out"
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --MCP-STDIO </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "a near miss of the switch must start the window, which fails without a display (status $rc)"
    [ "$(wc -l <<<"$out")" -eq 1 ] || fail "a failed start writes one line: $out"
    [[ "$out" == *"failed to run Corvane Zozi: cannot open display"* ]] || fail "output: $out"
    ;;
  window)
    root=$(mktemp -d)
    log="$root/stderr.log"
    CORVANE_WORKSPACE_ROOT="$root/workspace" "$bin" 2>"$log" &
    pid=$!
    for _ in $(seq 1 300); do
      grep -q '^app.window.page_ready page=1' "$log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^app.window.page_ready page=1' "$log" || { cat "$log"; kill -9 "$pid" 2>/dev/null; fail "the page never said ready"; }
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || { cat "$log"; fail "exit status $rc after a termination request"; }
    [ -d "$root/workspace/webview/data" ] || fail "no web storage under the storage root"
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
