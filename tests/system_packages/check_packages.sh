#!/usr/bin/env bash
# check_packages.sh: every system file the build uses - each header in its
# dependency log and each library on its link lines - comes from a Debian
# package that scripts/setup installs: one the package list names, or one
# those pull in (Depends and Pre-Depends, recursively, as apt-cache resolves
# them). A fresh machine then builds after scripts/setup alone. Fails naming
# each package that is neither, and each file that no package owns (installed
# by hand, e.g. under /usr/local).
#
#   check_packages.sh --list SETUP [--app] [--without PACKAGE]... [--build DIR]
#                     (--source DIR --ninja NINJA --cxx CXX [--target TARGET] | --path FILE...)
#
# SETUP is scripts/setup, which prints its package list with --list-packages
# (with --app, the list of what building and running the application needs).
# The files are those of the Ninja build in DIR (with --target, only those
# that building TARGET uses), or those named by --path.
# --without checks as if PACKAGE were left out of the list. With --build the
# dependency closure of a list is kept in DIR/system_packages, keyed by the
# list and the state of dpkg and apt, since apt-cache is the slow part.
set -uo pipefail
export LC_ALL=C

me=check_packages
die() {
  echo "$me: $*" >&2
  exit 2
}

list='' build='' source_dir='' ninja='' cxx='' target=''
without=() paths=() list_options=()
while [ $# -gt 0 ]; do
  if [ "$1" = --app ]; then
    list_options+=(--app)
    shift
    continue
  fi
  [ $# -ge 2 ] || die "$1 needs a value"
  case $1 in
    --target) target=$2 ;;
    --list) list=$2 ;;
    --without) without+=("$2") ;;
    --build) build=$2 ;;
    --source) source_dir=$2 ;;
    --ninja) ninja=$2 ;;
    --cxx) cxx=$2 ;;
    --path) paths+=("$2") ;;
    *) die "unknown option $1" ;;
  esac
  shift 2
done
[ -f "$list" ] || die "no setup script (--list)"
if [ ${#paths[@]} -eq 0 ]; then
  if [ ! -d "$build" ] || [ ! -d "$source_dir" ] || [ -z "$ninja" ] || [ -z "$cxx" ]; then
    die "give --build, --source, --ninja and --cxx, or --path"
  fi
elif [ -n "$build" ]; then
  [ -d "$build" ] || die "no build directory $build"
fi
for tool in dpkg apt-cache; do
  command -v "$tool" >/dev/null || die "$tool is missing: this check needs a Debian system"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package list of the setup script, less --without.
bash "$list" --list-packages "${list_options[@]}" | sort -u >"$work/listed"
for package in "${without[@]}"; do
  grep -qxF -- "$package" "$work/listed" || die "$package is not in $list"
done
printf '%s\n' "${without[@]}" | grep -vxF -f - "$work/listed" >"$work/kept"
[ -s "$work/kept" ] || die "$list names no package"

# Every package the list installs: apt-cache prints each package it visits
# (a virtual one in <>) at the start of a line, its dependencies indented.
state=$(stat -c '%n %Y %s' /var/lib/dpkg/status /var/cache/apt/pkgcache.bin 2>/dev/null)
key=$( (cat "$work/kept" && echo "$state") | sha256sum | cut -c1-16)
cache=''
[ -n "$build" ] && cache="$build/system_packages/closure-$key"
if [ -n "$cache" ] && [ -s "$cache" ]; then
  cp "$cache" "$work/installed"
else
  xargs -a "$work/kept" -d '\n' apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances >"$work/depends" 2>"$work/depends.err"
  grep -v '^ ' "$work/depends" | tr -d '<>' | sed 's/:.*//' | sort -u >"$work/installed"
  unknown=$(comm -23 "$work/kept" "$work/installed" | paste -sd ' ')
  [ -z "$unknown" ] || die "apt-cache does not know $unknown: $(head -c 500 "$work/depends.err")"
  if [ -n "$cache" ]; then
    mkdir -p "$(dirname "$cache")" && cp "$work/installed" "$cache.$$" && mv "$cache.$$" "$cache"
  fi
fi

# The system files the build used, by their own path (symbolic links kept:
# "libfoo.so" belongs to libfoo-dev, the file it points at to libfoo1).
if [ ${#paths[@]} -gt 0 ]; then
  printf '%s\n' "${paths[@]}" >"$work/headers"
  : >"$work/libraries"
else
  # The log may still hold targets the build no longer has: ask for its own,
  # or for the inputs of the one target.
  outputs() {
    if [ -n "$target" ]; then
      "$ninja" -t inputs "$target"
    else
      "$ninja" -t targets all | sed 's/: [^:]*$//'
    fi
  }
  (cd "$build" && outputs | xargs -d '\n' -r "$ninja" -t deps) >"$work/deps" ||
    die "ninja -t deps failed in $build"
  sed -n 's/^    //p' "$work/deps" | sort -u >"$work/deps.paths"
  [ -s "$work/deps.paths" ] || die "the dependency log of $build is empty: build first"
  # Link lines: absolute library paths and -l names, which the compiler
  # driver resolves as the linker would; also what it links by default.
  (cd "$build" && "$ninja" -t commands ${target:+"$target"}) >"$work/commands" || die "ninja -t commands failed in $build"
  grep -v -- ' -c ' "$work/commands" | grep -- ' -o ' | tr -s ' \t' '\n' | sort -u >"$work/tokens"
  grep -E '^/.*\.(a|so(\.[0-9]+)*)$' "$work/tokens" >"$work/libraries"
  {
    sed -n 's/^-l:\(.*\)/\1/p; s/^-l\([^:].*\)/lib\1.so/p' "$work/tokens"
    printf '%s\n' libstdc++.so libm.so libc.so libgcc_s.so
  } | sort -u | while read -r name; do
    found=$("$cxx" -print-file-name="$name")
    [ "$found" = "$name" ] && [ "${name%.so}" != "$name" ] && found=$("$cxx" -print-file-name="${name%.so}.a")
    if [ "${found#/}" = "$found" ]; then
      echo "$me: the build links $name, which $cxx cannot find" >&2
      echo "unresolved" >"$work/unresolved"
    else
      echo "$found"
    fi
  done >>"$work/libraries"
  [ -e "$work/unresolved" ] && exit 1
  mv "$work/deps.paths" "$work/headers"
fi

# Absolute and without "..", symbolic links kept; relative paths are the
# build directory's. Files of the source and build trees are the project's.
normalise() { (cd "${build:-/}" && xargs -d '\n' -r realpath -s -m --) | sort -u; }
own_trees=()
for dir in "$source_dir" "$build"; do
  [ -n "$dir" ] && own_trees+=("$(realpath -s -m -- "$dir")/" "$(realpath -m -- "$dir")/")
done
outside() {
  awk 'BEGIN { for (i = 1; i < ARGC; i++) own[i] = ARGV[i]; n = ARGC; ARGC = 1 }
       { for (i = 1; i < n; i++) if (index($0, own[i]) == 1) next; print }' "${own_trees[@]}"
}
normalise <"$work/headers" | outside >"$work/headers.sys"
normalise <"$work/libraries" | outside >"$work/libraries.sys"
sort -u "$work/headers.sys" "$work/libraries.sys" >"$work/files"

# Owners, as "package<TAB>file" (architecture qualifiers dropped). With a
# merged /usr a file can be registered under /lib for /usr/lib and so on.
owners() {
  xargs -a "$1" -d '\n' -r dpkg -S 2>/dev/null | grep -v '^diversion by ' |
    awk '{ i = index($0, ": /"); n = split(substr($0, 1, i - 1), p, ", ");
           for (k = 1; k <= n; k++) { sub(/:.*/, "", p[k]); print p[k] "\t" substr($0, i + 2) } }'
}
owners "$work/files" >"$work/owners"
cut -f2 "$work/owners" | sort -u | comm -13 - "$work/files" |
  sed -n 's:^/usr/\(lib\|lib64\|bin\|sbin\)/:/\1/:p; s:^/\(lib\|lib64\|bin\|sbin\)/:/usr/\1/:p' >"$work/aliases"
owners "$work/aliases" | awk -F '\t' '{ f = $2; if (f ~ /^\/usr\//) sub(/^\/usr/, "", f); else f = "/usr" f;
                                         print $1 "\t" f }' >>"$work/owners"
cut -f2 "$work/owners" | sort -u | comm -13 - "$work/files" >"$work/unowned"

# A file passes when any of its owners is installed; otherwise each owner
# that is not is named, with the files it would have given.
awk -F '\t' 'NR == FNR { installed[$1] = 1; next }
             { owners[$2] = owners[$2] (owners[$2] == "" ? "" : " or ") $1; if ($1 in installed) ok[$2] = 1 }
             END { for (f in owners) if (!(f in ok)) print owners[f] "\t" f }' \
  "$work/installed" "$work/owners" | sort >"$work/missing"

status=0
while IFS= read -r file; do
  echo "$me: no Debian package owns $file; the build uses it, so a fresh machine would not have it (installed by hand?)"
  status=1
done <"$work/unowned"
if [ -s "$work/missing" ]; then
  status=1
  cut -f1 "$work/missing" | uniq | while IFS= read -r package; do
    files=$(awk -F '\t' -v p="$package" '$1 == p { print $2 }' "$work/missing")
    count=$(wc -l <<<"$files")
    shown=$(head -n 3 <<<"$files" | paste -sd ',' | sed 's/,/, /g')
    [ "$count" -gt 3 ] && shown="$shown and $((count - 3)) more"
    echo "$me: $package is neither in $list${list_options[*]:+ ${list_options[*]}} nor pulled in by a package there; the build uses its $shown"
  done
fi
if [ "$status" -eq 0 ]; then
  packages=$(cut -f1 "$work/owners" | sort -u | wc -l)
  echo "$me: $(wc -l <"$work/headers.sys") system headers and $(wc -l <"$work/libraries.sys") system libraries" \
    "come from $packages packages, all installed by scripts/setup${list_options[*]:+ ${list_options[*]}}"
fi
exit "$status"
