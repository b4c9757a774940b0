#!/usr/bin/env bash
# Installs what the builds and tests need; safe to run again (it only installs what is missing).
#   scripts/setup.sh            everything: both builds, the tests, the fuzzers, the packages
#   scripts/setup.sh --linux    only what the Linux build of the tool needs (scripts/trovik.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The Linux build of the tool: compiler, CMake, Ninja, PCRE2 (linked statically). One name a line.
linux_packages=(
  cmake
  ninja-build
  g++
  libpcre2-dev
)

# Everything else: unit tests, the Windows build and Wine, the end-to-end and fuzz tests, the
# packages and their checks. One name a line.
test_packages=(
  pkg-config
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  mingw-w64-tools
  binutils-mingw-w64-x86-64
  wine
  wine64
  bubblewrap
  util-linux
  findutils
  xz-utils
  dpkg-dev
  python3
  pyflakes3
  clang
  clang-format
  libclang-rt-14-dev
  man-db
  git
  lintian
  debootstrap
  strace
  fuse3
  libfuse3-dev
)

case "${1:-}" in
  --linux) packages=("${linux_packages[@]}"); windows=0 ;;
  "") packages=("${linux_packages[@]}" "${test_packages[@]}"); windows=1 ;;
  *) echo "usage: scripts/setup.sh [--linux]" >&2; exit 2 ;;
esac

# Installed is dpkg's own state of the package: a held or pinned package is installed too, and
# asking apt to install it again would stop the script.
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
done

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

# The Windows build compiles PCRE2 from Debian's source package, and apt can fetch source only
# from a deb-src entry: one is added that mirrors the machine's own binary entries.
need_src=0
if [ $windows = 1 ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
   ! grep -qs '^deb-src' /etc/apt/sources.list; then
  need_src=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ]; then
  if [ $need_src = 1 ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/trovik-src.sources >/dev/null
  elif [ $need_src = 1 ] && [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/trovik-src.list >/dev/null
  fi
  $sudo apt-get update
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# PCRE2 source for the Windows build: fetched once into third_party/ (ignored by git).
src_dir="$here/third_party/pcre2-src"
if [ $windows = 1 ] && [ ! -f "$src_dir/CMakeLists.txt" ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  # The newest source version is not always on the mirror; any version's upstream tarball serves.
  for v in "" $(apt-cache showsrc pcre2 | awk '/^Version:/{print "=" $2}'); do
    (cd "$tmp" && apt-get source --download-only "pcre2$v" >/dev/null 2>&1) && ls "$tmp"/pcre2_*.orig.tar.* >/dev/null 2>&1 && break
  done
  mkdir -p "$src_dir"
  tar -xf "$tmp"/pcre2_*.orig.tar.* -C "$src_dir" --strip-components=1
  rm -rf "$tmp"
fi
echo "setup: ready"
