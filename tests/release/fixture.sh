#!/usr/bin/env bash
# The release that the release tests read, built once for a test run: the
# sources as committed in a repository of their own (OUT/qm2: the sources
# and a throwaway team key in keys/allowed_signers, one commit), the key in
# OUT/signing-key-place/team, and the release of that commit as
# release-tools/build.sh makes it from the checkout (OUT/dist, OUT/build).
# check_release.sh and check_seal.sh take it as their reference and read it
# only; a case that changes something works on a copy of its own.
#
#   fixture.sh <source dir> OUT
set -euo pipefail
command -v git > /dev/null || { echo "skipped: no git here, and the release builds a commit"; exit 77; }
export LC_ALL=C GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
src=$(realpath "$1")
rm -rf "$2"
mkdir -p "$2/signing-key-place"
out=$(realpath "$2")
. "$src/tests/release/sources.sh"

copy_sources "$out/qm2"
key=$out/signing-key-place/team
ssh-keygen -q -t ed25519 -N '' -C team -f "$key"
printf 'quillmarsh-mod-team namespaces="file" %s\n' "$(cut -d' ' -f1,2 "$key.pub")" \
  >> "$out/qm2/keys/allowed_signers"
git -C "$out/qm2" -c init.defaultBranch=main init -q
commit_all "$out/qm2" "sources, and a team key"
(cd "$out/qm2" && /bin/bash release-tools/build.sh "$out/dist" "$out/build") > "$out/release.log" 2>&1 ||
  { cat "$out/release.log"; echo "FAIL: the reference release failed" >&2; exit 1; }
echo "the reference release: $(head -n 1 "$out/dist/SHA256SUMS")"
