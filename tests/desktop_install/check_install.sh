#!/usr/bin/env bash
# check_install.sh CMAKE BUILD_DIR: installs BUILD_DIR into a fresh prefix
# and checks every file the desktop needs, and the licences it ships.
set -u
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/corvane-zozi" ] || fail "no executable bin/corvane-zozi"
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/com.corvane.zozi.png"
  [ -f "$icon" ] || fail "no icon $icon"
  # PNG width and height: big-endian words at bytes 16 and 20 (IHDR).
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$icon")
  width=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
  height=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
  [ "$width" -eq "$size" ] && [ "$height" -eq "$size" ] || fail "$icon is ${width}x${height}, not $size"
done
entry="$prefix/share/applications/corvane-zozi.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec=corvane-zozi' "$entry" || fail "the entry does not start corvane-zozi"
grep -qx 'Icon=com.corvane.zozi' "$entry" || fail "the entry does not name the installed icon"
grep -qx 'Type=Application' "$entry" || fail "the entry is not an application"
grep -q '^Name\[zh_CN\]=.' "$entry" || fail "the entry has no Chinese name"
command -v desktop-file-validate >/dev/null ||
  fail "desktop-file-validate is missing (scripts/setup installs desktop-file-utils)"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
# What we ship of others: the licences of the page's npm packages (each with
# its text) and the source and licence of the securities catalog.
doc="$prefix/share/doc/corvane-zozi"
licences="$doc/THIRD-PARTY-LICENCES.txt"
[ -s "$licences" ] || fail "no $licences"
for package in lightweight-charts quickjs-emscripten-core; do
  grep -q "^=== $package [0-9]" "$licences" || fail "the licences do not name $package"
done
grep -q 'Apache License' "$licences" || fail "the chart library's licence text is missing"
grep -q 'cn-securities.csv' "$doc/securities_catalog.SOURCES.md" 2>/dev/null ||
  fail "no source of the securities catalog in $doc"
echo "ok"
