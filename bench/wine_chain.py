#!/usr/bin/env python3
"""Times Windows builds of this tool under Wine on a chain of nested directories (one file in
each), or on a tree, warm cache, in one hyperfine run, and prints medians and ratios to the first
exe.

    bench/wine_chain.py [--depth N | --files N [--dirs N]] [--runs N] EXE [EXE...]

The chain (gen_tree's chain shape, one-letter names, default 1,000 deep), or with --files a
tree of N files in --dirs directories (default N / 20), depth 12, is drive D: of a Wine prefix
of its own (tests/e2e/wine_prefix.py), made from a template in build/bench/. Give an exe twice
(A B A B) to interleave its runs with the other's on a noisy machine.
Each exe first runs once untimed; its counts are printed, so a faster run that found less shows.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(repo, "tests", "e2e"))


def built_gen_tree(repo):
    """The path of gen_tree, a CMake target of the linux-bench preset, built into
    build/linux-bench if it is not there or not up to date."""
    build = os.path.join(repo, "build", "linux-bench")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "--preset", "linux-bench"], cwd=repo, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "gen_tree"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "gen_tree")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depth", type=int, default=1000)
    parser.add_argument("--files", type=int, default=0)
    parser.add_argument("--dirs", type=int, default=0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args()
    exes = [os.path.abspath(exe) for exe in args.exes]
    if not shutil.which("hyperfine"):
        sys.exit("wine_chain.py: hyperfine is missing (bench/run.sh installs it)")
    os.environ.setdefault("TROVIK_WINE_TEMPLATE", os.path.join(repo, "build", "bench",
                                                               "wine-template"))
    import wine_prefix  # reads the template's place when imported

    out = os.path.join(repo, "build", "bench")
    os.makedirs(out, exist_ok=True)
    gen = built_gen_tree(repo)
    work = tempfile.mkdtemp(prefix="trovik-wine-chain-")
    try:
        tree = os.path.join(work, "tree")
        if args.files:
            shape = [str(args.files), str(args.dirs or max(1, args.files // 20)), "12", "1", "tree"]
        else:
            shape = [str(args.depth), "0", "0", "1", "chain"]
        subprocess.run([gen, tree] + shape, check=True, stdout=subprocess.DEVNULL)
        prefix = wine_prefix.WinePrefix({"d": tree})
        try:
            for exe in exes:
                result = prefix.run(exe, r"^report-[0-9]+\.pdf$", timeout=3600)
                text = result.raw.decode("cp1252", "replace")
                counts = re.findall(r"Processed '(\d+)' files|Encountered '(\d+)' errors", text)
                print("%s: %s files, %s errors, %d found" % (
                    exe, counts[0][0] if counts else "?", counts[1][1] if len(counts) > 1 else "?",
                    text.count("Found file '")))
            json_path = os.path.join(out, "wine-chain.json")
            command = ["hyperfine", "--style", "basic", "--warmup", "0", "--runs", str(args.runs),
                       "--output", "null", "--export-json", json_path]
            for i, exe in enumerate(exes):
                command += ["-n", "exe%d" % (i + 1), "wine %s '^report-[0-9]+\\.pdf$'" % exe]
            subprocess.run(command, env=prefix.env, check=True)
            results = json.load(open(json_path))["results"]
            base = results[0]["median"]
            print("| exe | median s | min s | max s | time / exe1 |")
            print("|---|---:|---:|---:|---:|")
            for i, r in enumerate(results):
                print("| exe%d %s | %.2f | %.2f | %.2f | %.2f |" % (
                    i + 1, exes[i], r["median"], r["min"], r["max"], r["median"] / base))
        finally:
            prefix.close()
    finally:
        subprocess.run(["rm", "-rf", work])  # deeper than shutil.rmtree's recursion goes


if __name__ == "__main__":
    main()
