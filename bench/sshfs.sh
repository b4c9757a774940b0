#!/usr/bin/env bash
# Times builds of this tool and its peers on a network drive: the tree mounted through sshfs
# from an ssh server of this script's own on 127.0.0.1, over a link with latency
# (bench/delay_relay.py as ssh's ProxyCommand) and with sshfs's directory cache off, in
# interleaved rounds (bench/rounds.py). Prints the link's measured round trip first.
#
#   bench/sshfs.sh [--install] [--delay MS] [--rounds N] [--runs N] [--tree DIR] [BINARY...]
#
# --install: installs what is missing of openssh-server, sshfs, fuse3, bubblewrap and fd-find
# with apt-get first (root only); without it a missing tool skips the bench.
# --delay MS: added to each answer on its way back (default 1, a round trip of about 2 ms).
# The tree: default build/bench/tree-slow, the tree of bench/run.sh --slow (20,000 files in
# 2,000 directories, depth 13), made here when missing. BINARY: Linux builds of this tool
# (default build/linux/trovik); the first is the base of the ratios. Peers: `fdfind -u` and
# bfs 4 (BFS=PATH or ../shared/anchors/bfs4/bfs, left out where it cannot start). Needs root,
# sshd, sshfs and /dev/fuse; without them it says so and exits 0. The server, the mount and the
# keys end with the script. This tool runs with --network: sshfs is a network drive.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/bench"
delay=1 rounds=5 runs=1 tree="$out/tree-slow" install=0
bins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=1 ;;
    --delay) delay=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --runs) runs=$2; shift ;;
    --tree) tree=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    -*) echo "sshfs.sh: unknown argument '$1'" >&2; exit 2 ;;
    *) bins+=("$(realpath "$1")") ;;
  esac
  shift
done
[ ${#bins[@]} -gt 0 ] || bins=("$repo/build/linux/trovik")
if [ "$install" = 1 ]; then
  need=()
  [ -x /usr/sbin/sshd ] || need+=(openssh-server)
  command -v sshfs >/dev/null || need+=(sshfs)
  command -v fusermount3 >/dev/null || need+=(fuse3)
  command -v bwrap >/dev/null || need+=(bubblewrap)
  command -v fdfind >/dev/null || need+=(fd-find)
  if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] || { echo "sshfs.sh: --install needs root"; exit 1; }
    apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  fi
fi
for tool in sshd sshfs ssh-keygen fusermount3 bwrap fdfind; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "sshfs.sh: skipped, $tool is missing (Debian: openssh-server sshfs fuse3 bubblewrap fd-find)"
    exit 0
  }
done
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then
  echo "sshfs.sh: skipped, needs root (its own sshd) and /dev/fuse"
  exit 0
fi

if [ ! -d "$tree" ]; then
  [ -f "$repo/build/linux-bench/build.ninja" ] || (cd "$repo" && cmake --preset linux-bench >/dev/null)
  cmake --build "$repo/build/linux-bench" --target gen_tree >/dev/null
  "$repo/build/linux-bench/bench/gen_tree" "$tree" 20000 2000 13 1 tree >/dev/null
  mkdir -p "$tree/proc"  # bwrap mounts /proc there
  echo "shape=tree files=20000 dirs=2000 depth=13 seed=1" >"$tree.params"
fi
tree=$(realpath "$tree")

work=$(mktemp -d /tmp/trovik-sshfs.XXXXXX)
mnt="$work/mnt"
sshd_pid=""
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" || fusermount3 -uz "$mnt" || true; fi
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
cat >"$work/ssh_config" <<EOF
Host bench
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $work/id
  StrictHostKeyChecking no
  UserKnownHostsFile $work/known_hosts
  LogLevel ERROR
  ProxyCommand python3 $repo/bench/delay_relay.py 127.0.0.1 $port 0 $delay
EOF
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
  ssh -F "$work/ssh_config" -o ConnectTimeout=5 bench true 2>/dev/null && break
  sleep 0.1
done

python3 - "$work/ssh_config" <<'EOF'
import statistics, subprocess, sys, time
p = subprocess.Popen(["ssh", "-F", sys.argv[1], "bench", "cat"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, bufsize=0)
times = []
for _ in range(220):
    start = time.perf_counter()
    p.stdin.write(b"x\n")
    p.stdout.read(2)
    times.append(time.perf_counter() - start)
p.stdin.close()
p.wait()
times = sorted(times[20:])
print("link: round trip median %.2f ms (10%% %.2f, 90%% %.2f), 200 one-byte echoes over ssh"
      % (statistics.median(times) * 1e3, times[20] * 1e3, times[180] * 1e3))
EOF

sshfs -F "$work/ssh_config" -o dir_cache=no "bench:$tree" "$mnt"
echo "sshfs: bench:$tree on $mnt, dir_cache=no"

q() { printf '%q' "$1"; }
pattern='^report-[0-9]+\.pdf$' glob='report-*.pdf'
names=() cmds=()
for i in "${!bins[@]}"; do
  cp "${bins[$i]}" "$work/trovik$i"
  names+=("trovik$i") cmds+=("bwrap --bind $(q "$mnt") / --proc /proc /proc/self/fd/5 $(q "$pattern") --network 5<$(q "$work/trovik$i")")
  echo "trovik$i: ${bins[$i]}"
done
names+=(fdfind) cmds+=("fdfind -u -s --regex $(q "$pattern") $(q "$mnt")")
bfs4=${BFS:-$repo/../shared/anchors/bfs4/bfs}
if [ -x "$bfs4" ] && "$bfs4" -version >/dev/null 2>&1; then
  names+=(bfs4) cmds+=("$(q "$bfs4") $(q "$mnt") -name $(q "$glob")")
else
  echo "NOTE: bfs 4 left out: $bfs4 is missing or does not start (it needs libonig5)"
fi

# One pass of each: the same matches everywhere.
found=$(timeout 600 sh -c "${cmds[0]}" | grep -c "\[INFO\] Found file '" || true)
for i in "${!cmds[@]}"; do
  [ "$i" = 0 ] && continue
  case "${names[$i]}" in
    trovik*) n=$(timeout 600 sh -c "${cmds[$i]}" | grep -c "\[INFO\] Found file '" || true) ;;
    *) n=$(timeout 600 sh -c "${cmds[$i]}" | wc -l) ;;
  esac
  [ "$n" = "$found" ] || echo "WARNING: ${names[$i]} found $n matches, ${names[0]} found $found"
done
echo "$found matches"
args=()
for i in "${!cmds[@]}"; do args+=("${names[$i]}=${cmds[$i]}"); done
python3 "$repo/bench/rounds.py" --rounds "$rounds" --runs "$runs" "${args[@]}"
