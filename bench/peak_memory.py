#!/usr/bin/env python3
"""Runs a command and reports the peak thread count, virtual size and resident size of the
processes it starts (bwrap itself left out), sampled from /proc every 2 ms.

    bench/peak_memory.py COMMAND...   ->  "threads N  VmPeak N MiB  VmHWM N MiB  status N  N s"

VmPeak and VmHWM are the kernel's own high-water marks, so a sample late in the run holds the
peak; the thread count is the largest one seen in a sample. The last figure is the command's
wall time from its start to the sample that saw it end (2 ms granularity).
"""
import os
import subprocess
import sys
import time


def descendants(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(pid))
        except OSError:
            pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.split()
    return values


def main():
    start = time.perf_counter()
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    threads = peak_kb = hwm_kb = 0
    while process.poll() is None:
        for pid in [process.pid] + descendants(process.pid):
            try:
                values = status(pid)
            except OSError:
                continue
            if values["Name"][0] == "bwrap":
                continue
            threads = max(threads, int(values["Threads"][0]))
            peak_kb = max(peak_kb, int(values.get("VmPeak", ["0"])[0]))
            hwm_kb = max(hwm_kb, int(values.get("VmHWM", ["0"])[0]))
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    print("threads %d  VmPeak %.1f MiB  VmHWM %.1f MiB  status %d  %.3f s"
          % (threads, peak_kb / 1024, hwm_kb / 1024, process.returncode, elapsed))


if __name__ == "__main__":
    main()
