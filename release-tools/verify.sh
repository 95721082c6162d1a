#!/usr/bin/env bash
# Checks a downloaded release against the repository's log of releases.
#
#   bash release-tools/verify.sh DIR [--threshold N] [--team-key SHA256:FP]
#
# DIR holds the zip as downloaded (qm2-<release>.zip), and may hold the
# page's SHA256SUMS, build record and signatures too. The zip, and those
# files where present, must be the ones logged in releases/<release>/ as
# this checkout's HEAD holds them. The log's signatures are checked against
# keys/allowed_signers at HEAD: one counts when the signer's key was listed,
# not retired, in the commit that brought the signature into the log, and
# is listed still. By default the team and at least one other signer must
# have signed, with different keys; --threshold N asks for N good signatures
# by different keys instead (one key under two names counts once).
# Signatures or keys that came with the download count for nothing. It names
# every signer and every failure, and ends with VERIFIED (status 0) or NOT
# VERIFIED (status 1).
# Each line ends in a comment, so that it runs as well where git's settings
# gave the file CRLF line ends. DIR is the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")") #
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit #
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" verify "$@" #
