#!/usr/bin/env bash
# Times this tool against the machine's limit and its peers on one generated tree, warm cache,
# in one hyperfine run, and prints medians, entries per second, peak memory and ratios.
#
#   bench/run.sh [--smoke] [--scaling] [--slow MS] [--files N] [--dirs N] [--depth N] [--seed N]
#                [--shape tree|flat|chain] [--tree DIR] [--runs N] [--warmup N]
#                [--pattern REGEX --glob GLOB] [--rev GIT-REVISION]
#
# Defaults (also from the environment: BENCH_FILES, BENCH_DIRS, BENCH_DEPTH, BENCH_SEED,
# BENCH_SHAPE, BENCH_TREE, BENCH_RUNS, BENCH_WARMUP, TROVIK_BIN): 1,000,000 files in 50,000
# directories, depth 12, seed 1, tree in build/bench/tree. --smoke: 20,000 files in 1,000
# directories, depth 8, in build/bench/tree-smoke. --scaling adds a run of this tool (and of the
# limit walker) pinned to 1, 4, 8 and all CPUs. A tree is made again only when its parameters
# change. --rev times this tool as built from that commit (exported and built under build/bench/),
# instead of build/linux/trovik. Results go to build/bench/ (hyperfine JSON, table).
# --slow MS: a slow drive instead of a warm cache. The tree (default 20,000 files in 2,000
# directories, depth 13, in build/bench/tree-slow; --smoke: 2,000 in 200, depth 8) is mounted
# through bench/slow_fs.c, which sleeps MS milliseconds (a fraction is fine) before answering
# each lookup, getattr, opendir and readdir and caches nothing; the table adds the peak number
# of requests in flight. find and bfs (one thread) are timed once, the rest --runs times
# (default 3). Needs /dev/fuse; without it the mode says so and exits 0.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/bench"

files=${BENCH_FILES:-1000000}
dirs=${BENCH_DIRS:-50000}
depth=${BENCH_DEPTH:-12}
seed=${BENCH_SEED:-1}
shape=${BENCH_SHAPE:-tree}
tree=${BENCH_TREE:-}
runs=${BENCH_RUNS:-}
warmup=${BENCH_WARMUP:-1}
pattern='^report-[0-9]+\.pdf$'
glob='report-*.pdf'
scaling=0
smoke=0
slow=""
rev=""

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --scaling) scaling=1 ;;
    --slow) slow=$2; shift ;;
    --files) files=$2; shift ;;
    --dirs) dirs=$2; shift ;;
    --depth) depth=$2; shift ;;
    --seed) seed=$2; shift ;;
    --shape) shape=$2; shift ;;
    --tree) tree=$2; shift ;;
    --runs) runs=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --pattern) pattern=$2; shift ;;
    --glob) glob=$2; shift ;;
    --rev) rev=$2; shift ;;
    -h|--help) usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
  shift
done
if [ -n "$slow" ]; then
  if [ ! -c /dev/fuse ]; then
    echo "run.sh --slow: skipped, /dev/fuse is not available here"
    exit 0
  fi
  if [ $smoke = 1 ]; then
    files=2000 dirs=200 depth=8
    tree=${tree:-$out/tree-slow-smoke}
  else
    files=${BENCH_FILES:-20000} dirs=${BENCH_DIRS:-2000} depth=${BENCH_DEPTH:-13}
    tree=${tree:-$out/tree-slow}
  fi
  runs=${runs:-3}
elif [ $smoke = 1 ]; then
  files=20000 dirs=1000 depth=8
  tree=${tree:-$out/tree-smoke}
fi
tree=${tree:-$out/tree}
runs=${runs:-5}
[ "$warmup" -ge 1 ] || warmup=1

# ---- tools: installed only when missing ----
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v fdfind >/dev/null || need+=(fd-find)
command -v bfs >/dev/null || need+=(bfs)
[ -x /usr/bin/time ] || need+=(time)
command -v bwrap >/dev/null || need+=(bubblewrap)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
if [ -n "$slow" ]; then
  command -v fusermount3 >/dev/null || need+=(fuse3)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  [ -f /usr/include/fuse3/fuse_lowlevel.h ] || need+=(libfuse3-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

# ---- bench tools: CMake targets of the linux-bench preset (build/linux-bench/bench/), copied
# here so that a rebuild during the run changes nothing ----
mkdir -p "$out"
tools=(gen_tree limit_walker)
[ -n "$slow" ] && tools+=(slow_fs)
# Configured again where a target is missing (libfuse 3 installed after the first configure).
if [ ! -f "$repo/build/linux-bench/build.ninja" ] ||
   { [ -n "$slow" ] && ! grep -q 'slow_fs' "$repo/build/linux-bench/build.ninja"; }; then
  (cd "$repo" && cmake --preset linux-bench >/dev/null)
fi
cmake --build "$repo/build/linux-bench" --target "${tools[@]}" >/dev/null
for t in "${tools[@]}"; do cp "$repo/build/linux-bench/bench/$t" "$out/$t"; done

# ---- this tool: the Linux build, copied so that a rebuild during the run changes nothing ----
if [ -n "$rev" ]; then
  sha=$(git -C "$repo" rev-parse --short=12 "$rev^{commit}")
  src="$out/rev-$sha"
  if [ ! -x "$src/build/trovik" ]; then
    rm -rf "$src" && mkdir -p "$src"
    git -C "$repo" archive "$sha" | tar -x -C "$src"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIK_TESTS=OFF >/dev/null
    cmake --build "$src/build" --target trovik >/dev/null
  fi
  bin="$src/build/trovik"
  what="commit $sha"
else
  bin=${TROVIK_BIN:-$repo/build/linux/trovik}
  if [ ! -x "$bin" ]; then
    (cd "$repo" && cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null)
  fi
  what="$bin, built $(date -r "$bin" '+%F %T'), work tree at $(git -C "$repo" describe --always --dirty)"
fi
cp "$bin" "$out/trovik.timed"
bin="$out/trovik.timed"
echo "timing trovik: $what"

# ---- the tree ----
[ "$shape" = tree ] || dirs=0 depth=0  # only the tree shape uses them
params="shape=$shape files=$files dirs=$dirs depth=$depth seed=$seed"
if [ ! -d "$tree" ] || [ "$(cat "$tree.params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$tree" "$tree.params"
  mkdir -p "$(dirname "$tree")"
  echo "generating tree: $params -> $tree"
  start=$(date +%s%N)
  "$out/gen_tree" "$tree" "$files" "$dirs" "$depth" "$seed" "$shape" >/dev/null
  # bwrap mounts /proc on a folder of the tree, which is the sandbox's root.
  mkdir -p "$tree/proc"
  echo "$params" >"$tree.params"
  echo "generated in $((($(date +%s%N) - start) / 1000000)) ms"
fi

q() { printf '%q' "$1"; }
cpus=$(nproc)
if [ -n "$slow" ]; then
  # shellcheck source=bench/slow.sh
  . "$repo/bench/slow.sh"
  exit 0
fi
cmd_trovik="bwrap --bind $(q "$tree") / --proc /proc /proc/self/fd/5 $(q "$pattern") 5<$(q "$bin")"
cmd_limit="$(q "$out/limit_walker") -j $cpus $(q "$tree")"
cmd_limit1="$(q "$out/limit_walker") -j 1 $(q "$tree")"
cmd_limit2="$(q "$out/limit_walker") -j $cpus -2 $(q "$tree")"
cmd_find="find $(q "$tree") -name $(q "$glob")"
# -s: fd is case-insensitive for an all-lowercase pattern, and would then also find Report-1.pdf.
cmd_fd="fdfind -u -s --regex $(q "$pattern") $(q "$tree")"
cmd_bfs="bfs $(q "$tree") -name $(q "$glob")"
names=(trovik "limit-j$cpus" limit-j1 "limit-j$cpus-2x" find fdfind bfs)
cmds=("$cmd_trovik" "$cmd_limit" "$cmd_limit1" "$cmd_limit2" "$cmd_find" "$cmd_fd" "$cmd_bfs")

# ---- one untimed pass: counts must agree (and the cache is warm afterwards) ----
sh -c "$cmd_trovik" >"$out/trovik.out"
found=$(grep -c "\[INFO\] Found file '" "$out/trovik.out" || true)
processed=$(sed -n "s/.*\[INFO\] Processed '\([0-9]*\)' files.*/\1/p" "$out/trovik.out")
errors=$(sed -n "s/.*\[ERROR\] Encountered '\([0-9]*\)' errors!.*/\1/p" "$out/trovik.out")
entries=$(sh -c "$cmd_limit")
for c in "$cmd_limit1" "$cmd_limit2"; do
  n=$(sh -c "$c")
  [ "$n" = "$entries" ] || echo "WARNING: limit walker counts differ: $entries and $n ($c)"
done
[ "${errors:-x}" = 0 ] || echo "WARNING: trovik reported '${errors:-?}' errors"
for i in 4 5 6; do
  n=$(sh -c "${cmds[$i]}" | wc -l)
  [ "$n" = "$found" ] || echo "WARNING: ${names[$i]} found $n matches, trovik found $found"
done
echo "tree: $tree ($params), $entries entries; trovik: $processed files processed, $found found"

# ---- timing: one hyperfine run over every command ----
json="$out/hyperfine.json"
hyper=(hyperfine --style basic --warmup "$warmup" --runs "$runs" --output null --export-json "$json")
for i in "${!cmds[@]}"; do hyper+=(-n "${names[$i]}" "${cmds[$i]} >/dev/null"); done
"${hyper[@]}"

# ---- peak memory: one extra run of each under /usr/bin/time -v ----
rss_file="$out/rss.txt"
: >"$rss_file"
for i in "${!cmds[@]}"; do
  /usr/bin/time -v -o "$out/time.txt" sh -c "${cmds[$i]} >/dev/null"
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out/time.txt")
  echo "${names[$i]} $kb" >>"$rss_file"
done

table="$out/table.md"
python3 - "$json" "$rss_file" "$entries" >"$table" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
rss = dict(line.split() for line in open(sys.argv[2]) if line.strip())
entries = int(sys.argv[3])
base = next(r for r in results if r["command"] == "trovik")
base_rss = int(rss["trovik"])
print("| command | median s | min s | max s | entries/s | peak RSS MiB | time / trovik | RSS / trovik |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for r in results:
    name, median = r["command"], r["median"]
    kb = int(rss[name])
    print(f"| {name} | {median:.3f} | {r['min']:.3f} | {r['max']:.3f} | {entries / median / 1e6:.2f} M"
          f" | {kb / 1024:.1f} | {median / base['median']:.2f} | {kb / base_rss:.2f} |")
EOF
echo
cat "$table"
echo "(time / trovik above 1: slower than trovik; entries = files + directories = $entries;"
echo " limit-*-2x opens and reads every directory twice, once for files and once for subdirectories)"

# ---- scaling: this tool and the limit walker pinned to more and more CPUs ----
if [ $scaling = 1 ]; then
  mapfile -t masks < <(python3 - <<'EOF'
import os
cpus = sorted(os.sched_getaffinity(0))
sizes = sorted({k for k in (1, 4, 8) if k < len(cpus)} | {len(cpus)})
for k in sizes:
    chosen = cpus[:k]
    print(f"{k} {','.join(map(str, chosen))}")
EOF
)
  sjson="$out/scaling.json"
  hyper=(hyperfine --style basic --warmup "$warmup" --runs "$runs" --output null --export-json "$sjson")
  for m in "${masks[@]}"; do
    k=${m%% *} list=${m#* }
    hyper+=(-n "trovik@$k" "taskset -c $list $cmd_trovik >/dev/null")
  done
  for m in "${masks[@]}"; do
    k=${m%% *} list=${m#* }
    hyper+=(-n "limit@$k" "taskset -c $list $(q "$out/limit_walker") $(q "$tree") >/dev/null")
  done
  "${hyper[@]}"
  python3 - "$sjson" "$entries" >"$out/scaling.md" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
entries = int(sys.argv[2])
sizes = sorted({int(n.split("@")[1]) for n in results})
print("| CPUs | trovik median s | trovik speed-up | trovik entries/s | limit median s | limit speed-up | trovik / limit |")
print("|---:|---:|---:|---:|---:|---:|---:|")
t1, l1 = results[f"trovik@{sizes[0]}"]["median"], results[f"limit@{sizes[0]}"]["median"]
for k in sizes:
    t, l = results[f"trovik@{k}"]["median"], results[f"limit@{k}"]["median"]
    print(f"| {k} | {t:.3f} | {t1 / t:.2f}x | {entries / t / 1e6:.2f} M | {l:.3f} | {l1 / l:.2f}x | {t / l:.2f} |")
EOF
  echo
  cat "$out/scaling.md"
fi
