#!/usr/bin/env bash
# Builds both builds and the sanitizer builds, and runs the whole test suite: unit and end-to-end
# tests of the Linux build, the same unit tests and the end-to-end tests of the Windows build
# under Wine, and the unit tests under AddressSanitizer+UBSan and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for preset in linux windows linux-asan linux-tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
done
echo "== fuzz"
bash scripts/fuzz.sh 12
echo "== packages"
bash scripts/package.sh
python3 -m unittest discover -s tests/packaging -v
