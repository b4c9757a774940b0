#!/usr/bin/env bash
# Installs what is missing, builds the Linux binary and runs it with the given arguments:
#   scripts/trovik.sh PATTERN [--network|-n]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$root"
  bash scripts/setup.sh
  cmake --preset linux
  cmake --build --preset linux --target trovik
) >&2
exec "$root/build/linux/trovik" "$@"
