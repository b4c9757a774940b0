#!/usr/bin/env bash
# Builds every package into build/packages/: the Linux .deb (with its -dbgsym .ddeb) and .tar.gz,
# the Windows .zip (with its -debug.zip), and SHA256SUMS for them. A second build of the same
# commit, in any folder and at any time, gives the same bytes.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null

# Every date in the packages is the commit's (the man page's, the changelog's, the members').
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
# The same compressor output whatever the user's locale or umask.
export LC_ALL=C
umask 022

out=build/packages
mkdir -p "$out"
rm -rf "$out/_CPack_Packages" "$out"/*.deb "$out"/*.ddeb "$out"/*.tar.gz "$out"/*.zip "$out/SHA256SUMS"

for preset in linux windows; do
  echo "== package $preset"
  # Configuring each time brings the version up to date with the checkout (a new commit, an edit).
  cmake --preset "$preset" >/dev/null
  targets=(trovik)
  [ "$preset" = linux ] && targets+=(trovik_docs)
  cmake --build --preset "$preset" --target "${targets[@]}"
  stage="build/$preset/stage"
  rm -rf "$stage"
  cmake --install "build/$preset" --prefix "$PWD/$stage" --component trovik >/dev/null
  python3 packaging/pack.py "build/$preset" "$stage" "$out"
  rm -rf "$stage"
done
python3 packaging/pack.py --sums "$out"

echo "== packages (check them with: cd $out && sha256sum -c SHA256SUMS)"
for f in "$out"/*.deb "$out"/*.ddeb "$out"/*.tar.gz "$out"/*.zip; do
  bytes=$(stat -c %s "$f")
  printf '%s  %s bytes (%s)\n' "$f" "$bytes" "$(numfmt --to=iec-i --suffix=B "$bytes")"
done
