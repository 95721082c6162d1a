#!/usr/bin/env bash
# Builds qm2.exe from scratch with the cross compiler (no Wine, no tests) and
# packs the release: dist/qm2-<version>.zip, its build record
# dist/qm2-<version>-build.txt, and dist/SHA256SUMS listing both. The same
# sources give the same zip, from any folder, on any run with the same Debian
# packages. With --sign, SHA256SUMS is signed with the team's SSH key
# (ssh-keygen -Y sign), giving dist/SHA256SUMS.sig, and the key's public part
# goes beside it as dist/allowed_signers, for players to check with
# ssh-keygen -Y verify.
#
#   bash scripts/release.sh [--sign KEY] [DIST_DIR [BUILD_DIR]]
#                                         (default dist, build/release-exe)
# KEY is the private key's file, or its .pub with the key in ssh-agent. It is
# refused inside the sources: the team's key never enters the repository.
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

# The signer: the team's principal and the namespace of its signatures, as
# a player names them in ssh-keygen -Y verify.
principal=quillmarsh-mod-team
namespace=file
if [ -n "$key" ]; then
  [ -f "$key" ] || { echo "release: no key file $key" >&2; exit 1; }
  case "$(realpath "$key")/" in
  "$(pwd)"/*)
    echo "release: the signing key $key lies inside the sources; keep it outside," \
      "so that it never enters the repository" >&2
    exit 1
    ;;
  esac
  command -v ssh-keygen > /dev/null || bash scripts/setup.sh sign
fi

# Nothing is built or written when the sources may not be released.
bash scripts/setup.sh build
/usr/bin/python3 scripts/release.py --src . --check > /dev/null
# A fresh build folder: nothing from an earlier configuration carries over.
rm -rf "$build"
bash scripts/build.sh "$build" > /dev/null
# What an earlier release left beside its SHA256SUMS signs other sums.
rm -f "$dist/SHA256SUMS.sig" "$dist/allowed_signers"
/usr/bin/python3 scripts/release.py --src . --exe "$build/qm2.exe" --build "$build" \
  --dist "$dist" --command "$command"

if [ -n "$key" ]; then
  ssh-keygen -q -Y sign -f "$key" -n "$namespace" "$dist/SHA256SUMS"
  # The public key's type and body, without its comment.
  if [ "${key%.pub}" != "$key" ]; then public=$(cat "$key"); else public=$(ssh-keygen -y -f "$key"); fi
  read -r type body _ <<< "$public"
  printf '%s namespaces="%s" %s %s\n' "$principal" "$namespace" "$type" "$body" \
    > "$dist/allowed_signers"
  ssh-keygen -Y verify -f "$dist/allowed_signers" -I "$principal" -n "$namespace" \
    -s "$dist/SHA256SUMS.sig" < "$dist/SHA256SUMS"
  echo "signed:  $(realpath "$dist/SHA256SUMS.sig"), by the key in $(realpath "$dist/allowed_signers")"
fi
