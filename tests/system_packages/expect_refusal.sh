#!/usr/bin/env bash
# expect_refusal.sh TEXT COMMAND...: passes when COMMAND fails with status 1
# (a finding, not a usage error) and its output contains TEXT.
set -u
text=$1
shift
output=$("$@" 2>&1)
status=$?
echo "$output"
[ "$status" -eq 1 ] || { echo "FAIL: expected status 1, got $status"; exit 1; }
grep -qF -- "$text" <<<"$output" || { echo "FAIL: the output does not say: $text"; exit 1; }
