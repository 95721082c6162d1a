#!/usr/bin/env bash
# A published release rebuilt for real by scripts/rebuild.sh, as an
# independent rebuilder would: it needs root, the network and Debian's
# archive. The release in DIR (unsigned: no team key exists yet) must come
# out as the same bytes from the very package versions its record names,
# each installed at that version; and the same release with a record that
# names a version no archive has (its SHA256SUMS rewritten to match) must be
# refused before anything is built, naming the package, with status 4.
#
#   bash tests/release/check_rebuild.sh DIR [rebuild.sh options]
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
dist=$(realpath "${1:?usage: check_rebuild.sh DIR [options]}")
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /var/tmp/qm2-check-rebuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
record=$(cd "$dist" && ls qm2-*-build.txt)
zip=$(cd "$dist" && ls qm2-*.zip)
recorded=$(sed -n '/^Packages:$/,/^[A-Z]/s/^ \([^ ]*\) \([^ ]*\)$/\1 \2/p' "$dist/$record")
[ -n "$recorded" ] || fail "$record lists no packages"

# The rebuild: the same bytes, from the recorded versions.
status=0
bash scripts/rebuild.sh "$dist" --unsigned "$@" 2>&1 | tee "$work/rebuild.log" || status=$?
[ "$status" -eq 0 ] || fail "the rebuild ended with status $status"
grep -qx "the same bytes: $zip" "$work/rebuild.log" || fail "no 'the same bytes: $zip'"
grep -qx "debian-root: installed the recorded versions of $(wc -l <<< "$recorded") packages:" \
  "$work/rebuild.log" || fail "the root did not say it installed the recorded versions"
while read -r name version; do
  grep -qx "  $name $version" "$work/rebuild.log" || fail "$name $version: not shown installed"
done <<< "$recorded"
grep -qx "packages: the recorded versions of all $(wc -l <<< "$recorded")" "$work/rebuild.log" ||
  fail "the rebuild's own record does not name the recorded versions"

# A version that no archive has: refused before the build, by name.
cp -r "$dist" "$work/missing"
sed -i 's/^ binutils-mingw-w64-i686 .*/ binutils-mingw-w64-i686 99.0-1/' "$work/missing/$record"
grep -qx ' binutils-mingw-w64-i686 99.0-1' "$work/missing/$record" ||
  fail "$record names no binutils-mingw-w64-i686 to change"
(cd "$work/missing" && sha256sum "$zip" "$record" > SHA256SUMS)
status=0
started=$SECONDS
bash scripts/rebuild.sh "$work/missing" --unsigned "$@" > "$work/missing.log" 2>&1 || status=$?
cat "$work/missing.log"
[ "$status" -eq 4 ] || fail "a record naming a missing version: status $status, not 4"
grep -q "^  binutils-mingw-w64-i686: recorded 99.0-1, the archive has " "$work/missing.log" ||
  fail "the missing version is not named"
grep -q "^debian-root: in Debian .*: bash scripts/release.sh" "$work/missing.log" &&
  fail "the build ran though a version is missing"
echo "rebuild: the same bytes from the $(wc -l <<< "$recorded") recorded versions; a record" \
  "naming binutils-mingw-w64-i686 99.0-1 refused before building, in $((SECONDS - started)) s"
