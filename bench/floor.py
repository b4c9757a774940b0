#!/usr/bin/env python3
"""The walk at the descriptor floor: the e2e tree of 20,007 files, run by each binary given in
turn (rotating) with N descriptors to spare beyond those it starts with (the e2e launcher's
nofile, as DescriptorFloorTest does), sampling peak threads and wall time (bench/peak_memory.py).

    bench/floor.py [--spare "2 3 8 0"] [--rounds N] BIN...   (0: no limit)

Prints one line a run, then per spare and binary the median and range of threads and seconds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "bench"))

import linux_harness  # noqa: E402
import peak_memory  # noqa: E402
from linux_resources_test import make_tree  # noqa: E402


def sample(line, env):
    """Runs line, sampling its processes' threads every 2 ms: (peak threads, seconds, stdout)."""
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        process = subprocess.Popen(line, stdout=out, stderr=subprocess.DEVNULL, env=env)
        threads = 0
        while process.poll() is None:
            for pid in [process.pid] + peak_memory.descendants(process.pid):
                try:
                    values = peak_memory.status(pid)
                except OSError:
                    continue
                if values["Name"][0] != "bwrap":
                    threads = max(threads, int(values["Threads"][0]))
            time.sleep(0.002)
        seconds = time.perf_counter() - start
        out.seek(0)
        return threads, seconds, out.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spare", default="2 3 8 0")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("bins", nargs="+")
    args = parser.parse_args()
    fixture = tempfile.mkdtemp(prefix="trovik-floor-")
    try:
        os.chmod(fixture, 0o755)
        os.mkdir(os.path.join(fixture, "proc"))
        files, _ = make_tree(fixture, 1539)
        held = None
        figures = {}
        for r in range(args.rounds):
            for spare in [int(s) for s in args.spare.split()]:
                for i in range(len(args.bins)):
                    binary = args.bins[(i + r) % len(args.bins)]
                    linux_harness.BINARY = binary
                    if held is None:
                        held = linux_harness.run(fixture, "^$", confine=dict(inherit=0)).confined[
                            "held"]
                    confine = dict(nofile=held + spare) if spare else dict(inherit=0)
                    line = linux_harness.command(fixture, r"\.hit$", confine=confine)
                    threads, seconds, output = sample(line, linux_harness.environment())
                    summary = linux_harness.Run(
                        subprocess.CompletedProcess(line, 0, output, b"")).summary()
                    print("spare %d  %s  threads %d  %.2f s  summary %s" %
                          (spare, binary, threads, seconds, summary), flush=True)
                    if summary != (files, 0):
                        print("  wrong answer: expected (%d, 0)" % files, flush=True)
                    figures.setdefault((spare, binary), []).append((threads, seconds))
        for (spare, binary), runs in sorted(figures.items()):
            t = [x[0] for x in runs]
            s = [x[1] for x in runs]
            print("spare %d  %s  threads median %d (%d-%d)  seconds median %.2f (%.2f-%.2f)" %
                  (spare, binary, statistics.median(t), min(t), max(t), statistics.median(s),
                   min(s), max(s)))
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", fixture], stderr=subprocess.DEVNULL)
        shutil.rmtree(fixture, ignore_errors=True)


if __name__ == "__main__":
    main()
