#!/usr/bin/env bash
# The main job: installs what is missing, builds qm2.exe, and runs it under
# Wine with the fake game as its game, on a private X server. Arguments go to
# scripts/demo.py; with --display the windows appear on your own display:
#   bash scripts/demo.sh --display
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
exec /usr/bin/python3 scripts/demo.py --build build/release "$@"
