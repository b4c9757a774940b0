#!/usr/bin/env bash
# Shows that scripts/trovik.sh needs nothing beyond what it installs itself: a minimal Debian of
# this machine's suite (debootstrap --variant=minbase, no compiler, no CMake), a copy of the
# checkout in it, one search for a file placed there, and the list of what apt installed.
# Opt-in (root, network to the machine's Debian mirror, a few minutes):
#   bash tests/packaging/fresh_machine.sh [FOLDER]      (FOLDER is made and removed again)
set -euo pipefail
# A step that stops the script says which, since some fail without a word of their own.
trap 'echo "fresh_machine.sh: line $LINENO stopped the script (status $?)" >&2' ERR
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "fresh_machine.sh: needs root (debootstrap, bwrap as root)" >&2; exit 2; }
command -v debootstrap >/dev/null && command -v bwrap >/dev/null ||
  { echo "fresh_machine.sh: needs debootstrap and bubblewrap (scripts/setup.sh)" >&2; exit 2; }

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The machine's own mirror, as its apt sources name it.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list)

dir=${1:-$(mktemp -d /tmp/trovik-fresh.XXXXXX)}
trap 'rm -rf --one-file-system "$dir"' EXIT
start=$(date +%s)
debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
  { tail -20 "$dir.debootstrap.log" "$dir/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
rm -f "$dir.debootstrap.log"
dpkg-query --admindir="$dir/var/lib/dpkg" -W -f='${Package}\n' | sort >"$dir/before.txt"

# The checkout as a fresh clone would have it: no build outputs, no fetched sources.
mkdir -p "$dir/src"
tar -C "$src" --exclude=./build --exclude=./third_party --exclude=./.git -cf - . | tar -x -C "$dir/src"
mkdir -p "$dir/root/fresh"
: >"$dir/root/fresh/marker-4711.txt"

box=(bwrap --bind "$dir" / --proc /proc --dev /dev --ro-bind /etc/resolv.conf /etc/resolv.conf
     --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin --setenv HOME /root)
out=$("${box[@]}" /bin/bash -c 'cd /src && bash scripts/trovik.sh "^marker-[0-9]+\.txt$" 2>/root/build.log') ||
  { tail -30 "$dir/root/build.log"; printf '%s\n' "$out" | tail -5; exit 1; }
dpkg-query --admindir="$dir/var/lib/dpkg" -W -f='${Package}\n' | sort >"$dir/after.txt"

echo "added by scripts/trovik.sh: $(comm -13 "$dir/before.txt" "$dir/after.txt" | wc -l) packages"
bad=0
for p in cmake ninja-build g++ libpcre2-dev; do
  grep -qx "$p" "$dir/after.txt" && echo "  $p: installed" || { echo "  $p: MISSING"; bad=1; }
done
for p in wine wine64 g++-mingw-w64-x86-64-posix clang googletest lintian python3; do
  grep -qx "$p" "$dir/after.txt" && { echo "  $p: installed, but the tool does not need it"; bad=1; } ||
    echo "  $p: not installed"
done
printf '%s\n' "$out" | grep -E "Found file|Processed|Encountered"
echo "seconds: $(($(date +%s) - start))"
if [ $bad = 0 ] && printf '%s\n' "$out" | grep -qx ".*\[INFO\] Found file '/root/fresh/marker-4711.txt'"; then
  echo "fresh_machine.sh: the search found its file"
else
  echo "fresh_machine.sh: wrong set installed, or /root/fresh/marker-4711.txt not found" >&2
  exit 1
fi
