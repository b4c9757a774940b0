#!/usr/bin/env python3
"""Times two builds of the tool against each other in alternating pairs, on a noisy machine.

    bench/paired.py TREE PATTERN BINARY-A BINARY-B [PAIRS]

Each run starts the binary as bench/run.sh does (the tree as the only drive, in a bubblewrap
mount namespace), timed by a blocking wait on its end (bench/timing.py); a run that outlasts
600 s stops the script. Pairs alternate which binary goes first, after three warm-up runs of each.
Prints each binary's median and minimum and the median of the per-pair ratios B/A, which load
that comes and goes affects far less than two separate medians.
"""
import os
import statistics
import sys

import timing


def run(tree, pattern, binary):
    with open(binary, "rb") as exe:
        argv = ["bwrap", "--bind", tree, "/", "--proc", "/proc", "/proc/self/fd/5", pattern]
        return timing.run(argv, timeout=600, close_fds=False,
                          preexec_fn=lambda: os.dup2(exe.fileno(), 5)).seconds


def main(argv):
    if len(argv) not in (5, 6):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    tree, pattern, a, b = os.path.abspath(argv[1]), argv[2], argv[3], argv[4]
    pairs = int(argv[5]) if len(argv) == 6 else 100
    for binary in (a, b):
        for _ in range(3):
            run(tree, pattern, binary)
    times = {a: [], b: []}
    for i in range(pairs):
        for binary in ((a, b) if i % 2 == 0 else (b, a)):
            times[binary].append(run(tree, pattern, binary))
    for name, binary in (("A", a), ("B", b)):
        print("%s %s: median %.1f ms, min %.1f ms" % (
            name, binary, statistics.median(times[binary]) * 1000, min(times[binary]) * 1000))
    ratios = [y / x for x, y in zip(times[a], times[b])]
    print("median of the pair ratios B/A: %.3f (%d pairs)" % (statistics.median(ratios), pairs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
