#!/usr/bin/env bash
# Times this tool, GNU find and bfs on two deep chains of directories, warm cache, and prints
# medians and peak memory: 20,000 levels of 1-byte names, and 5,000 levels of 255-byte names
# (a path of 1.28 MB at the bottom). Every level holds one file; the pattern matches only the
# deepest, so what is measured is the descent, not the output.
#
#   bench/deep_chain.sh [--runs N] [--warmup N]
#
# TROVIK_BIN picks the binary (default build/linux/trovik). Trees and results go to build/bench/.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/bench"
runs=${BENCH_RUNS:-5}
warmup=${BENCH_WARMUP:-1}
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
    *) echo "deep_chain.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

mkdir -p "$out"
# gen_tree: a CMake target of the linux-bench preset (build/linux-bench/bench/), copied here.
[ -f "$repo/build/linux-bench/build.ninja" ] || (cd "$repo" && cmake --preset linux-bench >/dev/null)
cmake --build "$repo/build/linux-bench" --target gen_tree >/dev/null
cp "$repo/build/linux-bench/bench/gen_tree" "$out/gen_tree"
bin=${TROVIK_BIN:-$repo/build/linux/trovik}
if [ ! -x "$bin" ]; then
  (cd "$repo" && cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null)
fi
cp "$bin" "$out/trovik.deep"
bin="$out/trovik.deep"
echo "timing trovik: ${TROVIK_BIN:-$repo/build/linux/trovik}, built $(date -r "$bin" '+%F %T')"

q() { printf '%q' "$1"; }
for chain in 20000x1 5000x255; do
  levels=${chain%x*} length=${chain#*x}
  tree="$out/chain-$chain"
  if [ ! -d "$tree" ]; then
    echo "generating $levels levels of $length-byte names -> $tree"
    "$out/gen_tree" "$tree" "$levels" 0 0 1 chain --name-length "$length" >/dev/null
    mkdir -p "$tree/proc"  # bwrap mounts /proc there
  fi
  deepest="f-$((levels - 1))"  # gen_tree names the file of level i f-i (report-i.pdf every 97th)
  names=(trovik find bfs)
  cmds=("bwrap --bind $(q "$tree") / --proc /proc /proc/self/fd/5 $(q "^$deepest\$") 5<$(q "$bin")"
        "find $(q "$tree") -name $(q "$deepest")"
        "bfs $(q "$tree") -name $(q "$deepest")")

  # One untimed pass: each finds the one file, and the cache is warm afterwards.
  found=$(sh -c "${cmds[0]}" | grep -c "\[INFO\] Found file '" || true)
  errors=$(sh -c "${cmds[0]}" | sed -n "s/.*\[ERROR\] Encountered '\([0-9]*\)' errors!.*/\1/p")
  [ "$found" = 1 ] && [ "$errors" = 0 ] || echo "WARNING: trovik found $found, $errors errors"
  for i in 1 2; do
    n=$(sh -c "${cmds[$i]}" | wc -l)
    [ "$n" = 1 ] || echo "WARNING: ${names[$i]} found $n"
  done

  json="$out/deep-$chain.json"
  hyper=(hyperfine --style basic --warmup "$warmup" --runs "$runs" --output null --export-json "$json")
  for i in "${!cmds[@]}"; do hyper+=(-n "${names[$i]}" "${cmds[$i]} >/dev/null"); done
  "${hyper[@]}" >/dev/null

  rss="$out/deep-$chain.rss"
  : >"$rss"
  for i in "${!cmds[@]}"; do
    /usr/bin/time -v -o "$out/time.txt" sh -c "${cmds[$i]} >/dev/null"
    echo "${names[$i]} $(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out/time.txt")" >>"$rss"
  done

  echo
  echo "chain of $levels levels, $length-byte names ($runs runs, warm cache):"
  python3 - "$json" "$rss" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
rss = dict(line.split() for line in open(sys.argv[2]) if line.strip())
base = next(r for r in results if r["command"] == "trovik")
print("| command | median s | min s | max s | peak RSS MiB | time / trovik |")
print("|---|---:|---:|---:|---:|---:|")
for r in results:
    print(f"| {r['command']} | {r['median']:.3f} | {r['min']:.3f} | {r['max']:.3f} |"
          f" {int(rss[r['command']]) / 1024:.1f} | {r['median'] / base['median']:.2f} |")
EOF
done
