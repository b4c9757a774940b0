#!/usr/bin/env python3
"""Times commands run one after another in rotating order, many times, and prints for each its
mean and median wall time, its mean CPU time (user + system, children included) and the ratios
of the first command to it, taken run by run.

    bench/vs.py [--runs N] NAME=COMMAND...

Wall times on this shared machine come in steps of about 50 ms when it is loaded (a run that is
descheduled once loses a whole slice), so a median of a few runs can jump a step either way; the
mean over many runs, and the CPU time, which the steps do not touch, show what the median hides.
Commands run through sh with output to /dev/null unless they redirect it themselves.
"""
import argparse
import os
import statistics
import subprocess
import time


def timed(command):
    start = time.perf_counter()
    process = subprocess.Popen(["sh", "-c", command], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("failed (%d): %s" % (status, command))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    named = [c.split("=", 1) for c in args.commands]
    for _, command in named:  # warm-up
        timed(command)
    wall = {name: [] for name, _ in named}
    cpu = {name: [] for name, _ in named}
    for run in range(args.runs):
        shift = run % len(named)
        for name, command in named[shift:] + named[:shift]:
            w, c = timed(command)
            wall[name].append(w)
            cpu[name].append(c)
    first = named[0][0]
    print("| command | mean s | median s | CPU s | %s / command: mean | median | CPU |" % first)
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, _ in named:
        ratios = [a / b for a, b in zip(wall[first], wall[name])]
        print("| %s | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f |" % (
            name, statistics.mean(wall[name]), statistics.median(wall[name]),
            statistics.mean(cpu[name]), statistics.mean(ratios), statistics.median(ratios),
            statistics.mean(cpu[first]) / statistics.mean(cpu[name])))
    print("(%d runs of each, in rotating order)" % args.runs)


if __name__ == "__main__":
    main()
