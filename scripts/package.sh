#!/usr/bin/env bash
# Builds every package into build/packages/: the Linux .deb and .tar.gz and the Windows .zip.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null

out=build/packages
mkdir -p "$out"
rm -rf "$out/_CPack_Packages" "$out"/*.deb "$out"/*.tar.gz "$out"/*.zip

for preset in linux windows; do
  echo "== package $preset"
  # Configuring each time brings the version up to date with the checkout (a new commit, an edit).
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >"build/$preset/cpack.log" 2>&1 ||
    { cat "build/$preset/cpack.log"; exit 1; }
done
rm -rf "$out/_CPack_Packages"

echo "== packages"
for f in "$out"/*.deb "$out"/*.tar.gz "$out"/*.zip; do
  bytes=$(stat -c %s "$f")
  printf '%s  %s bytes (%s)\n' "$f" "$bytes" "$(numfmt --to=iec-i --suffix=B "$bytes")"
done
