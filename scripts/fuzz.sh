#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 15 s each),
# the Windows build's path rule included (it is plain C++),
# starting from the corpus kept in tests/fuzz/corpus/<target>; new inputs go to a scratch folder
# (copy the interesting ones into the kept corpus by hand).
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-15}
out="$root/build/fuzz"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root/src")

build() {
  local name=$1; shift
  clang++ "${flags[@]}" "$root/tests/fuzz/${name}_fuzz.cpp" "$@" -o "$out/$name"
}
build mount_table "$root/src/platform/posix/mount_table.cpp"
build timestamp "$root/src/logging/timestamp.cpp"
build long_path "$root/src/platform/win32/long_path.cpp"

status=0
for target in mount_table timestamp long_path; do
  scratch=$(mktemp -d)
  echo "== fuzzing $target for ${seconds}s"
  if ! "$out/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" "$scratch" \
      "$root/tests/fuzz/corpus/$target" 2>"$out/$target.log"; then
    tail -40 "$out/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
  fi
  rm -rf "$scratch"
done
exit $status
