#!/usr/bin/env bash
# Builds both builds and the sanitizer builds, and runs the whole test suite: unit and end-to-end
# tests of the Linux build, the same unit tests and the end-to-end tests of the Windows build
# under Wine, the unit tests under AddressSanitizer+UBSan and under ThreadSanitizer, the fuzz
# targets for a bounded time, the benchmark once on a small tree, and the package tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in linux windows linux-asan linux-tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log"
done
echo "== fuzz"
bash scripts/fuzz.sh 12
echo "== benchmark smoke (no timing is judged)"
bash bench/run.sh --smoke --runs 2
bash bench/run.sh --slow 0.2 --smoke --runs 1  # a slow drive through FUSE; skips without /dev/fuse
echo "== packages"
bash scripts/package.sh
python3 -m unittest discover -s tests/packaging -v 2>&1 | tee -a "$log"

# One closing line for the whole suite (every step above stops the script on a failure).
total=$(grep -oE 'tests failed out of [0-9]+|^Ran [0-9]+' "$log" | grep -oE '[0-9]+$' |
        awk '{s += $1} END {print s + 0}')
echo "test.sh: $total passed, 0 failed"
