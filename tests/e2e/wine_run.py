"""Runs one Windows program under Wine in a prefix of its own: python3 wine_run.py EXE [ARG...].

Used by CTest for the unit tests; the exit status is the program's. The prefix has drive C: and
a drive for the exe's folder, and is removed afterwards, its server stopped.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_prefix  # noqa: E402


def main(argv):
    if len(argv) < 2:
        print("usage: wine_run.py EXE [ARG...]", file=sys.stderr)
        return 2
    # gtest's death tests start the exe again, and Wine starts a program only when both its path
    # and the working folder are on a drive: the exe's folder is T: and the working folder.
    exe = os.path.abspath(argv[1])
    prefix = wine_prefix.WinePrefix(drives={"t": os.path.dirname(exe)})
    os.chdir(os.path.dirname(exe))
    try:
        result = prefix.run(exe, *argv[2:], stdout=None, timeout=600)
    finally:
        prefix.close()
    sys.stderr.write(result.stderr)
    if result.status != 0:
        # A crash under Wine can lose all the program's buffered output: the status says which.
        sys.stderr.write("wine_run: %s ended with status %d (0x%08X)\n" %
                         (os.path.basename(exe), result.status, result.status & 0xFFFFFFFF))
    return result.status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
