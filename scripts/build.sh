#!/usr/bin/env bash
# Builds qm2.exe, and nothing else, with Debian's cross compiler, installing
# the compiler and CMake first if they are missing. No Wine, no tests.
#
#   bash scripts/build.sh [BUILD_DIR]     (default build/windows)
#
# Prints where the executable is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
build=${1:-build/windows}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target qm2 -j 2 > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
echo "built: $(realpath "$build/qm2.exe")"
