#!/usr/bin/env bash
# Installs only what the Linux build needs (compiler, CMake, Ninja, PCRE2), builds the tool alone
# (no tests) in build/tool and runs it with the given arguments:
#   scripts/trovik.sh PATTERN [--network|-n]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$root"
  bash scripts/setup.sh --linux
  # A folder of its own: the test builds under build/linux keep their tests switched on.
  cmake --preset linux -B build/tool -DTROVIK_TESTS=OFF
  cmake --build build/tool --target trovik
) >&2
exec "$root/build/tool/trovik" "$@"
