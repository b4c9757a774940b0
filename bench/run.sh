#!/usr/bin/env bash
# Times this tool against the machine's limit and its peers on one generated tree, warm cache,
# in one hyperfine run, and prints medians, entries per second, peak memory and ratios.
#
#   bench/run.sh [--smoke] [--scaling] [--slow MS] [--files N] [--dirs N] [--depth N] [--seed N]
#                [--shape tree|flat|chain|wide|matches|memory] [--tree DIR] [--runs N]
#                [--warmup N] [--pattern REGEX --glob GLOB] [--rev GIT-REVISION]
#
# Shapes (defaults; --smoke in brackets; --files, --dirs and --depth override them):
#   tree     1,000,000 files in 50,000 directories, depth 12 [20,000 in 1,000, depth 8]
#   flat     200,000 files in one directory [20,000]
#   chain    a chain of 3,000 nested directories, one file in each [500]
#   wide     100,000 empty directories in one directory [2,000]
#   matches  200,000 files in 10,000 directories, depth 12, every file a match, each command's
#            output written to a file in build/bench/matches-out/ [5,000 in 250, depth 8]
#   memory   1,000,000 files in 50,000 directories, depth 20, pattern '' (every file a match):
#            peak threads and memory of each command through bench/peak_memory.py, and this
#            tool's bytes per match above its own walk (the same tree, a pattern matching
#            nothing) [20,000 in 1,000, depth 20]
# Also from the environment: BENCH_FILES, BENCH_DIRS, BENCH_DEPTH, BENCH_SEED, BENCH_SHAPE,
# BENCH_TREE, BENCH_RUNS, BENCH_WARMUP, TROVIK_BIN. Trees go to build/bench/tree[-SHAPE][-smoke]
# and are made again only when their parameters change. --scaling adds a run of this tool (and
# of the limit walker) pinned to 1, 4, 8 and all CPUs. --rev times this tool as built from that
# commit (exported and built under build/bench/), instead of build/linux/trovik. Results go to
# build/bench/ (hyperfine JSON, table).
# Peers: GNU find, `fdfind -u`, Debian's bfs (2.x, one thread) and bfs 4 (threads, io_uring),
# taken from BFS=PATH or ../shared/anchors/bfs4/bfs beside the project; bfs 4 runs with its own
# thread default unless BFS_JOBS=N. Where it is missing or cannot start (it needs libonig5), it
# is left out with a note.
# --slow MS: a slow drive instead of a warm cache. The tree (default 20,000 files in 2,000
# directories, depth 13, in build/bench/tree-slow; --smoke: 2,000 in 200, depth 8) is mounted
# through bench/slow_fs.c, which sleeps MS milliseconds (a fraction is fine) before answering
# each lookup, getattr, opendir and readdir and caches nothing; the table adds the peak number
# of requests in flight. find and bfs (one thread) are timed once, the rest --runs times
# (default 3). Needs /dev/fuse; without it the mode says so and exits 0.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/bench"

files=${BENCH_FILES:-}
dirs=${BENCH_DIRS:-}
depth=${BENCH_DEPTH:-}
seed=${BENCH_SEED:-1}
shape=${BENCH_SHAPE:-tree}
tree=${BENCH_TREE:-}
runs=${BENCH_RUNS:-}
warmup=${BENCH_WARMUP:-1}
unset pattern glob  # the shape's own unless given, and '' is a pattern
scaling=0
smoke=0
slow=""
rev=""

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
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
# Shape defaults: files, directories, depth, and the same in --smoke.
default() { # VAR NORMAL SMOKE
  if [ -z "${!1}" ]; then
    if [ $smoke = 1 ]; then printf -v "$1" %s "$3"; else printf -v "$1" %s "$2"; fi
  fi
}
if [ -n "$slow" ]; then
  if [ ! -c /dev/fuse ]; then
    echo "run.sh --slow: skipped, /dev/fuse is not available here"
    exit 0
  fi
  shape=tree
  default files 20000 2000; default dirs 2000 200; default depth 13 8
  suffix=slow
else
  case "$shape" in
    tree) default files 1000000 20000; default dirs 50000 1000; default depth 12 8 ;;
    flat) default files 200000 20000; dirs=0 depth=0 ;;
    chain) default files 3000 500; dirs=0 depth=0 ;;
    wide) files=0 depth=1; default dirs 100000 2000 ;;
    matches) default files 200000 5000; default dirs 10000 250; default depth 12 8 ;;
    memory) default files 1000000 20000; default dirs 50000 1000; default depth 20 20 ;;
    *) echo "run.sh: unknown shape '$shape'" >&2; usage ;;
  esac
  suffix=$shape
  [ "$shape" = tree ] && suffix=""
fi
[ $smoke = 1 ] && suffix=${suffix:+$suffix-}smoke
tree=${tree:-$out/tree${suffix:+-$suffix}}
if [ "$shape" = memory ]; then
  pattern=${pattern-} glob=${glob-'*'}
else
  pattern=${pattern-'^report-[0-9]+\.pdf$'} glob=${glob-'report-*.pdf'}
fi
[ -n "$slow" ] && runs=${runs:-3}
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
# wide, matches and memory are trees of gen_tree's: without files, all files matches, deep.
gen=("$tree" "$files" "$dirs" "$depth" "$seed")
case "$shape" in
  flat|chain) gen+=("$shape") ;;
  matches) gen+=(tree --matches "$files") ;;
  *) gen+=(tree) ;;
esac
params="shape=$shape files=$files dirs=$dirs depth=$depth seed=$seed"
if [ ! -d "$tree" ] || [ "$(cat "$tree.params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$tree" "$tree.params"
  mkdir -p "$(dirname "$tree")"
  echo "generating tree: $params -> $tree"
  start=$(date +%s%N)
  "$out/gen_tree" "${gen[@]}" >/dev/null
  # bwrap mounts /proc on a folder of the tree, which is the sandbox's root.
  mkdir -p "$tree/proc"
  echo "$params" >"$tree.params"
  echo "generated in $((($(date +%s%N) - start) / 1000000)) ms"
fi

q() { printf '%q' "$1"; }
cpus=$(nproc)

# ---- bfs 4, the multi-threaded peer: left out with a note where it cannot run ----
bfs4=${BFS:-$repo/../shared/anchors/bfs4/bfs}
bfs4_jobs=${BFS_JOBS:+-j$BFS_JOBS}
if [ ! -x "$bfs4" ]; then
  echo "NOTE: bfs 4 left out: no executable at $bfs4 (BFS=PATH names one)"
  bfs4=""
elif ! "$bfs4" -version >/dev/null 2>&1; then
  echo "NOTE: bfs 4 left out: $bfs4 does not start (it needs libonig5: apt-get install libonig5)"
  bfs4=""
else
  bfs4=$(realpath "$bfs4")
  echo "bfs 4: $bfs4 ${bfs4_jobs:-(its own thread default)}"
fi

if [ -n "$slow" ]; then
  # shellcheck source=bench/slow.sh
  . "$repo/bench/slow.sh"
  exit 0
fi
# The memory shape matches every file; the peers then must leave out directories.
files_only=(); fd_files_only=()
[ "$shape" = memory ] && files_only=(-type f) fd_files_only=(-t f)
cmd_trovik="bwrap --bind $(q "$tree") / --proc /proc /proc/self/fd/5 $(q "$pattern") 5<$(q "$bin")"
cmd_limit="$(q "$out/limit_walker") -j $cpus $(q "$tree")"
cmd_limit1="$(q "$out/limit_walker") -j 1 $(q "$tree")"
cmd_limit2="$(q "$out/limit_walker") -j $cpus -2 $(q "$tree")"
cmd_find="find $(q "$tree") ${files_only[*]} -name $(q "$glob")"
# -s: fd is case-insensitive for an all-lowercase pattern, and would then also find Report-1.pdf.
cmd_fd="fdfind -u -s ${fd_files_only[*]} --regex $(q "$pattern") $(q "$tree")"
cmd_bfs="bfs $(q "$tree") ${files_only[*]} -name $(q "$glob")"
names=(trovik "limit-j$cpus" limit-j1 "limit-j$cpus-2x" find fdfind bfs)
cmds=("$cmd_trovik" "$cmd_limit" "$cmd_limit1" "$cmd_limit2" "$cmd_find" "$cmd_fd" "$cmd_bfs")
peers=(4 5 6)  # indices of the commands that print one line per match
if [ -n "$bfs4" ]; then
  names+=(bfs4)
  cmds+=("$(q "$bfs4") $bfs4_jobs $(q "$tree") ${files_only[*]} -name $(q "$glob")")
  peers+=(7)
fi
# Where each command's output goes when timed: a file in the matches shape, as a user who
# saves a long answer has it.
sinks=()
for name in "${names[@]}"; do
  if [ "$shape" = matches ]; then
    mkdir -p "$out/matches-out"
    sinks+=("$out/matches-out/$name.txt")
  else
    sinks+=(/dev/null)
  fi
done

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
for i in "${peers[@]}"; do
  n=$(sh -c "${cmds[$i]}" | wc -l)
  [ "$n" = "$found" ] || echo "WARNING: ${names[$i]} found $n matches, trovik found $found"
done
echo "tree: $tree ($params), $entries entries; trovik: $processed files processed, $found found"

if [ "$shape" = memory ]; then
  # ---- memory: peak threads and memory of each command, rounds interleaved ----
  # trovik-walk: the same walk with a pattern that matches nothing, the walk's own memory.
  names=(trovik trovik-walk fdfind bfs "${names[@]:7}")
  cmds=("$cmd_trovik"
        "bwrap --bind $(q "$tree") / --proc /proc /proc/self/fd/5 'x^' 5<$(q "$bin")"
        "$cmd_fd" "$cmd_bfs" "${cmds[@]:7}")
  samples="$out/memory.txt"
  : >"$samples"
  for ((r = 0; r < runs; r++)); do
    for i in "${!cmds[@]}"; do
      echo "${names[$i]} $(python3 "$repo/bench/peak_memory.py" sh -c "${cmds[$i]}")" >>"$samples"
    done
  done
  table="$out/memory-table.md"
  python3 - "$samples" "$found" >"$table" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()  # name threads N VmPeak N MiB VmHWM N MiB status N SECONDS s
    rows.setdefault(f[0], []).append((float(f[11]), int(f[2]), float(f[4]), float(f[7])))
found = int(sys.argv[2])
med = {name: [statistics.median(col) for col in zip(*runs)] for name, runs in rows.items()}
print("| command | runs | median s | peak threads | VmPeak MiB | VmHWM MiB (min-max) | time / trovik"
      " | VmHWM / trovik |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for name, runs in rows.items():
    s, threads, peak, hwm = med[name]
    lo, hi = min(r[3] for r in runs), max(r[3] for r in runs)
    print(f"| {name} | {len(runs)} | {s:.3f} | {threads:.0f} | {peak:.1f} | {hwm:.1f} ({lo:.1f}-{hi:.1f})"
          f" | {s / med['trovik'][0]:.2f} | {hwm / med['trovik'][3]:.2f} |")
extra = (med["trovik"][3] - med["trovik-walk"][3]) * 1048576
print()
print(f"trovik: {found} matches, {extra / max(found, 1):.1f} bytes per match above its own walk"
      " (median VmHWM with every file a match, less the median with none)")
EOF
  echo
  cat "$table"
  exit 0
fi

# ---- timing: one hyperfine run over every command ----
json="$out/hyperfine.json"
hyper=(hyperfine --style basic --warmup "$warmup" --runs "$runs" --output null --export-json "$json")
for i in "${!cmds[@]}"; do hyper+=(-n "${names[$i]}" "${cmds[$i]} >$(q "${sinks[$i]}")"); done
"${hyper[@]}"

# ---- peak memory: one extra run of each under /usr/bin/time -v ----
rss_file="$out/rss.txt"
: >"$rss_file"
for i in "${!cmds[@]}"; do
  /usr/bin/time -v -o "$out/time.txt" sh -c "${cmds[$i]} >$(q "${sinks[$i]}")"
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out/time.txt")
  echo "${names[$i]} $kb" >>"$rss_file"
done
if [ "$shape" = matches ]; then
  for i in "${peers[@]}"; do
    n=$(wc -l <"${sinks[$i]}")
    [ "$n" = "$found" ] || echo "WARNING: ${names[$i]} wrote $n lines to its file, $found expected"
  done
fi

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
print()
for r in results:
    if r["command"] in ("fdfind", "bfs", "bfs4"):
        print(f"trovik / {r['command']}: {base['median'] / r['median']:.2f} (medians)")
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
