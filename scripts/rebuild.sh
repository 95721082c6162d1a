#!/usr/bin/env bash
# Rebuilds a published release independently and compares it byte for byte.
#
#   bash scripts/rebuild.sh DIR [--check] [--unsigned] [--todays-versions]
#                               [--timeout MINUTES] [--store DIR]
#
# DIR holds the release as published: the zip, its build record
# (qm2-<version>-build.txt), SHA256SUMS and SHA256SUMS.sig. It checks them
# first, before it needs root: the files against SHA256SUMS, the record's
# sums against the zip, and the signature against the team's keys in this
# repository's keys/allowed_signers (never a key that came with the files);
# an unsigned release is refused unless --unsigned says that is expected.
# The record must name a clean commit of this repository and a Debian
# release that scripts/debian-root.sh makes. --check stops there.
#
# Then, as root (through sudo otherwise), in a clean Debian root of the
# recorded release with a fresh clone of the recorded commit, it installs
# every package of the record at its recorded version and runs
# `bash scripts/release.sh`. When the archive lacks a recorded version, it
# stops before building, lists each such package, and exits with status 4;
# --todays-versions rebuilds with the archive's versions and compares anyway.
# It says `the same bytes`, or `DIFFERENT` with the members that differ, and
# checks that the rebuild used the recorded version of every package.
set -euo pipefail
# DIR is the caller's, from where it stands: no cd here.
scripts=$(dirname "$(realpath "$0")")
# ssh-keygen for the signature, Python for the rest.
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$scripts/setup.sh" sign
exec /usr/bin/python3 -S "$scripts/release_files.py" rebuild "$@"
