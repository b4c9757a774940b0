# The --slow mode of bench/run.sh, sourced by it once the tools, this tool's binary and the tree
# are ready: mounts the tree through slow_fs, checks that every command finds the same matches,
# times them and prints a table with the peak number of requests in flight. Uses run.sh's
# variables (out, tree, params, bin, pattern, glob, runs, cpus, slow, bfs4, bfs4_jobs) and its q().

delay_us=$(python3 -c "import sys; print(round(float(sys.argv[1]) * 1000))" "$slow")
mnt="$out/slow-mnt"
stats="$out/slow-peak.txt"
fs_pid=""
# Any program that walks the machine while the bench ends (a search of every drive, say) keeps
# the drive busy, and fusermount3 -u refuses it for as long as that lasts; the daemon would then
# never end. So: retry for a while, then detach the mount lazily (the kernel drops it when its
# last user lets go) and end the daemon, whose end fails what that user still asks of it.
unmount_tries=20  # half a second apart
# Read from the mount table: a stat of the mount point could wait on the drive itself.
mounted() {
  local escaped=${mnt//\\/\\134}
  escaped=${escaped// /\\040}
  awk -v m="$escaped" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo
}
unmount() {
  local i
  for ((i = 0; i < unmount_tries; i++)); do
    mounted || break
    fusermount3 -u "$mnt" 2>/dev/null && break
    sleep 0.5
  done
  if mounted; then
    echo "slow drive: $mnt still busy after $((unmount_tries / 2)) s of tries; unmounted lazily (fusermount3 -uz), ending the daemon"
    fusermount3 -uz "$mnt" 2>/dev/null || true
    if [ -n "$fs_pid" ]; then kill "$fs_pid" 2>/dev/null || true; fi
  fi
  if [ -z "$fs_pid" ]; then return 0; fi
  for ((i = 0; i < 20; i++)); do
    kill -0 "$fs_pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$fs_pid" 2>/dev/null; then
    echo "slow drive: slow_fs ($fs_pid) had not ended 5 s later; killed"
    kill -KILL "$fs_pid" 2>/dev/null || true
  fi
  wait "$fs_pid" 2>/dev/null || true
  fs_pid=""
}
mkdir -p "$mnt"
unmount  # one left behind by an earlier run
"$out/slow_fs" --delay-us "$delay_us" --stats "$stats" "$tree" "$mnt" &
fs_pid=$!
trap unmount EXIT
for _ in $(seq 100); do
  mounted && break
  sleep 0.05
done
if ! mounted; then
  echo "run.sh --slow: skipped, slow_fs could not mount $mnt (no permission to mount FUSE here?)"
  exit 0
fi
echo "slow drive: $mnt, $delay_us us before each lookup, getattr, opendir and readdir"

limit=$(q "$out/limit_walker")
names=(trovik "limit-j$cpus" limit-j512 "limit-j$cpus-2x" limit-j512-2x find fdfind bfs)
cmds=("bwrap --bind $(q "$mnt") / --proc /proc /proc/self/fd/5 $(q "$pattern") 5<$(q "$bin")"
      "$limit -j $cpus $(q "$mnt")" "$limit -j 512 $(q "$mnt")"
      "$limit -j $cpus -2 $(q "$mnt")" "$limit -j 512 -2 $(q "$mnt")"
      "find $(q "$mnt") -name $(q "$glob")"
      "fdfind -u -s --regex $(q "$pattern") $(q "$mnt")"
      "bfs $(q "$mnt") -name $(q "$glob")")
if [ -n "$bfs4" ]; then
  names+=(bfs4)
  cmds+=("$(q "$bfs4") $bfs4_jobs $(q "$mnt") -name $(q "$glob")")
fi
once=(find bfs)  # one thread each: a single timed pass, taken from the checking pass

# ---- one pass of each: matches, peak requests in flight, peak RSS, elapsed ----
pass="$out/slow-pass.txt"
: >"$pass"
for i in "${!cmds[@]}"; do
  kill -USR1 "$fs_pid"
  sleep 0.05
  /usr/bin/time -f '%e %M' -o "$out/time.txt" sh -c "${cmds[$i]}" >"$out/slow-${names[$i]}.out"
  read -r elapsed kb <"$out/time.txt"
  peak=$(sed -n 's/^peak //p' "$stats")
  case "${names[$i]}" in
    trovik) found=$(grep -c "\[INFO\] Found file '" "$out/slow-trovik.out" || true)
            errors=$(sed -n "s/.*\[ERROR\] Encountered '\([0-9]*\)' errors!.*/\1/p" "$out/slow-trovik.out")
            [ "${errors:-x}" = 0 ] || echo "WARNING: trovik reported '${errors:-?}' errors" ;;
    limit-*) entries=$(cat "$out/slow-${names[$i]}.out") ;;
    *) n=$(wc -l <"$out/slow-${names[$i]}.out")
       [ "$n" = "$found" ] || echo "WARNING: ${names[$i]} found $n matches, trovik found $found" ;;
  esac
  echo "${names[$i]} $elapsed $kb $peak" >>"$pass"
done
echo "tree: $tree ($params), $entries entries, $found matches"
# The tool's peak threads on the drive beside the requests it kept in flight (three passes).
for pass_number in 1 2 3; do
  kill -USR1 "$fs_pid"
  sleep 0.05
  sampled=$(python3 "$repo/bench/peak_memory.py" sh -c "${cmds[0]} >/dev/null")
  echo "trovik pass $pass_number: $sampled, peak requests in flight $(sed -n 's/^peak //p' "$stats")"
done

# ---- timing: hyperfine over the commands that run in parallel ----
json="$out/slow-hyperfine.json"
hyper=(hyperfine --style basic --warmup 0 --runs "$runs" --output null --export-json "$json")
for i in "${!cmds[@]}"; do
  [[ " ${once[*]} " == *" ${names[$i]} "* ]] && continue
  hyper+=(-n "${names[$i]}" "${cmds[$i]} >/dev/null")
done
"${hyper[@]}"

table="$out/slow-table.md"
python3 - "$json" "$pass" "$slow" >"$table" <<'PY'
import json, sys
timed = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rows = [line.split() for line in open(sys.argv[2]) if line.strip()]
median = {name: (timed[name]["median"] if name in timed else float(elapsed)) for name, elapsed, _, _ in rows}
base, limit = median["trovik"], median["limit-j512-2x"]
print(f"| command ({sys.argv[3]} ms a request) | median s | runs | peak requests in flight"
      " | peak RSS MiB | time / trovik | time / limit-j512-2x |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, elapsed, kb, peak in rows:
    runs = len(timed[name]["times"]) if name in timed else 1
    m = median[name]
    print(f"| {name} | {m:.3f} | {runs} | {peak} | {int(kb) / 1024:.1f} | {m / base:.2f} | {m / limit:.2f} |")
PY
echo
cat "$table"
echo "(find and bfs run one thread and are timed once; the others are medians of $runs runs;"
echo " limit-*-2x opens and reads every directory twice, as this tool's two listings do)"
