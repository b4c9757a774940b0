#!/usr/bin/env python3
"""Times Windows builds of this tool under Wine against the minimal Win32 walker
(../shared/anchors/win32-walker, `n` mode, 4 threads) on one tree, in rotating runs, and reports
each one's peak thread count and resident size (bench/peak_memory.py's sampling) and the ratio
of each exe's median to the walker's.

    bench/wine_walker.py [--files N] [--runs N] [--strace] EXE...

The tree (gen_tree, N files in N / 20 directories, depth 12, default 100,000 files) is drive D:
of a Wine prefix of its own (tests/e2e/wine_prefix.py). The walker is built from the anchor's
source into build/bench/wwalk.exe. With --strace, one more run of each under `strace -f -c` of
the Wine client process (the prefix's server runs apart) prints its system calls by count.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import wine_chain

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(repo, "tests", "e2e"))


def peak(command, env):
    out = subprocess.run([sys.executable, os.path.join(repo, "bench", "peak_memory.py")] + command,
                         env=env, capture_output=True, text=True)
    return out.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args()
    out = os.path.join(repo, "build", "bench")
    os.makedirs(out, exist_ok=True)
    walker = os.path.join(out, "wwalk.exe")
    source = os.path.join(repo, "..", "shared", "anchors", "win32-walker", "wwalk.c")
    if not os.path.exists(walker) or os.path.getmtime(walker) < os.path.getmtime(source):
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-municode", "-static", "-o", walker,
                        source], check=True)
    os.environ.setdefault("TROVIK_WINE_TEMPLATE", os.path.join(out, "wine-template"))
    import wine_prefix

    gen = wine_chain.built_gen_tree(repo)
    work = tempfile.mkdtemp(prefix="trovik-wine-walker-")
    try:
        tree = os.path.join(work, "tree")
        subprocess.run([gen, tree, str(args.files),
                        str(max(1, args.files // 20)), "12", "1", "tree"], check=True,
                       stdout=subprocess.DEVNULL)
        prefix = wine_prefix.WinePrefix({"d": tree})
        try:
            commands = [("walker", ["wine", walker, "n", "4", "D:\\"])]
            for i, exe in enumerate(args.exes):
                commands.append(("exe%d" % (i + 1), ["wine", os.path.abspath(exe),
                                                     r"^report-[0-9]+\.pdf$"]))
            for name, command in commands:  # warm-up, and what each saw
                done = subprocess.run(command, env=prefix.env, capture_output=True)
                tail = done.stdout.decode("cp1252", "replace").strip().splitlines()[-3:]
                print("%s: %s" % (name, " / ".join(tail)))
            times = {name: [] for name, _ in commands}
            for run in range(args.runs):
                shift = run % len(commands)
                for name, command in commands[shift:] + commands[:shift]:
                    start = time.perf_counter()
                    subprocess.run(command, env=prefix.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, check=True)
                    times[name].append(time.perf_counter() - start)
            base = statistics.median(times["walker"])
            print("| command | median s | min s | ÷ walker (median) | peak |")
            print("|---|---:|---:|---:|---|")
            for name, command in commands:
                print("| %s %s | %.2f | %.2f | %.2f | %s |" % (
                    name, command[1], statistics.median(times[name]), min(times[name]),
                    statistics.median(times[name]) / base, peak(command, prefix.env)))
            if args.strace:
                for name, command in commands:
                    report = os.path.join(work, name + ".strace")
                    subprocess.run(["strace", "-f", "-c", "-o", report] + command, env=prefix.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    print("%s, strace -f -c:" % name)
                    with open(report) as f:
                        lines = [l for l in f if not l.lstrip()[:1].isdigit() or "%" in l or
                                 l.split()[0].replace(".", "").isdigit()]
                    print("".join([l for l in lines if "???" not in l][:24]))
        finally:
            prefix.close()
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
