#!/usr/bin/env bash
# run_builds_the_application.sh SOURCE NINJA: scripts/run --build-only on a clean
# copy of the checkout SOURCE (its files as git lists them, with the same
# Node.js and npm packages) configures a fresh build/ and builds only
# corvane-zozi and what building it needs (the packed web UI, the asset
# packer, the generated root certificates): no test program, benchmark or
# tool. A second run neither configures again nor builds anything.
set -u
source_dir=$(cd "$1" && pwd)
ninja=$2
fail() {
  echo "FAIL: $*"
  exit 1
}
if ! command -v git >/dev/null || ! git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIPPED: $source_dir is not a git checkout, whose file list the clean copy takes"
  exit 77
fi
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

# Modification times are kept, so setup sees npm packages as new as the lock file.
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -cf - -T - 2>/dev/null) | tar -C "$copy" -xf - ||
  fail "copying $source_dir"
[ -d "$source_dir/frontend/node_modules" ] || fail "no frontend/node_modules in $source_dir: run scripts/setup"
ln -s "$source_dir/frontend/node_modules" "$copy/frontend/node_modules"
[ -d "$source_dir/.tools" ] && ln -s "$source_dir/.tools" "$copy/.tools"
[ ! -e "$copy/build" ] || fail "the copy already has a build/"

log="$copy/run.log"
"$copy/scripts/run" --build-only >"$log" 2>&1 || { tail -n 40 "$log"; fail "scripts/run --build-only failed"; }
build="$copy/build"
[ -x "$build/bin/corvane-zozi" ] || fail "no build/bin/corvane-zozi"

# Every output the build wrote is corvane-zozi or something it is built from.
# Paths as ninja names them, some relative to build/ and some absolute.
relative() { sed "s|^$build/||" | sort -u; }
# The web UI build also writes the licence notice that the install ships.
(cd "$build" && "$ninja" -t inputs corvane-zozi && echo bin/corvane-zozi && echo frontend/THIRD-PARTY-LICENCES.txt) |
  relative >"$copy/needed"
awk -F '\t' 'NR > 1 && $4 !~ /cmake\.verify_globs$/ { print $4 }' "$build/.ninja_log" | relative >"$copy/built"
[ -s "$copy/built" ] || fail "the build log names no output"
extra=$(comm -23 "$copy/built" "$copy/needed")
[ -z "$extra" ] || fail "built beyond the application: $(head -n 10 <<<"$extra" | paste -sd ' ')"
for program in "$build"/bin/*; do
  case $(basename "$program") in
    *_tests | *_bench | cz-* | fake-*) fail "built $(basename "$program")" ;;
  esac
done

# Again: the same configuration and nothing built.
cache_before=$(stat -c %Y "$build/CMakeCache.txt" "$build/build.ninja")
log_before=$(grep -vc 'cmake.verify_globs' "$build/.ninja_log")
"$copy/scripts/run" --build-only >"$log" 2>&1 || { tail -n 40 "$log"; fail "the second scripts/run --build-only failed"; }
[ "$(stat -c %Y "$build/CMakeCache.txt" "$build/build.ninja")" = "$cache_before" ] ||
  fail "the second run configured again"
[ "$(grep -vc 'cmake.verify_globs' "$build/.ninja_log")" = "$log_before" ] ||
  fail "the second run built: $(tail -n 5 "$build/.ninja_log" | cut -f4 | paste -sd ' ')"
echo "ok: $(wc -l <"$copy/built") outputs, all of them corvane-zozi's"
