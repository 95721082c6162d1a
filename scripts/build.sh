#!/usr/bin/env bash
# Builds qm2.exe, and nothing else, with Debian's cross compiler, installing
# the compiler and CMake first if they are missing. No Wine, no tests.
#
#   bash scripts/build.sh [BUILD_DIR]     (default build/mingw-i686)
#
# The build is CMakePresets.json's "mingw-i686". Prints where the executable is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
build=${1:-build/mingw-i686}
mkdir -p "$build"
cmake --preset mingw-i686 -B "$build" > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target qm2 -j 2 > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
echo "built: $(realpath "$build/qm2.exe")"
