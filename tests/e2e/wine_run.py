"""Runs one Windows program under Wine in a prefix of its own: python3 wine_run.py EXE [ARG...].

Used by CTest for the unit tests; the exit status is the program's. The prefix has drive C: only
and is removed afterwards, its server stopped.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_prefix  # noqa: E402


def main(argv):
    if len(argv) < 2:
        print("usage: wine_run.py EXE [ARG...]", file=sys.stderr)
        return 2
    prefix = wine_prefix.WinePrefix(drives={})
    try:
        result = prefix.run(argv[1], *argv[2:], stdout=None, timeout=600)
    finally:
        prefix.close()
    sys.stderr.write(result.stderr)
    return result.status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
