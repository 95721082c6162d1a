#!/usr/bin/env bash
# Builds qm2.exe from scratch with the cross compiler (no Wine, no tests) and
# packs the release: dist/qm2-<version>.zip and dist/SHA256SUMS. The same
# sources give the same bytes, from any folder, on any run.
#
#   bash scripts/release.sh [DIST_DIR [BUILD_DIR]]   (default dist, build/release-exe)
set -euo pipefail
cd "$(dirname "$0")/.."

dist=${1:-dist}
build=${2:-build/release-exe}
# A fresh build folder: nothing from an earlier configuration carries over.
rm -rf "$build"
bash scripts/build.sh "$build" > /dev/null
/usr/bin/python3 scripts/release.py --src . --exe "$build/qm2.exe" --dist "$dist"
