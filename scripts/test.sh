#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the host tests (with the
# address and undefined-behaviour sanitizers) and the Windows executable,
# then runs them all through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=build/test
# QM2_E2E_32BIT=off leaves out the 32-bit launchers' end-to-end cases (see
# tests/e2e/e2e.cmake).
cmake -S . -B "$build" -DQM2_SANITIZE=ON -DQM2_E2E_32BIT="${QM2_E2E_32BIT:-auto}" > /dev/null
cmake --build "$build" -j "$(nproc)"
# Where 32-bit programs run emulated, the case labelled emulated_program (the
# MSVC family's build of the suite, three minutes) is CI's, beside the
# release's chain (.ci/run).
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE emulated_program
