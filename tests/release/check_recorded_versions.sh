#!/usr/bin/env bash
# A clean Debian root held to recorded package versions (rebuild.py root
# --packages, the root of a rebuild), for real: it needs the network and
# Debian's archive, and runs as root or as a user that may make a root
# without root.
# - Malformed package lists are refused before anything else happens.
# - None of the recorded versions in the archive: status 4, each package named
#   with the versions the archive has, and the command never runs.
# - The archive's versions, the oldest where it has several (a downgrade from
#   what dist-upgrade brings): status 0, each listed, installed at exactly its
#   version and held, so that a later apt-get install -y of them, the way
#   scripts/setup.sh installs, would change nothing (simulated: the
#   command runs as the build's user, without root).
# - The same with one version that no archive has: status 4, that one named
#   and no other, and the command never runs.
# - A list of more packages than a rebuild installs: refused by the count
#   before anything is made.
# - The archive's versions and one more package, a metapackage of a few KB
#   whose dependencies download far past the bound: refused with the total
#   and the bound before any recorded package is fetched, the command never
#   runs, and the run's own package cache holds no file after it.
#
#   bash tests/release/check_recorded_versions.sh [RELEASE]   (default 12)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
release=${1:-12}
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /var/tmp/qm2-recorded.XXXXXX)
trap 'rm -rf "$work"' EXIT

root() { /usr/bin/python3 release-tools/libexec/rebuild.py root "$release" --commit HEAD "$@"; }

# Malformed lists: each refused with status 2, naming what is wrong, before
# the cache is touched.
while IFS='|' read -r contents expected; do
  printf '%b' "$contents" > "$work/list"
  status=0
  root --packages "$work/list" --cache "$work/cache" --out "$work/out" --command true \
    > "$work/refused.log" 2>&1 || status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$expected" "$work/refused.log"; then
    fail "malformed list '$contents': status $status, not 2 with '$expected':
$(cat "$work/refused.log")"
  fi
  [ ! -e "$work/cache" ] || fail "malformed list '$contents': the cache was made before refusing"
done << 'CASES'
make 4.3-4.1\nBad_Name 1.0\n|line 2, 'Bad_Name 1.0', is not a package
make\n|line 1, 'make', is not a package
make 4.3-4.1 extra\n|line 1, 'make 4.3-4.1 extra', is not a package
make v4.3\n|line 1, 'make v4.3', is not a package
 (no dpkg here)\n|line 1, ' (no dpkg here)', is not a package
make 4.3-4.1\nmake 4.3-4.2\n|line 2 names make again (line 1)
# nothing\n\n|names no packages
CASES
echo "ok: malformed package lists: refused with status 2 before the cache was touched"

# More packages than a rebuild installs: refused before the root or the
# cache is made.
for n in $(seq 201); do echo "pkg$n 1.0-1"; done > "$work/many.txt"
status=0
root --packages "$work/many.txt" --cache "$work/cache" --out "$work/out" --command true \
  > "$work/many.log" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qF "the record names 201 packages, more than the 200" "$work/many.log" &&
  [ ! -e "$work/cache" ] || fail "201 packages: status $status, not 1 with the count:
$(cat "$work/many.log")"
echo "ok: 201 packages: refused by the count before the cache was made"

arch=$(dpkg --print-architecture)
names=(binutils-mingw-w64-i686 make "zlib1g:$arch")
absent=99.0-1

# One run of the root with the list in $work/CASE.txt and a command that
# leaves /root/out/ran, then what apt says of the packages after its own
# apt-get install of them. Its output is shown and kept in $work/CASE.log;
# sets status and seconds.
run_root() {  # CASE
  local out=$work/$1 names_line="${names[*]}" started=$SECONDS
  mkdir -p "$out"
  status=0
  root --packages "$work/$1.txt" --out "$out" --timeout 30 \
    --command "touch /root/out/ran
      apt-get install -s -y --no-install-recommends $names_line < /dev/null \
        > /root/out/install.log 2>&1
      echo \$? > /root/out/install-status
      apt-mark showhold > /root/out/held
      dpkg-query -W $names_line > /root/out/versions" 2>&1 | tee "$work/$1.log" | sed 's/^/  | /' ||
    status=${PIPESTATUS[0]}
  seconds=$((SECONDS - started))
}
# The versions that the case's log gives for NAME: "  NAME: recorded V, the
# archive has A, B" gives A and B, one a line.
offered() {  # CASE NAME
  sed -n "s/^  $2: recorded [^ ]*, the archive has //p" "$work/$1.log" | sed 's/, /\n/g'
}
lacking_lines() { grep -c '^  [^ ]*: recorded ' "$work/$1.log" || true; }

# None in the archive; and the metapackage of the last case, whose
# version the archive's answer gives.
meta=texlive-full
printf '%s '"$absent"'\n' "${names[@]}" "$meta" > "$work/none.txt"
run_root none
[ "$status" -eq 4 ] || fail "none in the archive: status $status, not 4"
grep -qx 'rebuild: the archive lacks recorded versions:' "$work/none.log" ||
  fail "none in the archive: no heading for the missing versions"
grep -q 'nothing was built' "$work/none.log" ||
  fail "none in the archive: no 'nothing was built'"
[ ! -e "$work/none/ran" ] || fail "none in the archive: the command ran"
[ "$(lacking_lines none)" -eq $((${#names[@]} + 1)) ] ||
  fail "none in the archive: $(lacking_lines none) packages named, not $((${#names[@]} + 1))"
wanted=() downgraded=""
for name in "${names[@]}"; do
  have=$(offered none "$name")
  [[ -n "$have" && "$have" != none ]] || fail "none in the archive: no versions of $name given"
  # The archive's oldest: where it has several, an older one than
  # dist-upgrade installs.
  oldest=$(tail -n 1 <<< "$have")
  [ "$(wc -l <<< "$have")" -eq 1 ] || downgraded+=" $name $oldest"
  wanted+=("$name $oldest")
done
echo "ok: none in the archive: status 4 in $seconds s, all ${#names[@]} named with the archive's" \
  "versions, the command did not run"

# The archive's versions, with a comment and a blank line as a record may
# have them.
{ echo "# $release"; echo; printf ' %s\n' "${wanted[@]}"; } > "$work/present.txt"
run_root present
[ "$status" -eq 0 ] || fail "the archive's versions: status $status, not 0"
grep -qx "rebuild: installed the recorded versions of ${#names[@]} packages:" \
  "$work/present.log" || fail "the archive's versions: no list of the installed versions"
for line in "${wanted[@]}"; do
  grep -qxF "  $line" "$work/present.log" || fail "the archive's versions: '$line' not listed"
done
[ -e "$work/present/ran" ] || fail "the archive's versions: the command did not run"
# What apt, dpkg and apt-mark say inside, after the command's apt-get
# install (simulated: the build runs as a user without root): nothing to
# install or change.
[ "$(cat "$work/present/install-status")" = 0 ] ||
  fail "the archive's versions: the command's apt-get install failed:
$(cat "$work/present/install.log")"
! grep -qE '^(Inst|Remv|Conf) ' "$work/present/install.log" ||
  fail "the archive's versions: apt-get install would change them:
$(cat "$work/present/install.log")"
expected=$(printf '%s\n' "${wanted[@]}" | tr ' ' '\t' | sort)
[ "$(sort "$work/present/versions")" = "$expected" ] ||
  fail "the archive's versions: dpkg has, after apt-get install:
$(cat "$work/present/versions" "$work/present/install.log")"
for name in "${names[@]}"; do
  grep -qxF -e "$name" -e "${name%:"$arch"}" "$work/present/held" ||
    fail "the archive's versions: $name is not held ($(tr '\n' ' ' < "$work/present/held"))"
done
grep -q "^rebuild: the package cache takes the [0-9]* debs of installed packages" \
  "$work/present.log" || fail "the archive's versions: the cache was not pruned to installed debs"
echo "ok: the archive's versions: status 0 in $seconds s, all ${#names[@]} installed and held," \
  "kept by a later apt-get install, downgraded:${downgraded:- none (one version of each)}"

# One version that no archive has.
sed "s/^ binutils-mingw-w64-i686 .*/ binutils-mingw-w64-i686 $absent/" "$work/present.txt" \
  > "$work/one.txt"
run_root one
[ "$status" -eq 4 ] || fail "one missing: status $status, not 4"
grep -q "^  binutils-mingw-w64-i686: recorded $absent, the archive has " "$work/one.log" ||
  fail "one missing: binutils-mingw-w64-i686 not named"
[ "$(lacking_lines one)" -eq 1 ] || fail "one missing: $(lacking_lines one) packages named, not 1"
oldest=$(offered none binutils-mingw-w64-i686 | tail -n 1)
offered one binutils-mingw-w64-i686 | grep -qxF -e "$oldest" ||
  fail "one missing: the archive's versions of binutils-mingw-w64-i686 differ from the first run's"
[ ! -e "$work/one/ran" ] || fail "one missing: the command ran"
! grep -q 'installed the recorded versions' "$work/one.log" || fail "one missing: it installed them"
echo "ok: one missing: status 4 in $seconds s, binutils-mingw-w64-i686 named alone," \
  "the command did not run"

# The archive's versions and a metapackage more, with a package cache of
# its own: refused by the download bound before the include set is
# fetched; the cache holds no file after it.
meta_version=$(offered none "$meta" | tail -n 1)
{ cat "$work/present.txt"; echo " $meta $meta_version"; } > "$work/large.txt"
mkdir -p "$work/large" "$work/large-cache"
started=$SECONDS
status=0
root --packages "$work/large.txt" --cache "$work/large-cache" --out "$work/large" --timeout 30 \
  --command "touch /root/out/ran" 2>&1 | tee "$work/large.log" | sed 's/^/  | /' ||
  status=${PIPESTATUS[0]}
[ "$status" -eq 1 ] || fail "a metapackage more: status $status, not 1"
grep -qE "^  installing them downloads [0-9]+ bytes .* more than the 256.0 MiB a rebuild fetches" \
  "$work/large.log" || fail "a metapackage more: no total and bound said"
[ ! -e "$work/large/ran" ] || fail "a metapackage more: the command ran"
! grep -q 'installed the recorded versions' "$work/large.log" ||
  fail "a metapackage more: it installed them"
[ -z "$(find "$work/large-cache" -type f)" ] ||
  fail "a metapackage more: the package cache holds $(find "$work/large-cache" -type f | wc -l) files"
echo "ok: a metapackage more: refused by the download bound in $((SECONDS - started)) s, the" \
  "command did not run, the package cache holds no file"
