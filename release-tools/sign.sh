#!/usr/bin/env bash
# Signs a release made elsewhere (in a clean root), and logs it.
#
#   bash release-tools/sign.sh KEY DIST [--unconfirmed]
#
# Every check a rebuild makes comes first: DIST whole, its record naming a
# clean commit in this checkout's history and a Debian that a clean root is
# made of; the key listed in keys/allowed_signers for the namespace file,
# not retired, outside the sources. Then a rebuilder must be able to follow
# the record: its Command the one a rebuild runs (bash release-tools/build.sh
# /root/out/NAME, as in a clean root), and every package version it names
# still offered by Debian's archive; each version it lacks is named, and
# nothing is signed (--unconfirmed signs without these two, for throwaway
# keys in tests, or offline). Then SHA256SUMS is signed as the key's
# signer (DIST/SHA256SUMS.<signer>.sig), the signature checked with the
# repository's keys, and the release and its signatures written to
# releases/<release>/ for a commit of its own.
# KEY and DIST are the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")")
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = --unconfirmed ]; } ||
  { echo "usage: bash release-tools/sign.sh KEY DIST [--unconfirmed]" >&2; exit 2; }
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit
/usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" sign "$@" || exit
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" log "$2"
