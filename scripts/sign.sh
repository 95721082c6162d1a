#!/usr/bin/env bash
# Signs a release made elsewhere (in a clean root), and logs it.
#
#   bash scripts/sign.sh KEY DIST
#
# Every check a rebuild makes comes first: DIST whole, its record naming a
# clean commit in this checkout's history and a Debian that a clean root is
# made of; the key listed in keys/allowed_signers for the namespace file,
# not retired, outside the sources. Then SHA256SUMS is signed as the key's
# signer (DIST/SHA256SUMS.<signer>.sig), the signature checked with the
# repository's keys, and the release and its signatures written to
# releases/<release>/ for a commit of its own.
# Each line of this check ends in a comment, so that it runs even when git's
# settings gave the file CRLF line ends.
if [[ $(< "$0") == *$'\r'* ]]; then #
  message="sign: $0 has CRLF line ends: git's settings (core.autocrlf or eol) changed them;" #
  message+=" clone again with git -c core.autocrlf=false clone" #
  echo "$message" >&2 #
  exit 2 #
fi #
set -euo pipefail
scripts=$(dirname "$(realpath "$0")")
[ $# -eq 2 ] || { echo "usage: bash scripts/sign.sh KEY DIST" >&2; exit 2; }
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$scripts/setup.sh" sign
/usr/bin/python3 -E -s -S -B "$scripts/release_files.py" sign "$1" "$2"
exec /usr/bin/python3 -E -s -S -B "$scripts/release_files.py" log "$2"
