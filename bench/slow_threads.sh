#!/usr/bin/env bash
# Peak threads of this tool on a slow FUSE drive beside the requests it keeps in flight: mounts
# the --slow tree of bench/run.sh through bench/slow_fs.c at each delay given and runs each
# binary given in turn (rotating), sampling its threads (bench/peak_memory.py) and reading the
# drive's peak of requests in flight after each run.
#
#   bench/slow_threads.sh [--delays "1 5"] [--rounds N] BIN...
#
# Prints one line a run: delay, binary, threads, peak in flight, seconds; then, per delay and
# binary, the median threads, the median in flight and the median of threads - in flight.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/bench
delays="1 5"
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --delays) delays=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--delays \"1 5\"] [--rounds N] BIN..." >&2; exit 2; }
bins=("$@")
[ -c /dev/fuse ] || { echo "slow_threads.sh: skipped, no /dev/fuse"; exit 0; }
mkdir -p "$out"
cmake --build "$repo/build/linux-bench" --target gen_tree slow_fs >/dev/null
tree=$out/tree-slow
params="shape=tree files=20000 dirs=2000 depth=13 seed=1"
if [ ! -d "$tree" ] || [ "$(cat "$tree.params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$tree" "$tree.params"
  "$repo/build/linux-bench/bench/gen_tree" "$tree" 20000 2000 13 1 tree >/dev/null
  mkdir -p "$tree/proc"
  echo "$params" >"$tree.params"
fi
for i in "${!bins[@]}"; do
  cp "${bins[$i]}" "$out/threads-bin-$i"
done
mnt=$out/threads-mnt
stats=$out/threads-peak.txt
log=$out/threads-log.txt
: >"$log"
fs_pid=""
mounted() { awk -v m="$mnt" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo; }
unmount() {
  local i
  for ((i = 0; i < 20; i++)); do
    mounted || break
    fusermount3 -u "$mnt" 2>/dev/null && break
    sleep 0.5
  done
  mounted && fusermount3 -uz "$mnt" 2>/dev/null || true
  if [ -n "$fs_pid" ]; then
    kill "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
  fi
  fs_pid=""
}
trap unmount EXIT
mkdir -p "$mnt"
for delay in $delays; do
  unmount
  us=$(python3 -c "import sys; print(round(float(sys.argv[1]) * 1000))" "$delay")
  "$repo/build/linux-bench/bench/slow_fs" --delay-us "$us" --stats "$stats" "$tree" "$mnt" &
  fs_pid=$!
  for _ in $(seq 100); do mounted && break; sleep 0.05; done
  mounted || { echo "slow_fs could not mount $mnt"; exit 0; }
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#bins[@]}; k++)); do
      i=$(((k + r) % ${#bins[@]}))
      kill -USR1 "$fs_pid"
      sleep 0.05
      # The binary goes in as a descriptor: the box's root is the drive.
      sampled=$(python3 "$repo/bench/peak_memory.py" sh -c "bwrap --bind '$mnt' / --proc /proc \
        /proc/self/fd/5 '^report-[0-9]+\.pdf$' 5<'$out/threads-bin-$i' >/dev/null")
      threads=$(echo "$sampled" | awk '{print $2}')
      secs=$(echo "$sampled" | awk '{print $(NF-1)}')
      peak=$(sed -n 's/^peak //p' "$stats")
      echo "$delay ms  ${bins[$i]}  threads $threads  in flight $peak  $secs s" | tee -a "$log"
    done
  done
done
python3 - "$log" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    rows[(f[0], f[2])].append((int(f[4]), int(f[7]), float(f[8])))
for (delay, binary), runs in rows.items():
    t = statistics.median(r[0] for r in runs)
    p = statistics.median(r[1] for r in runs)
    d = statistics.median(r[0] - r[1] for r in runs)
    s = statistics.median(r[2] for r in runs)
    print(f"{delay} ms  {binary}: threads {t}, in flight {p}, threads - in flight {d}, {s:.3f} s")
PY
