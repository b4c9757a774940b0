#!/usr/bin/env bash
# Checks the Python tests with pyflakes and the C and C++ layout with clang-format, then builds both builds and the sanitizer builds and
# runs the whole test suite: each build is one `cmake --workflow --preset X` (configure, build,
# test): unit and end-to-end tests of the Linux build, the same unit tests and the end-to-end
# tests of the Windows build under Wine, the unit tests under AddressSanitizer+UBSan and under
# ThreadSanitizer; then the fuzz targets for a bounded time, the benchmark once on a small tree,
# the package tests (lintian, two builds that must compare equal), and scripts/trovik.sh on a
# minimal fresh Debian (about a minute; TROVIK_SKIP_FRESH_MACHINE=1 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The test presets leave the number of parallel tests to ctest, which reads it from here.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# A step outside CTest that hangs fails, named, after a limit of its own (seconds); its own traps
# clean up on the TERM.
limited() {
  local seconds=$1
  shift
  timeout --kill-after=60 "$seconds" "$@" || {
    local status=$?
    [ $status = 124 ] && echo "test.sh: '$*' passed its time limit of $seconds s" >&2
    return $status
  }
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "== pyflakes, clang-format"
pyflakes3 tests bench scripts
bash scripts/check_format.sh
for preset in linux windows linux-asan linux-tsan; do
  echo "== $preset"
  cmake --workflow --preset "$preset" 2>&1 | tee -a "$log"
done
echo "== fuzz"
limited 900 bash scripts/fuzz.sh 12
echo "== benchmark smoke (no timing is judged)"
python3 tests/time_limits.py discover -s bench -p '*_test.py' -v 2>&1 | tee -a "$log"
limited 900 bash bench/run.sh --smoke --runs 2
limited 900 bash bench/run.sh --slow 0.2 --smoke --runs 1  # a slow drive through FUSE; skips without /dev/fuse
echo "== packages"
bash scripts/package.sh
python3 tests/time_limits.py discover -s tests/packaging -v 2>&1 | tee -a "$log"
if [ "${TROVIK_SKIP_FRESH_MACHINE:-0}" != 1 ]; then
  echo "== scripts/trovik.sh on a fresh minimal Debian"
  limited 1800 bash tests/packaging/fresh_machine.sh
fi

# One closing line for the whole suite (every step above stops the script on a failure).
total=$(grep -oE 'tests failed out of [0-9]+|^Ran [0-9]+' "$log" | grep -oE '[0-9]+$' |
        awk '{s += $1} END {print s + 0}')
echo "test.sh: $total passed, 0 failed"
