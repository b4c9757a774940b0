#!/usr/bin/env python3
"""Times builds of the tool on a machine with thousands of mounts (as a container host has).

    bench/many_mounts.py [--counts 5000,10000,20000] [--runs 3] [--kind tmpfs|bind]
                         [--bfs PATH] BINARY...

For each count, a private mount namespace (made by this script, root needed) gets a fresh tmpfs
as its root folder, with COUNT mounts at /m/0, /m/1, ...: tmpfs mounts (--kind tmpfs, each its
own file system) or bind mounts of the folders /src/0, /src/1, ... of that root (--kind bind,
which the tool leaves to the root's walk). Each mounted tree holds one file, and each binary is a
file of the root, so every run must report COUNT + BINARIES files and 0 errors. Each binary runs
chrooted into that root (its mount table then lists only these mounts), RUNS times, the binaries
taking turns. Printed per binary: the median stamp of the last "Detected root directory" line
(the time the roots took to choose, from the logger's start) and the median wall time of the
whole run. --bfs adds that walker over the same root (/proc left out), without chroot. Also
printed: how long one read of the mount table takes (the kernel writing it out), which no tool
that reads it avoids. The namespace, and every mount in it, ends with the process that made it;
nothing is left mounted.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

import timing

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]


def mount(source, target, fs_type, flags, data=None):
    if libc.mount(source.encode(), target.encode(), fs_type and fs_type.encode(), flags,
                  data and data.encode()) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s" % (source, target, os.strerror(err)))


def make_root(root, count, kind):
    """Fills the new namespace: a tmpfs at root, COUNT mounts below it, proc."""
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    mount("none", "/", None, MS_REC | MS_PRIVATE)  # nothing made here reaches the machine
    mount("tmpfs", root, "tmpfs", 0, "size=256m,nr_inodes=0")
    os.mkdir(root + "/proc")
    mount("proc", root + "/proc", "proc", 0)
    os.mkdir(root + "/m")
    if kind == "bind":
        os.mkdir(root + "/src")
    for i in range(count):
        point = "%s/m/%d" % (root, i)
        os.mkdir(point)
        if kind == "tmpfs":
            mount("tmpfs", point, "tmpfs", 0, "size=64k")
        else:
            source = "%s/src/%d" % (root, i)
            os.mkdir(source)
            mount(source, point, None, MS_BIND)
        open(point + "/f", "w").close()


def run_tool(root, name, count, binaries):
    def enter():
        os.chroot(root)
        os.chdir("/")

    run = timing.run(["/" + name, "^no-such-name$"], timeout=600, capture=True, preexec_fn=enter)
    out, wall = run.stdout.decode(), run.seconds
    stamps = re.findall(r"^(\d+):(\d+):([\d.]+) \[INFO\] Detected root directory", out, re.M)
    h, m, s = stamps[-1]
    processed = re.search(r"\[INFO\] Processed '(\d+)' files", out).group(1)
    errors = re.search(r"\[ERROR\] Encountered '(\d+)' errors!", out).group(1)
    if int(processed) != count + binaries or errors != "0":
        raise RuntimeError("%s reported %s files, %s errors; expected %d, 0"
                           % (name, processed, errors, count + binaries))
    return int(h) * 3600 + int(m) * 60 + float(s), wall


def run_bfs(bfs, root):
    return timing.run([bfs, root, "-path", root + "/proc", "-prune", "-o", "-name", "no-such-name",
                       "-print"], timeout=600).seconds


def measure(count, args, report):
    """In a child process: makes the namespace, runs every binary, writes JSON to report."""
    root = tempfile.mkdtemp(prefix="many-mounts-")
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            start = time.perf_counter()
            make_root(root, count, args.kind)
            results = {"setup": time.perf_counter() - start, "runs": {}}
            names = ["trovik%d" % i for i in range(len(args.binaries))]
            for name, binary in zip(names, args.binaries):
                shutil.copy(binary, "%s/%s" % (root, name))
            for name in names:
                # The first run of each is a warm-up, left out of the medians.
                results["runs"][name] = [run_tool(root, name, count, len(names))]
            for r in range(args.runs):
                for name in (names if r % 2 == 0 else names[::-1]):
                    results["runs"][name].append(run_tool(root, name, count, len(names)))
            # The floor under any tool that reads the table: the kernel writing it out.
            reads = []
            for _ in range(args.runs):
                start = time.perf_counter()
                with open("/proc/self/mountinfo", "rb") as table:
                    table.read()
                reads.append(time.perf_counter() - start)
            results["read"] = reads
            if args.bfs:
                results["bfs"] = [run_bfs(args.bfs, root) for _ in range(args.runs)]
            with open(report, "w") as f:
                json.dump(results, f)
            status = 0
        except Exception as e:  # the parent reports the failure
            print("many_mounts.py: %s" % e, file=sys.stderr)
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    os.rmdir(root)  # only ever mounted on inside the child's namespace
    if status != 0:
        raise SystemExit("many_mounts.py: the run with %d mounts failed" % count)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[2].strip())
    parser.add_argument("--counts", default="5000,10000,20000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kind", choices=("tmpfs", "bind"), default="tmpfs")
    parser.add_argument("--bfs")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("many_mounts.py: needs root (it mounts)")
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    print("| %s mounts | binary | roots chosen (last Detected), median s | whole run, median s |"
          % args.kind)
    print("|---:|---|---:|---:|")
    for count in (int(c) for c in args.counts.split(",")):
        with tempfile.NamedTemporaryFile(suffix=".json") as report:
            measure(count, args, report.name)
            results = json.load(open(report.name))
        for i, binary in enumerate(args.binaries):
            runs = results["runs"]["trovik%d" % i][1:]
            chosen = statistics.median(r[0] for r in runs)
            print("| %d | %s | %.3f | %.3f |"
                  % (count, binary, chosen, statistics.median(r[1] for r in runs)))
        if "bfs" in results:
            print("| %d | %s | | %.3f |" % (count, args.bfs, statistics.median(results["bfs"])))
        print("(%d mounts made in %.1f s; reading /proc/self/mountinfo, median: %.3f s)"
              % (count, results["setup"], statistics.median(results["read"])), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
