#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, into build/fuzz) and runs each for a
# bounded time (default 15 s each), the Windows build's path rule included (it is plain C++),
# starting from the corpus kept in tests/fuzz/corpus/<target>; new inputs go to a scratch folder
# (copy the interesting ones into the kept corpus by hand). Crash inputs and logs: build/fuzz/.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-15}
out="$root/build/fuzz"
(cd "$root" && cmake --workflow --preset fuzz >/dev/null)

status=0
for target in mount_table timestamp long_path; do
  scratch=$(mktemp -d)
  echo "== fuzzing $target for ${seconds}s"
  if ! "$out/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" "$scratch" \
      "$root/tests/fuzz/corpus/$target" 2>"$out/$target.log"; then
    tail -40 "$out/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
  fi
  rm -rf "$scratch"
done
exit $status
