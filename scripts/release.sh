#!/usr/bin/env bash
# Builds qm2.exe from scratch with the cross compiler (no Wine, no tests) and
# packs the release: dist/qm2-<version>.zip, its build record
# dist/qm2-<version>-build.txt, and dist/SHA256SUMS listing both. Only the
# sources and the Debian packages the record names decide the bytes: the
# build runs in an environment of its own (the system's PATH, a fixed
# locale, time zone and umask, nothing else of the caller's), and a program
# or header of the build that no package holds stops the release. With
# --sign, SHA256SUMS is signed with the team's SSH key (ssh-keygen -Y sign),
# giving dist/SHA256SUMS.sig, which players check against the team's keys in
# the repository's keys/allowed_signers.
#
#   bash scripts/release.sh [--sign KEY] [DIST_DIR [BUILD_DIR]]
#                                         (default dist, build/release-exe)
# KEY is the private key's file, or its .pub with the key in ssh-agent. A
# signed release is refused, before anything is built, unless the key is in
# keys/allowed_signers and valid today, lies outside the sources, and the
# sources are a git checkout with no uncommitted change.
set -euo pipefail
cd "$(dirname "$0")/.."

key=""
if [ "${1:-}" = "--sign" ]; then
  key=${2:?"--sign needs the key's file"}
  shift 2
fi
# The command as the build record tells it, without the key's place.
command="bash scripts/release.sh${key:+ --sign KEY}${*:+ $*}"
dist=${1:-dist}
build=${2:-build/release-exe}

# Nothing is built or written when the sources may not be released.
bash scripts/setup.sh build
[ -z "$key" ] || command -v ssh-keygen > /dev/null || bash scripts/setup.sh sign
/usr/bin/python3 scripts/release.py --src . --check > /dev/null
[ -z "$key" ] || /usr/bin/python3 scripts/release_files.py may-sign "$key"

# The build's environment: what CMake, the compilers and Python read from
# the caller's (CC, CXXFLAGS, a wrapper earlier on PATH, ...) never reaches
# them.
clean=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC0 HOME=/nonexistent)
umask 022
# A fresh build folder: nothing from an earlier configuration carries over.
rm -rf "$build"
"${clean[@]}" bash scripts/build.sh "$build" > /dev/null
# What an earlier release left beside its SHA256SUMS signs other sums.
rm -f "$dist/SHA256SUMS.sig"
"${clean[@]}" /usr/bin/python3 -S scripts/release.py --src . --exe "$build/qm2.exe" \
  --build "$build" --dist "$dist" --command "$command" \
  --installed "$(bash scripts/setup.sh build --list)"

[ -z "$key" ] || /usr/bin/python3 scripts/release_files.py sign "$key" "$dist"
