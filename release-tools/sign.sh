#!/usr/bin/env bash
# Signs a release made elsewhere (in a clean root), and logs it.
#
#   bash release-tools/sign.sh KEY DIST [--no-archive-check]
#
# Every check a rebuild makes comes first: DIST whole, its record naming a
# clean commit in this checkout's history and a Debian that a clean root is
# made of; the key listed in keys/allowed_signers for the namespace file,
# not retired, outside the sources. Then Debian's archive must still offer
# every package version the record names, as a rebuild needs: each one it
# lacks is named, and nothing is signed (--no-archive-check signs without
# asking, for throwaway keys or offline). Then SHA256SUMS is signed as the key's
# signer (DIST/SHA256SUMS.<signer>.sig), the signature checked with the
# repository's keys, and the release and its signatures written to
# releases/<release>/ for a commit of its own.
# Each line ends in a comment, so that it runs as well where git's settings
# gave the file CRLF line ends. KEY and DIST are the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")") #
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = --no-archive-check ]; } || #
  { echo "usage: bash release-tools/sign.sh KEY DIST [--no-archive-check]" >&2; exit 2; } #
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit #
/usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" sign "$@" || exit #
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" log "$2" #
