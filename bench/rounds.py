#!/usr/bin/env python3
"""Times commands in interleaved rounds and prints the ratio of the first to each other, round by
round, so that load that comes and goes on a shared machine shows as a spread, not as a bias.

    bench/rounds.py [--rounds N] [--runs N] [--timeout S] NAME=COMMAND...

Each round runs every command --runs times in a row (default 3) and keeps the median; the order
of the commands rotates from round to round. Commands run through sh with output to /dev/null
unless they redirect it themselves; a run that outlasts --timeout (default 600 s) stops the
script, so a hung drive cannot hang it. A run's time is taken by a blocking wait on its end
(bench/timing.py), not rounded up to a polling step. Prints, for each command, the median of its
round medians, and the ratio first / command: median and range over the rounds (below 1: the
first is faster).
"""
import argparse
import statistics
import sys

import timing


def timed(command, timeout):
    return timing.run(["sh", "-c", command], timeout=timeout).seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    named = [c.split("=", 1) for c in args.commands]
    if any(len(c) != 2 or not c[1].strip() for c in named) or len(named) < 2:
        sys.exit("rounds.py: give at least two NAME=COMMAND arguments")
    for _, command in named:  # warm-up, and a command that fails stops here
        timed(command, args.timeout)
    medians = {name: [] for name, _ in named}
    for r in range(args.rounds):
        order = named[r % len(named):] + named[:r % len(named)]
        for name, command in order:
            medians[name].append(statistics.median(timed(command, args.timeout) for _ in range(args.runs)))
    first = named[0][0]
    print("| command | median s | min s | max s | %s / command: median | range |" % first)
    print("|---|---:|---:|---:|---:|---:|")
    for name, _ in named:
        ratios = [a / b for a, b in zip(medians[first], medians[name])]
        print("| %s | %.3f | %.3f | %.3f | %.2f | %.2f-%.2f |" % (
            name, statistics.median(medians[name]), min(medians[name]), max(medians[name]),
            statistics.median(ratios), min(ratios), max(ratios)))
    print("(%d rounds of %d runs each; a ratio is taken within one round)" % (args.rounds, args.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
