#!/usr/bin/env bash
# Rebuilds a published release independently and compares it byte for byte:
# in a clean Debian root of the release its build record names
# (scripts/debian-root.sh), from the commit it records, with
# `bash scripts/release.sh`. Says whether the zips are the same bytes; if not,
# which member differs and which package versions in the root differ from
# the record.
#
#   bash scripts/rebuild.sh DIR [--check] [--timeout MINUTES] [--store DIR]
#
# DIR holds the release as published: the zip, its build record
# (qm2-<version>-build.txt) and SHA256SUMS, and, when signed,
# SHA256SUMS.sig with allowed_signers. It checks them first, then rebuilds as
# root (through sudo otherwise) with what scripts/debian-root.sh needs. With
# --check it stops after checking them and says what it would rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "rebuild: $*"; }
die() { echo "rebuild: $*" >&2; exit 1; }

[ $# -ge 1 ] && [ -d "$1" ] || { sed -n '9,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
published=$(realpath "$1")
shift
check=0 options=()
for option in "$@"; do
  if [ "$option" = --check ]; then check=1; else options+=("$option"); fi
done
started=$SECONDS

# The published files are whole, and signed by the key beside them if signed.
(cd "$published" && sha256sum --check --strict SHA256SUMS) ||
  die "the files in $published do not match their SHA256SUMS"
if [ -f "$published/SHA256SUMS.sig" ]; then
  [ -f "$published/allowed_signers" ] || die "SHA256SUMS.sig without allowed_signers"
  command -v ssh-keygen > /dev/null || bash scripts/setup.sh sign
  principal=$(awk 'NR == 1 { print $1 }' "$published/allowed_signers")
  ssh-keygen -Y verify -f "$published/allowed_signers" -I "$principal" -n file \
    -s "$published/SHA256SUMS.sig" < "$published/SHA256SUMS" ||
    die "SHA256SUMS.sig does not verify"
fi

record=$(sed -n 's/^[0-9a-f]\{64\}  \(qm2-[0-9.]*-build\.txt\)$/\1/p' "$published/SHA256SUMS")
[ -n "$record" ] || die "SHA256SUMS lists no build record"
field() { sed -n "s/^$1: //p" "$published/$record"; }
commit=$(field Commit) tree=$(field Tree) debian=$(field Debian)
say "the record: version $(field Version), commit $commit, tree ${tree%%:*}, Debian $debian"
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || die "the record names no commit: it cannot be rebuilt"
[ "$tree" = clean ] ||
  die "the record says the tree had uncommitted changes: its commit alone does not make it"
git cat-file -e "$commit^{commit}" 2> /dev/null ||
  die "commit $commit is not in this repository (git fetch it first)"
release=${debian%%.*}
case $release in
12 | 13) ;;
*) die "the record's Debian release '$debian' is not one that scripts/debian-root.sh makes" ;;
esac
if [ "$check" -eq 1 ]; then
  say "checked: it would rebuild commit $commit in a clean Debian $release root"
  exit 0
fi

# The root and what it makes are root's: the rest runs as root.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo > /dev/null || die "needs root: run it as root (there is no sudo here)"
  exec sudo -- env ${QM2_DEBIAN_STORE:+QM2_DEBIAN_STORE="$QM2_DEBIAN_STORE"} \
    ${QM2_DEBIAN_MIRROR:+QM2_DEBIAN_MIRROR="$QM2_DEBIAN_MIRROR"} \
    bash "$(pwd)/scripts/rebuild.sh" "$published" "${options[@]}"
fi
work=$(mktemp -d /var/tmp/qm2-rebuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
bash scripts/debian-root.sh "$release" --commit "$commit" --out "$work" \
  --command "bash scripts/release.sh /root/out/rebuilt" "${options[@]}" || status=$?
[ "$status" -eq 0 ] || die "the rebuild in Debian $release failed (status $status)"
status=0
/usr/bin/python3 scripts/compare_release.py "$published" "$work/rebuilt" || status=$?
say "took $((SECONDS - started)) s"
exit "$status"
