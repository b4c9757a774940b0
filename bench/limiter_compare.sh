#!/usr/bin/env bash
# The walk's files per second with the limiter on against the walk with every message
# discarded: both benchmark programs, alternated, several rounds; prints the medians. They are
# built by the linux-bench preset, into build/linux-bench (the Linux build is left as it is).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
[ -f build/linux-bench/build.ninja ] || cmake --preset linux-bench >/dev/null
cmake --build build/linux-bench --target trovik_bench trovik_bench_discard >/dev/null
out=$(mktemp -d)
for i in $(seq "$rounds"); do
  build/linux-bench/bench/trovik_bench --benchmark_filter=BM_Walk --benchmark_out="$out/limited-$i.json" >/dev/null 2>&1
  build/linux-bench/bench/trovik_bench_discard --benchmark_filter=BM_Walk --benchmark_out="$out/discard-$i.json" >/dev/null 2>&1
done
build/linux-bench/bench/trovik_bench --benchmark_filter=BM_RefusedAdmission 2>/dev/null | grep BM_
python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def rate(kind, i):
    return json.load(open(f"{out}/{kind}-{i}.json"))["benchmarks"][0]["items_per_second"]
limited = statistics.median(rate("limited", i) for i in range(1, rounds + 1))
discard = statistics.median(rate("discard", i) for i in range(1, rounds + 1))
print(f"walk, limiter on:        {limited / 1e6:6.2f} M files/s (median of {rounds})")
print(f"walk, messages discarded: {discard / 1e6:6.2f} M files/s (median of {rounds})")
print(f"limiter on / discarded:   {limited / discard:6.3f}")
PY
rm -rf "$out"
