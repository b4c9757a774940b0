#!/usr/bin/env bash
# Runs the Linux end-to-end tests once with each bubblewrap that apt offers for this machine (on
# Debian 12: the release's and the security update's), each unpacked from its package into a
# scratch folder that goes first on PATH, so the machine's own bwrap stays as it is. A test whose
# outcome changes with the sandbox's version means a limit or fault that reaches the sandbox
# instead of the tool alone.
#   tests/e2e/bubblewrap_versions.sh [VERSION...]    (default: every version apt offers)
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v apt-get >/dev/null || { echo "bubblewrap_versions.sh: needs apt" >&2; exit 2; }
[ -x build/linux/trovik ] || { cmake --preset linux && cmake --build --preset linux; } >/dev/null
if [ $# -gt 0 ]; then
  versions=("$@")
else
  mapfile -t versions < <(apt-cache madison bubblewrap | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -uV)
fi
[ ${#versions[@]} -gt 0 ] || { echo "bubblewrap_versions.sh: apt offers no bubblewrap" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
status=0
for version in "${versions[@]}"; do
  folder="$scratch/$version"
  mkdir -p "$folder"
  (cd "$folder" && apt-get download -q "bubblewrap=$version" >/dev/null)
  dpkg -x "$folder"/bubblewrap_*.deb "$folder/root"
  shown=$(PATH="$folder/root/usr/bin:$PATH" bwrap --version)
  echo "== $version: $shown"
  if PATH="$folder/root/usr/bin:$PATH" ctest --test-dir build/linux -L e2e -R '^e2e_linux_' \
       --output-on-failure -j "$(nproc)"; then
    echo "== $version: passed"
  else
    echo "== $version: FAILED"
    status=1
  fi
done
exit $status
