#!/usr/bin/env bash
# Reports the C and C++ files under git that clang-format (with .clang-format) would change, and
# how many lines of each; exits 1 if there is one. Run by scripts/test.sh.
#   scripts/check_format.sh [FILE...]     (default: every tracked .c, .cpp and .h file)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null ||
  { echo "check_format.sh: clang-format is missing (Debian package clang-format)" >&2; exit 2; }
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h'); fi
status=0
for f in "${files[@]}"; do
  n=$(clang-format --style=file "$f" | diff "$f" - | grep -c '^>' || true)
  if [ "$n" -gt 0 ]; then
    echo "$f: $n lines would change"
    status=1
  fi
done
exit $status
