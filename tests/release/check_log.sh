#!/usr/bin/env bash
# The log of releases and the signatures a player can require. In a clone
# with throwaway keys committed as the team would (the team's, two
# rebuilders', one the team later retires, a certificate authority's), a
# release signed by the team and a rebuilder and logged in releases/:
# release-tools/verify.sh passes it at the default threshold (the team and one
# other signer) and at 1 and 2, and fails it with either signature gone, with
# one key under two names, with a signature that entered the log after its
# key was retired (whatever the record's date), with a certificate signed by
# a listed authority, and for a forged page however it is signed. The same
# checks by hand, as the README gives them, agree. The log takes a release's
# sums once and refuses others for the same name; check-log refuses entries
# that do not parse or name no commit of the history, and passes this
# repository's own log.
#
#   check_log.sh <source dir>
set -euo pipefail
command -v git > /dev/null || { echo "skipped: no git here"; exit 77; }
export LC_ALL=C
src=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The player's remembered root key goes to a folder of the test's own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config
. "$src/tests/release/sources.sh"

# This repository's own log: every entry parses and names a commit of the
# history. A shallow clone lacks the history to tell.
if [ "$(git -C "$src" rev-parse --is-shallow-repository 2> /dev/null)" = false ]; then
  /usr/bin/python3 "$src/release-tools/libexec/release_files.py" check-log > "$work/own.log" 2>&1 ||
    { cat "$work/own.log"; fail "this repository's releases/ does not check"; }
  echo "the repository's log: $(tr '\n' ' ' < "$work/own.log")"
fi

# A clone of the sources as committed, on a history of its own without the
# log (this release is logged anew here, and an entry once logged never
# leaves the log), with the throwaway keys.
qm2=$work/qm2
git clone -q "$src" "$qm2"
git -C "$qm2" checkout -q --orphan fresh
git -C "$qm2" rm -rqf --ignore-unmatch releases
commit_all "$qm2" "the sources"
for name in team rebuilder other retiring ca leaf forger; do
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/$name"
done
ssh-keygen -q -s "$work/ca" -I leaf -n quillmarsh-mod-team "$work/leaf.pub"
key() { cut -d' ' -f1,2 "$work/$1.pub"; }
# The root of trust: the team's key alone, in a commit it signs; then the rebuilders'.
echo "quillmarsh-mod-team namespaces=\"file\",valid-after=\"20260101\" $(key team)" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "the team's key" "$work/team"
cat >> "$qm2/keys/allowed_signers" << KEYS
rebuilder-one namespaces="file" $(key rebuilder)
rebuilder-two namespaces="file" $(key other)
rebuilder-three namespaces="file" $(key retiring)
KEYS
commit_signed "$qm2" "the rebuilders' keys" "$work/team"
release=$(sed -n 's/^## \[\([0-9][^]]*\)\] - .*/\1/p' "$qm2/CHANGELOG.md" | head -n 1)
dist=$work/dist
bash "$qm2/release-tools/build.sh" --sign "$work/team" --unconfirmed "$dist" "$work/build" > "$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "the signed release failed"; }
files() { /usr/bin/python3 "$qm2/release-tools/libexec/release_files.py" "$@"; }
files sign "$work/rebuilder" "$dist" --unconfirmed > /dev/null
files sign "$work/retiring" "$dist" --unconfirmed > /dev/null
files log "$dist" > "$work/log.log" || { cat "$work/log.log"; fail "the release was not logged"; }
entry=$qm2/releases/$release
[ "$(ls "$entry")" = "$(printf '%s\n' SHA256SUMS SHA256SUMS.quillmarsh-mod-team.sig \
  SHA256SUMS.rebuilder-one.sig SHA256SUMS.rebuilder-three.sig "qm2-$release-build.txt")" ] ||
  fail "the log entry holds: $(ls "$entry" | tr '\n' ' ')"
cmp "$dist/SHA256SUMS" "$entry/SHA256SUMS" || fail "the log's SHA256SUMS is not the release's"
commit_all "$qm2" "Log $release"
logged=$(git -C "$qm2" rev-parse HEAD)
print() { ssh-keygen -l -f "$work/$1.pub" | cut -d' ' -f2; }

# The page as a player downloads it: the zip, and whatever else the page has.
page=$work/page
mkdir "$page"
cp "$dist/qm2-$release.zip" "$page/"
verify() {  # STATUS FOLDER [OPTIONS]: verify.sh's status and output in $work/verify.log
  local status=0 want=$1
  shift
  bash "$qm2/release-tools/verify.sh" "$@" > "$work/verify.log" 2>&1 || status=$?
  [ "$status" -eq "$want" ] ||
    { cat "$work/verify.log"; fail "verify.sh $* ended with $status, not $want"; }
}
says() { grep -qF -- "$1" "$work/verify.log" || { cat "$work/verify.log"; fail "verify.sh: no '$1'"; }; }
verify 0 "$page"
for line in "good signature by quillmarsh-mod-team with $(print team)" \
  "good signature by rebuilder-one with $(print rebuilder)" \
  "good signature by rebuilder-three with $(print retiring)" "$release: VERIFIED"; do
  says "$line"
done
cp "$dist"/* "$page/"
verify 0 "$page"
cp "$work/verify.log" "$work/genuine.log"

# By hand, as docs/players.md says: the zip's SHA256 on its line of the log's
# SHA256SUMS, then each of the log's signatures, its signer found by
# find-principals, verified against the repository's keys.
zip_line=$(grep "  qm2-$release.zip\$" "$entry/SHA256SUMS" | cut -d' ' -f1)
[ "$(sha256sum < "$page/qm2-$release.zip" | cut -d' ' -f1)" = "$zip_line" ] ||
  fail "by hand: the genuine zip's SHA256 is not on the log's line"
(
  cd "$entry"
  for sig in SHA256SUMS.*.sig; do
    signer=${sig#SHA256SUMS.}
    signer=${signer%.sig}
    [ "$(ssh-keygen -Y find-principals -f ../../keys/allowed_signers -s "$sig" < SHA256SUMS)" = "$signer" ] ||
      fail "by hand: find-principals does not name $signer for $sig"
    ssh-keygen -Y verify -f ../../keys/allowed_signers -I "$signer" -n file -s "$sig" < SHA256SUMS
  done
) > "$work/hand.log" 2>&1 || { cat "$work/hand.log"; fail "by hand: a logged signature fails"; }
for signer in "quillmarsh-mod-team with ED25519 key $(print team)" \
  "rebuilder-one with ED25519 key $(print rebuilder)"; do
  grep -qx "Good \"file\" signature for $signer" "$work/hand.log" ||
    { cat "$work/hand.log"; fail "by hand: no good signature for $signer"; }
done
echo "by hand: the genuine zip is on the log's line, and the log's signatures are good"

# Thresholds: the release logged without some signatures (a signature once
# logged is never taken out: the log's commit is made anew without them).
without() {  # SIGNER...: the log commit made without these signers' signatures
  for signer in "$@"; do git -C "$qm2" rm -q "releases/$release/SHA256SUMS.$signer.sig"; done
  git -C "$qm2" -c user.name=test -c user.email=test@invalid commit -q --amend -m "Log, without $*"
}
back() { git -C "$qm2" reset -q --hard "$logged"; }
without rebuilder-three
verify 0 "$page"
verify 0 "$page" --threshold 2
verify 1 "$page" --threshold 3
says "not enough good signatures: 2, needed 3 by distinct keys of distinct signers"
without rebuilder-one
verify 1 "$page"
says "needed the team's (quillmarsh-mod-team), and a rebuilder's (rebuilder-NAME)"
verify 1 "$page" --threshold 2
verify 0 "$page" --threshold 1
cp "$work/verify.log" "$work/threshold1.log"
back
without rebuilder-three quillmarsh-mod-team
verify 1 "$page"
verify 1 "$page" --threshold 2
says "1 good signature(s) by distinct keys"
back
echo "threshold: 2 of team and rebuilder pass, 1 of either fails at 2 and passes at 1"

# One key under two names counts once: the team's signature logged again as
# a rebuilder's, with the team's key listed for that rebuilder too.
without rebuilder-one rebuilder-three
echo "rebuilder-one namespaces=\"file\" $(key team)" >> "$qm2/keys/allowed_signers"
cp "$entry/SHA256SUMS.quillmarsh-mod-team.sig" "$entry/SHA256SUMS.rebuilder-one.sig"
commit_signed "$qm2" "one key, two names" "$work/team"
verify 1 "$page"
says "good signature by rebuilder-one with $(print team)"
says "1 good signature(s) by distinct keys"
verify 1 "$page" --threshold 2
back
echo "one key under two names: counted once"

# A key retired after it signed keeps that signature; a signature that
# enters the log after the key's retirement counts for nothing, though the
# record is dated before it and the key was valid on that date.
# The retirement is the commit; its valid-before lies in the past, whatever
# the day the test runs, and no committed date decides anything.
retire() {
  sed -i "s|^rebuilder-three namespaces=\"file\" |rebuilder-three namespaces=\"file\",valid-after=\"20250101\",valid-before=\"20260102\" |" \
    "$qm2/keys/allowed_signers"
  commit_signed "$qm2" "retire rebuilder-three's key" "$work/team"
}
retire
verify 0 "$page" --threshold 3
says "good signature by rebuilder-three with $(print retiring)"
back
without rebuilder-three
retire
cp "$dist/SHA256SUMS.rebuilder-three.sig" "$entry/"
commit_all "$qm2" "rebuilder-three's signature, after the retirement"
verify 1 "$page" --threshold 3
says "SHA256SUMS.rebuilder-three.sig: made with rebuilder-three's key $(print retiring), but the key was retired in commit"
# The retired key signs a forged page whose record is backdated to a day
# the key was valid: the page's signature is not the log's, and counts not.
forged=$work/forged
/usr/bin/python3 "$src/tests/release/forge.py" "$dist" "$forged" --date 2026-03-01
ssh-keygen -q -Y sign -f "$work/retiring" -n file "$forged/SHA256SUMS"
mv "$forged/SHA256SUMS.sig" "$forged/SHA256SUMS.rebuilder-three.sig"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$forged/SHA256SUMS"
mv "$forged/SHA256SUMS.sig" "$forged/SHA256SUMS.quillmarsh-mod-team.sig"
echo "quillmarsh-mod-team namespaces=\"file\" $(key forger)" > "$forged/allowed_signers"
verify 1 "$forged"
cp "$work/verify.log" "$work/forged.log"
# By hand, the forged zip's SHA256 is not on the log's line.
! grep -q "^$(sha256sum < "$forged/qm2-$release.zip" | cut -d' ' -f1)  " "$entry/SHA256SUMS" ||
  fail "by hand: the forged zip's SHA256 is on the log's line"
for line in "NOT VERIFIED: the download is not the release the log holds" "is not the log's" \
  "the download's SHA256SUMS is not the log's"; do
  says "$line"
done
head -n 2 "$work/verify.log" | grep -q "NOT VERIFIED" ||
  { cat "$work/verify.log"; fail "a forged page: NOT VERIFIED does not come first"; }
grep -q "good signature by" "$work/verify.log" &&
  { cat "$work/verify.log"; fail "a forged page: a signature called good"; }
# The genuine zip beside the forged page's signatures and keys: those count for nothing.
mkdir "$work/mixed"
cp "$page/qm2-$release.zip" "$forged"/*.sig "$forged/allowed_signers" "$work/mixed/"
verify 1 "$work/mixed" --threshold 3
for line in "SHA256SUMS.quillmarsh-mod-team.sig of the download is not in the log: not counted" \
  "SHA256SUMS.rebuilder-three.sig of the download is not in the log: not counted" \
  "the download's allowed_signers is not used"; do
  says "$line"
done
echo "retired key: what it signed before counts; its signature logged after, or on a forged page" \
  "with a backdated record, does not"

# A certificate signed by a listed authority is no key of the log's: its
# signature, logged, counts for nothing, and the authority's line is named.
back
cp "$entry/SHA256SUMS" "$work/leaf-sums"
ssh-keygen -q -Y sign -f "$work/leaf-cert.pub" -n file "$work/leaf-sums"
without quillmarsh-mod-team
cp "$work/leaf-sums.sig" "$entry/SHA256SUMS.quillmarsh-mod-team.sig"
git -C "$qm2" add -A
git -C "$qm2" -c user.name=test -c user.email=test@invalid commit -q --amend -m "a certificate's signature"
echo "quillmarsh-mod-team cert-authority,namespaces=\"file\" $(key ca)" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "a certificate authority" "$work/team"
verify 1 "$page"
says "not used: keys/allowed_signers line"
says "which no plain line of keys/allowed_signers lists for quillmarsh-mod-team: not counted"
grep -q "good signature by quillmarsh-mod-team" "$work/verify.log" &&
  { cat "$work/verify.log"; fail "a certificate's signature counts"; }
files fingerprints > "$work/prints.log"
grep -qF "quillmarsh-mod-team $(print ca) (keys/allowed_signers line" "$work/prints.log" &&
  grep -qF "is a certificate authority line" "$work/prints.log" ||
  { cat "$work/prints.log"; fail "fingerprints does not name the authority's line for what it is"; }
files check-log > "$work/check.log" 2>&1 && { cat "$work/check.log"; fail "check-log took the authority's line"; }
grep -qF "is a certificate authority line" "$work/check.log" || { cat "$work/check.log"; fail "check-log: no authority named"; }
echo "certificate authority: a listed authority's certificate signs nothing that counts"

# The log takes a release's sums once: another set for the same name is
# refused, and nothing in the entry changes.
back
other=$work/other-sums
cp -r "$forged" "$other"
rm "$other"/*.sig "$other/allowed_signers"
sed -i 's/^Date: .*/Date: 2026-12-13/' "$other/qm2-$release-build.txt"
(cd "$other" && sha256sum "qm2-$release.zip" "qm2-$release-build.txt" > SHA256SUMS)
files log "$other" > "$work/log.log" 2>&1 && fail "the log took other sums for $release"
grep -q "already logs other sums for $release" "$work/log.log" || { cat "$work/log.log"; fail "no reason given"; }
git -C "$qm2" diff --quiet HEAD || fail "the refused log changed the entry"
# check-log refuses an entry that does not parse or names no commit of the
# history, and one with a stray file.
check_log() {  # TEXT: check-log fails naming TEXT; the entry is restored after
  files check-log > "$work/check.log" 2>&1 && { cat "$work/check.log"; fail "check-log passed: $1"; }
  grep -qF -- "$1" "$work/check.log" || { cat "$work/check.log"; fail "check-log: no '$1'"; }
  git -C "$qm2" reset -q --hard HEAD~1
}
files check-log > "$work/check.log" || { cat "$work/check.log"; fail "check-log fails the genuine log"; }
touch "$entry/notes.txt"
commit_all "$qm2" "a stray file"
check_log "holds files that are not part of a release: ['notes.txt']"
sed -i "s/^Commit: .*/Commit: $(git -C "$qm2" rev-parse 'HEAD^{tree}')/" "$entry/qm2-$release-build.txt"
(cd "$entry" && sed -i "2 s/^[0-9a-f]*/$(sha256sum < "qm2-$release-build.txt" | cut -d' ' -f1)/" SHA256SUMS)
commit_all "$qm2" "a tree for a commit"
check_log "is a tree of this repository, not a commit"
sed -i 's/$/\r/' "$entry/SHA256SUMS"
commit_all "$qm2" "CRLF"
check_log "SHA256SUMS has CRLF line ends"
echo "log: one set of sums per release name; check-log refuses a stray file, a tree for a" \
  "commit and CRLF line ends"
echo "verify, genuine release:"
sed 's/^/  /' "$work/genuine.log"
echo "verify, at threshold 1 without the rebuilder's signature:"
sed 's/^/  /' "$work/threshold1.log"
echo "verify, a forged page:"
sed 's/^/  /' "$work/forged.log"
