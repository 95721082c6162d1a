#!/usr/bin/env bash
# Rebuilds a published release independently, compares it byte for byte,
# and, asked to, signs it when the bytes are the same.
#
#   bash release-tools/rebuild.sh DIR [--check] [--todays-versions] [--sign KEY]
#                               [--timeout MINUTES] [--store DIR]
#
# DIR holds the release as published: the zip, its build record
# (qm2-<release>-build.txt) and SHA256SUMS. It checks them first, before it
# needs root: the files against SHA256SUMS, the record's sums against the
# zip; the record must name a clean commit in this checkout's history and a
# Debian release that scripts/debian-root.sh makes; it says whether
# SHA256SUMS is the one logged in releases/<release>/, and refuses one that
# differs. --check stops there.
#
# Then, as root (through sudo otherwise), in a clean Debian root of the
# recorded release with a fresh clone of the recorded commit, it installs
# every package of the record at its recorded version and runs
# `bash scripts/release.sh`. When the archive lacks a recorded version, it
# stops before building, lists each such package, and exits with status 4;
# --todays-versions rebuilds with the archive's versions and compares anyway.
# It says `the same bytes`, or `DIFFERENT` with the members that differ, and
# checks that the rebuild used the recorded version of every package.
#
# --sign KEY (a rebuilder's key in keys/allowed_signers, checked before the
# rebuild) signs the published SHA256SUMS after the same bytes, and never
# after a difference, as DIR/SHA256SUMS.<signer>.sig, and adds the signature
# to releases/<release>/ for a commit of its own.
# Each line ends in a comment, so that it runs as well where git's settings
# gave the file CRLF line ends. DIR is the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")") #
# ssh-keygen for signatures, Python for the rest.
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit #
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" rebuild "$@" #
