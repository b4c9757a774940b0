#!/usr/bin/env bash
# Times two builds of this tool, the limit walker and the peers on the local shapes of issue 26,
# each shape in rotating runs (bench/vs.py): chains of 3,000, 20,000 and 30,000 folders with one
# file at the bottom (against the limit with one thread and bfs 2.6), a flat folder of 200,000
# files, /usr, the 1,000,000-file tree on every CPU and on one, and every file of the 1,000,000
# a match, written to a file.
#
#   bench/shapes.sh BEFORE-BINARY AFTER-BINARY [--runs N] [--only NAME]
#
# Trees go to build/bench/ (made once: gen_tree, the linux-bench preset's). NAME is one of
# chain3000 chain20000 chain30000 flat usr tree tree1cpu matches. The peers get -H, so a tree in
# build/bench may be a link to one made elsewhere.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/bench"
[ $# -ge 2 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
before=$(realpath "$1") after=$(realpath "$2"); shift 2
runs=15 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "shapes.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

mkdir -p "$out"
[ -f "$repo/build/linux-bench/build.ninja" ] || (cd "$repo" && cmake --preset linux-bench >/dev/null)
cmake --build "$repo/build/linux-bench" --target gen_tree limit_walker >/dev/null
cp "$repo/build/linux-bench/bench/gen_tree" "$repo/build/linux-bench/bench/limit_walker" "$out/"
cp "$before" "$out/trovik.before.timed"
cp "$after" "$out/trovik.after.timed"
cd "$out"
bfs4=${BFS:-$repo/../shared/anchors/bfs4/bfs}

chain() {  # one folder a level, one file at the bottom; deeper than a path, so made relative
  python3 - "$1" "$2" <<'EOF'
import os, sys
top, depth = sys.argv[1], int(sys.argv[2])
os.makedirs(top + "/proc")
fd = os.open(top, os.O_RDONLY)
for _ in range(depth):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = child
os.close(os.open("bottom.txt", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
os.close(fd)
EOF
}
for n in 3000 20000 30000; do [ -d "chain1-$n" ] || chain "chain1-$n" "$n"; done
[ -d tree ] || { ./gen_tree tree 1000000 50000 12 1 tree >/dev/null && mkdir -p tree/proc; }
[ -d tree-memory ] || { ./gen_tree tree-memory 1000000 50000 20 1 tree >/dev/null && mkdir -p tree-memory/proc; }
[ -d flat ] || { ./gen_tree flat 200000 0 0 1 flat >/dev/null && mkdir -p flat/proc; }
mkdir -p shapes-out

box() {  # TREE PATTERN BINARY: the tool with TREE as its only drive
  printf "bwrap --bind %q / --proc /proc /proc/self/fd/5 %q 5<%q" "$1" "$2" "$3"
}
shape() {
  [ -z "$only" ] || [ "$only" = "$1" ] || return 0
  echo
  echo "### $1"
  shift
  python3 "$repo/bench/vs.py" --runs "$runs" "$@"
}
for n in 3000 20000 30000; do
  t="chain1-$n"
  shape "chain$n" "after=$(box "$t" '^bottom\.txt$' trovik.after.timed)" \
    "before=$(box "$t" '^bottom\.txt$' trovik.before.timed)" "limit1=./limit_walker -j 1 $t" \
    "bfs2.6=bfs -H $t -name bottom.txt" "bfs4=$bfs4 -H $t -name bottom.txt"
done
shape flat "after=$(box flat 'x^' trovik.after.timed)" "before=$(box flat 'x^' trovik.before.timed)" \
  "limit=./limit_walker flat" "bfs4=$bfs4 -H flat -name 'x^'"
shape usr "after=bwrap --ro-bind /usr /usr --proc /proc /proc/self/fd/5 'x^' 5<trovik.after.timed" \
  "before=bwrap --ro-bind /usr /usr --proc /proc /proc/self/fd/5 'x^' 5<trovik.before.timed" \
  "limit=./limit_walker /usr" "bfs4=$bfs4 /usr -name 'x^'"
shape tree "after=$(box tree 'x^' trovik.after.timed)" "before=$(box tree 'x^' trovik.before.timed)" \
  "limit=./limit_walker tree" "bfs4=$bfs4 -H tree -name 'x^'"
shape tree1cpu "after=taskset -c 1 $(box tree 'x^' trovik.after.timed)" \
  "before=taskset -c 1 $(box tree 'x^' trovik.before.timed)" "limit1=taskset -c 1 ./limit_walker tree"
shape matches "after=$(box tree-memory '' trovik.after.timed) >shapes-out/after.txt" \
  "before=$(box tree-memory '' trovik.before.timed) >shapes-out/before.txt" \
  "bfs4=$bfs4 -H tree-memory -type f >shapes-out/bfs4.txt" "limit=./limit_walker tree-memory"
