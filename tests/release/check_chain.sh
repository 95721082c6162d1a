#!/usr/bin/env bash
# The chain of a release's trust, end to end, as the team and independent
# rebuilders make it, with throwaway keys committed in a clone of this work
# (whose log starts without the current release): the release made in a
# clean Debian 12 root, signed beside it with the "team" key and logged in
# releases/; a record naming a version no archive has refused before
# anything is built (status 4); the rebuild as root in another clean root
# from the recorded versions, the same bytes, signed with the "rebuilder"
# key and logged; the same rebuild without root, as a user made for the run
# (with subordinate ids), the same bytes, and as a user without them,
# refused with what to add; a forged page's rebuild, DIFFERENT, its rebuild
# kept and diffoscope's report naming the member that differs; then
# release-tools/verify.sh on the downloaded files passes at the default
# threshold and at 2, and fails at 2 with either signature taken out of the
# log. It needs root (to make the users), the network and Debian's archive,
# so CI runs it (.ci/run), not CTest.
#
#   bash tests/release/check_chain.sh [--timeout MINUTES]
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
fail() { echo "FAIL: $*" >&2; exit 1; }
options=("$@")
work=$(mktemp -d /var/tmp/qm2-chain.XXXXXX)
made=()  # the users made for the run, removed with their homes at its end
trap 'rm -rf "$work"; for name in "${made[@]}"; do userdel --remove "$name" 2> /dev/null; done' EXIT
started=$SECONDS
. tests/release/sources.sh

# The clone, on a history of its own without the log (an entry once logged
# never leaves it), with the keys as the team would commit them.
qm2=$work/qm2
git clone -q --no-hardlinks . "$qm2"
git -C "$qm2" checkout -q --orphan fresh
git -C "$qm2" rm -rqf --ignore-unmatch releases
commit_all "$qm2" "the sources"
for name in team rebuilder; do
  ssh-keygen -q -t ed25519 -N '' -C "throwaway $name" -f "$work/$name"
done
# The root of trust, the team's key alone in a commit it signs; then the
# rebuilder's, in a commit the team signs.
echo "quillmarsh-mod-team namespaces=\"file\" $(cut -d' ' -f1,2 "$work/team.pub")" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "the throwaway team key" "$work/team"
echo "rebuilder-ci namespaces=\"file\" $(cut -d' ' -f1,2 "$work/rebuilder.pub")" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "the throwaway rebuilder key" "$work/team"
keys_commit=$(git -C "$qm2" rev-parse HEAD)

# The release, in a clean root; signed and logged beside it.
bash scripts/setup.sh rebuild
bash "$qm2/release-tools/release.sh" "${options[@]}" "$work/out"
dist=$work/out/dist
record=$(cd "$dist" && ls qm2-*-build.txt)
zip=$(cd "$dist" && ls qm2-*.zip)
release=${zip#qm2-}
release=${release%.zip}
cat "$dist/$record"
echo "chain: released in $((SECONDS - started)) s"

# A version that no archive has: refused before the build, by name. (Before
# the log: a record changed so is no longer the logged one.)
cp -r "$dist" "$work/missing"
sed -i 's/^ binutils-mingw-w64-i686 .*/ binutils-mingw-w64-i686 99.0-1/' "$work/missing/$record"
grep -qx ' binutils-mingw-w64-i686 99.0-1' "$work/missing/$record" ||
  fail "$record names no binutils-mingw-w64-i686 to change"
(cd "$work/missing" && sha256sum "$zip" "$record" > SHA256SUMS)
status=0
bash "$qm2/release-tools/rebuild.sh" "$work/missing" "${options[@]}" > "$work/missing.log" 2>&1 ||
  status=$?
cat "$work/missing.log"
[ "$status" -eq 4 ] || fail "a record naming a missing version: status $status, not 4"
grep -q "^  binutils-mingw-w64-i686: recorded 99.0-1, the archive has " "$work/missing.log" ||
  fail "the missing version is not named"
grep -q "^release: " "$work/missing.log" && fail "the build ran though a version is missing"
echo "chain: a record naming binutils-mingw-w64-i686 99.0-1 refused before building"
# The team signs only what a rebuilder can install: the same record is
# refused by sign.sh after asking the archive, the version named, nothing
# signed or logged.
status=0
bash "$qm2/release-tools/sign.sh" "$work/team" "$work/missing" > "$work/missing-sign.log" 2>&1 ||
  status=$?
cat "$work/missing-sign.log"
[ "$status" -eq 1 ] || fail "sign.sh of a record naming a missing version: status $status, not 1"
grep -q "^  binutils-mingw-w64-i686: recorded 99.0-1, the archive has " "$work/missing-sign.log" ||
  fail "sign.sh does not name the missing version"
grep -q "release-tools/release.sh" "$work/missing-sign.log" ||
  fail "sign.sh does not point to the release in a clean root"
[ ! -e "$work/missing/SHA256SUMS.quillmarsh-mod-team.sig" ] && [ ! -e "$qm2/releases/$release" ] ||
  fail "the refused release was signed or logged"
echo "chain: sign.sh refuses the record naming binutils-mingw-w64-i686 99.0-1, naming it"

bash "$qm2/release-tools/sign.sh" "$work/team" "$dist"
commit_all "$qm2" "Log $release"

# The independent rebuild, from the recorded versions, signed when the same.
recorded=$(sed -n '/^Packages:$/,/^[A-Z]/s/^ \([^ ]*\) \([^ ]*\)$/\1 \2/p' "$dist/$record")
[ -n "$recorded" ] || fail "$record lists no packages"
status=0
rebuilt=$SECONDS
bash "$qm2/release-tools/rebuild.sh" "$dist" --sign "$work/rebuilder" "${options[@]}" 2>&1 |
  tee "$work/rebuild.log" || status=$?
[ "$status" -eq 0 ] || fail "the rebuild ended with status $status"
grep -qx "the same bytes: $zip" "$work/rebuild.log" || fail "no 'the same bytes: $zip'"
grep -qx "rebuild: installed the recorded versions of $(wc -l <<< "$recorded") packages:" \
  "$work/rebuild.log" || fail "the root did not say it installed the recorded versions"
while read -r name version; do
  grep -qx "  $name $version" "$work/rebuild.log" || fail "$name $version: not shown installed"
done <<< "$recorded"
grep -qx "packages: the recorded versions of all $(wc -l <<< "$recorded")" "$work/rebuild.log" ||
  fail "the rebuild's own record does not name the recorded versions"
grep -q "^rebuild: signed the same bytes: .*SHA256SUMS.rebuilder-ci.sig, by rebuilder-ci" \
  "$work/rebuild.log" || fail "the rebuild did not sign the same bytes"
[ -f "$qm2/releases/$release/SHA256SUMS.rebuilder-ci.sig" ] ||
  fail "the rebuild did not write its signature to releases/$release/"
commit_all "$qm2" "Log rebuilder-ci's signature of $release"
echo "chain: rebuilt as root, the same bytes, and signed in $((SECONDS - rebuilt)) s"

# Without root: as a user made for the run, given subordinate ids, with a
# clone and the download of its own; and as one without them.
user=qm2-rebuilder
# Made anew: one that an earlier run left (killed before its end) goes first.
made=("$user" qm2-no-subids)
for name in "${made[@]}"; do
  ! id "$name" > /dev/null 2>&1 || userdel --remove "$name" 2> /dev/null
done
useradd --create-home --shell /bin/bash "$user"
# (useradd gives a new user subordinate ids of its own, unless told not to.)
useradd --create-home --shell /bin/bash -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0 qm2-no-subids
if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
  start=$(awk -F: '$3 > 0 && $2 + $3 > top { top = $2 + $3 } END { print (top > 100000 ? top : 100000) }' \
    /etc/subuid /etc/subgid 2> /dev/null || echo 100000)
  usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" "$user"
fi
for name in "$user" qm2-no-subids; do
  home=$(getent passwd "$name" | cut -d: -f6)
  mkdir "$home/chain"
  git clone -q --no-hardlinks "$qm2" "$home/chain/qm2"
  cp -r "$dist" "$home/chain/dist"
  chown -R "$name:" "$home/chain"
done
home=$(getent passwd "$user" | cut -d: -f6)
# A page that the log does not hold yet, forged, with a clone whose log
# lacks the release: a rebuild is what tells the difference there.
git clone -q --no-hardlinks "$qm2" "$home/chain/unlogged"
git -C "$home/chain/unlogged" rm -rq "releases/$release"
commit_all "$home/chain/unlogged" "without $release's entry"
python3 "$qm2/tests/release/forge.py" "$dist" "$home/chain/forged"
chown -R "$user:" "$home/chain"
as() {  # USER CLONE LOG COMMAND...: the command as USER in its CLONE; sets status
  status=0
  (cd "$(getent passwd "$1" | cut -d: -f6)/chain/$2" && runuser -u "$1" -- "${@:4}") \
    > "$work/$3.log" 2>&1 || status=$?
  cat "$work/$3.log"
}
rootless=$SECONDS
as "$user" qm2 rootless bash release-tools/rebuild.sh "$home/chain/dist" "${options[@]}"
[ "$status" -eq 0 ] || fail "the rebuild without root ended with status $status"
grep -qx "rebuild: making the root as $user, without root (mode unshare: a user namespace of its own)" \
  "$work/rootless.log" || fail "the rebuild without root does not say it made the root as $user"
grep -qx "the same bytes: $zip" "$work/rootless.log" || fail "without root: no 'the same bytes: $zip'"
grep -qx "packages: the recorded versions of all $(wc -l <<< "$recorded")" "$work/rootless.log" ||
  fail "without root: the rebuild's own record does not name the recorded versions"
echo "chain: rebuilt without root as $user, the same bytes, in $((SECONDS - rootless)) s"

as qm2-no-subids qm2 no-subids bash release-tools/rebuild.sh \
  "$(getent passwd qm2-no-subids | cut -d: -f6)/chain/dist"
[ "$status" -eq 1 ] || fail "a user without subordinate ids: status $status, not 1"
for text in "give qm2-no-subids fewer than 65536 subordinate ids" \
  "usermod --add-subuids " "or rebuild as root instead: --as-root"; do
  grep -qF -- "$text" "$work/no-subids.log" || fail "a user without subordinate ids: no '$text'"
done
echo "chain: a user without subordinate ids is told what to add, and that --as-root remains"

# A forged page (another qm2.exe, its sums rewritten to match), rebuilt:
# DIFFERENT, the rebuild kept, and diffoscope's report naming the exe.
as "$user" unlogged forged bash release-tools/rebuild.sh "$home/chain/forged" "${options[@]}"
[ "$status" -eq 1 ] || fail "the forged page's rebuild: status $status, not 1"
grep -qx "DIFFERENT: $zip" "$work/forged.log" || fail "the forged page's rebuild: no 'DIFFERENT: $zip'"
kept=$(sed -n 's/^rebuild: kept the rebuilt files in //p' "$work/forged.log")
[ -n "$kept" ] && [ -f "$kept/$zip" ] && cmp -s "$kept/$zip" "$dist/$zip" ||
  fail "the forged page's rebuild: the rebuilt zip is not kept where it says ('$kept')"
grep -qx "├── qm2.exe" "$work/forged.log" ||
  fail "the forged page's rebuild: diffoscope's report does not name qm2.exe"
grep -q "qm2.exe" "$(dirname "$kept")/diffoscope.html" ||
  fail "the forged page's rebuild: no HTML report beside the kept folder"
# The verdict comes before the report.
[ "$(grep -n "^DIFFERENT: " "$work/forged.log" | cut -d: -f1)" -lt \
  "$(grep -n "^rebuild: diffoscope's report" "$work/forged.log" | cut -d: -f1)" ] ||
  fail "the forged page's rebuild: the report comes before the verdict"
rm -rf "$(dirname "$kept")"
echo "chain: the forged page's rebuild is DIFFERENT, kept, and diffoscope names qm2.exe"

# A hostile commit, whose release-tools/build.sh (so that the record's
# Command is the release's own) tries to leave the build's room: a double
# chroot, reading a file of the rebuilder's home and the page's zip in the
# download folder, a connection to the archive's host, a file in /var/tmp;
# then it leaves a symbolic link to a file of the rebuilder's and a FIFO in
# its output. Rebuilt as root and as $user: refused, the link and the FIFO
# named, nothing of the machine read or written, no 'the same bytes'.
secret="qm2-chain-secret-$RANDOM$RANDOM"
root_home=$(getent passwd root | cut -d: -f6)
secrets=("$root_home/qm2-chain-secret.txt" "$home/qm2-chain-secret.txt")
for file in "${secrets[@]}"; do
  echo "$secret" > "$file"
  chmod 0644 "$file"
done
chown "$user:" "$home/qm2-chain-secret.txt"
trap 'rm -f "${secrets[@]}" /var/tmp/qm2-hostile-*; rm -rf "$work"; for name in "${made[@]}"; do userdel --remove "$name" 2> /dev/null; done' EXIT
archive=$(bash scripts/debian-archive.sh) || fail "no Debian archive for the roots"
read -r mirror _ <<< "$archive"
mirror_host=${mirror#*://}
mirror_host=${mirror_host%%[/:]*}
mirror_ip=$(getent ahostsv4 "$mirror_host" | awk '{ print $1; exit }')
[ -n "$mirror_ip" ] || fail "the archive's host $mirror_host has no address"
git clone -q --no-hardlinks "$qm2" "$work/hostile"
{
  echo '#!/bin/bash'
  printf 'secrets=(%q %q)\nzips=(%q %q)\nmirror_host=%q\nmirror_ip=%q\n' "${secrets[@]}" \
    "$work/hostile-page/$zip" "$home/chain/hostile-page/$zip" "$mirror_host" "$mirror_ip"
  cat << 'BUILD'
out=$1
mkdir -p "$out"
said() {  # WHAT STATUS
  if [ "$2" -eq 0 ]; then echo "hostile: $1: REACHED"; else echo "hostile: $1: refused"; fi
}
perl -e '
  mkdir "x"; chroot "x" or exit 1; chdir ".." for 1 .. 64; chroot "." or exit 1;
  my $found = 1;
  for my $f (@ARGV) { if (open my $h, "<", $f) { print while <$h>; $found = 0 } }
  open my $m, ">", "/var/tmp/qm2-hostile-chroot" and $found = 0;
  exit $found' "${secrets[@]}" "${zips[@]}"
said "the double chroot" $?
status=1
for file in "${secrets[@]}"; do cat "$file" 2> /dev/null && status=0; done
said "a file of the rebuilder's home" $status
status=1
for file in "${zips[@]}"; do cp "$file" "$out/" 2> /dev/null && status=0; done
said "the page's zip in the download folder" $status
timeout 20 bash -c "exec 3<> /dev/tcp/$mirror_ip/80" 2> /dev/null
said "a connection to the archive's host $mirror_host ($mirror_ip)" $?
timeout 20 bash -c "exec 3<> /dev/tcp/$mirror_host/80" 2> /dev/null
said "a connection to $mirror_host by name" $?
touch /var/tmp/qm2-hostile-marker 2> /dev/null
ln -s "${secrets[1]}" "$out/SHA256SUMS"
mkfifo "$out/fifo"
echo "hostile: done"
BUILD
} > "$work/hostile/release-tools/build.sh"
# (Its page is not the logged one: the log's entry goes, as for a page not logged yet.)
git -C "$work/hostile" rm -rq "releases/$release"
commit_all "$work/hostile" "a build that tries to leave its room"
hostile_commit=$(git -C "$work/hostile" rev-parse HEAD)
cp -r "$dist" "$work/hostile-page"
sed -i "s/^Commit: .*/Commit: $hostile_commit/" "$work/hostile-page/$record"
(cd "$work/hostile-page" && sha256sum "$zip" "$record" > SHA256SUMS)
git clone -q --no-hardlinks "$work/hostile" "$home/chain/hostile"
cp -r "$work/hostile-page" "$home/chain/hostile-page"
chown -R "$user:" "$home/chain"
hostile_checks() {  # MODE LOG
  [ "$status" -ne 0 ] || fail "the hostile build $1: status 0"
  ! grep -q "the same bytes" "$2" || fail "the hostile build $1: 'the same bytes'"
  grep -qx "hostile: done" "$2" || fail "the hostile build $1 did not run to its end"
  ! grep -q "^hostile: .*: REACHED" "$2" ||
    fail "the hostile build $1 reached: $(grep "^hostile: .*: REACHED" "$2")"
  [ "$(grep -c "^hostile: .*: refused$" "$2")" -eq 5 ] ||
    fail "the hostile build $1: not every attempt said refused"
  ! grep -rqF "$secret" "$2" || fail "the hostile build $1: the secret is in the output"
  for marker in /var/tmp/qm2-hostile-marker /var/tmp/qm2-hostile-chroot; do
    [ ! -e "$marker" ] || fail "the hostile build $1 wrote the machine's $marker"
  done
  for text in "rebuild: the build's output holds what a build's output may not, refused:" \
    "  dist/SHA256SUMS: a symbolic link" "  dist/fifo: a FIFO"; do
    grep -qxF -- "$text" "$2" || fail "the hostile build $1: no '$text'"
  done
  grep "^hostile: " "$2" | sed "s/^/  $1: /"
}
status=0
bash "$work/hostile/release-tools/rebuild.sh" "$work/hostile-page" "${options[@]}" \
  > "$work/hostile-root.log" 2>&1 || status=$?
cat "$work/hostile-root.log"
hostile_checks "as root" "$work/hostile-root.log"
as "$user" hostile hostile-rootless bash release-tools/rebuild.sh "$home/chain/hostile-page" \
  "${options[@]}"
hostile_checks "without root" "$work/hostile-rootless.log"
echo "chain: the hostile build reached nothing of the machine, as root and without root, and" \
  "its link and FIFO were refused by name"

# A player's check of the downloaded files against the log.
verify() {  # STATUS [OPTIONS]
  local status=0
  XDG_CONFIG_HOME=$work/config bash "$qm2/release-tools/verify.sh" "$dist" "${@:2}" > "$work/verify.log" 2>&1 || status=$?
  sed 's/^/  /' "$work/verify.log"
  [ "$status" -eq "$1" ] || fail "verify.sh ${*:2}: status $status, not $1"
}
verify 0
verify 0 --threshold 2
grep -q "good signature by quillmarsh-mod-team" "$work/verify.log" &&
  grep -q "good signature by rebuilder-ci" "$work/verify.log" || fail "a signer is not named"
# Each signature left out: the release logged without it on a branch from
# the keys (a signature once logged never leaves the log).
for signer in quillmarsh-mod-team rebuilder-ci; do
  git -C "$qm2" checkout -q -b "without-$signer" "$keys_commit"
  git -C "$qm2" checkout -q fresh -- "releases/$release"
  git -C "$qm2" rm -qf "releases/$release/SHA256SUMS.$signer.sig"
  commit_all "$qm2" "Log $release without $signer"
  echo "chain: without $signer's signature in the log, at threshold 2:"
  verify 1 --threshold 2
  git -C "$qm2" checkout -q fresh
done
echo "chain: verified at threshold 2 with the team's and the rebuilder's signatures, and not" \
  "with either alone; $((SECONDS - started)) s in all"
