#!/usr/bin/env bash
# Installs what the demo and the benchmark need and builds, into build/release,
# qm2.exe for 32-bit Windows (windows/) and for 64-bit Windows (windows64/),
# with the Windows programs of the end-to-end suite (the fake game and the
# driver) beside each. Cross builds only: no host compiler or test library.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo
build=build/release
mkdir -p "$build"
# CMakePresets.json's two mingw builds, each into a folder of its own here.
for target in windows:mingw-i686 windows64:mingw-x86_64; do
  dir=$build/${target%%:*}
  log=$build/${target%%:*}.log
  {
    cmake --preset "${target##*:}" -B "$dir" && cmake --build "$dir" -j 2
  } > "$log" 2>&1 || { cat "$log"; exit 1; }
done
echo "built: $(realpath "$build/windows/qm2.exe")"
