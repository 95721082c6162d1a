#!/usr/bin/env bash
# The log of releases and the signatures a player can require. In a clone
# with throwaway keys committed as the team would (the team's key alone in
# the root commit it signs, then three rebuilders', a certificate
# authority's), a release signed by the team and two rebuilders and logged
# in releases/ by a commit the team key signs: release-tools/verify.sh
# passes it at the default threshold (the team and one rebuilder) and at 1
# and 2, names the log's commit and the trust root it started from, and
# remembers that commit as the next trust root; every other call starts
# from a player's configuration of its own. It fails the release
# with either signature gone, with one key under two names, with a
# certificate signed by a listed authority, and for a forged page however
# it is signed. A retired key's signature counts when the first trusted
# commit that held it is dated before the key's valid-before, and not when
# that commit is dated after it, nor when an earlier commit that held it is
# unsigned. An unsigned change of the keys on top of the log changes no
# verdict; a packager's signature, or a second team key's under a
# rebuilder's name, is no rebuilder's; a page of two zips, or
# whose record is not the log's, is refused; rebuilder-one's key line written
# eleven ways counts exactly where ssh-keygen -Y verify takes it; a name
# with a blank and --threshold 0 are refused. The same checks by hand, as
# the README gives them, agree. The
# log takes a release's sums once and refuses others for the same name; it
# takes a signer's new signature in place of the earlier one, and refuses
# one that does not verify; check-log refuses entries that do not parse or
# name no commit of the history, names a signature that counts for nothing,
# and passes this repository's own log.
#
#   check_log.sh <source dir>
set -euo pipefail
command -v git > /dev/null || { echo "skipped: no git here"; exit 77; }
export LC_ALL=C
src=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The player's configuration goes to folders of the test's own (verify()).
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
# log (this release is logged anew here), with the throwaway keys.
qm2=$work/qm2
git clone -q "$src" "$qm2"
git -C "$qm2" checkout -q --orphan fresh
git -C "$qm2" rm -rqf --ignore-unmatch releases
commit_all "$qm2" "the sources"
for name in team rebuilder rebuilder2 other retiring ca leaf forger; do
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/$name"
done
ssh-keygen -q -s "$work/ca" -I leaf -n quillmarsh-mod-team "$work/leaf.pub"
key() { cut -d' ' -f1,2 "$work/$1.pub"; }
# The root of trust: the team's key alone, in a commit it signs; then the rebuilders'.
echo "quillmarsh-mod-team namespaces=\"file\",valid-after=\"20260101\" $(key team)" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "the team's key" "$work/team"
root=$(git -C "$qm2" rev-parse HEAD)
cat >> "$qm2/keys/allowed_signers" << KEYS
rebuilder-one namespaces="file" $(key rebuilder)
rebuilder-two namespaces="file" $(key other)
rebuilder-three namespaces="file" $(key retiring)
KEYS
commit_signed "$qm2" "the rebuilders' keys" "$work/team"
keyed=$(git -C "$qm2" rev-parse HEAD)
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
commit_signed "$qm2" "Log $release" "$work/team"
logged=$(git -C "$qm2" rev-parse HEAD)
print() { ssh-keygen -l -f "$work/$1.pub" | cut -d' ' -f2; }

# The page as a player downloads it: the zip, and whatever else the page has.
page=$work/page
mkdir "$page"
cp "$dist/qm2-$release.zip" "$page/"
# Each call is a player's first, with a configuration folder of its own (so
# that no trust root an earlier call left decides it), unless $config names
# the folder.
calls=0
verify() {  # STATUS FOLDER [OPTIONS]: verify.sh's status and output in $work/verify.log
  local status=0 want=$1
  shift
  calls=$((calls + 1))
  XDG_CONFIG_HOME=${config:-$work/config-$calls} \
    bash "$qm2/release-tools/verify.sh" "$@" > "$work/verify.log" 2>&1 || status=$?
  [ "$status" -eq "$want" ] ||
    { cat "$work/verify.log"; fail "verify.sh $* ended with $status, not $want"; }
}
says() { grep -qF -- "$1" "$work/verify.log" || { cat "$work/verify.log"; fail "verify.sh: no '$1'"; }; }
# A player's first check starts from the root commit and remembers the log's
# commit; the next one, with the page's other files beside the zip, starts
# from there.
config=$work/player verify 0 "$page"
for line in "good signature by quillmarsh-mod-team with $(print team)" \
  "good signature by rebuilder-one with $(print rebuilder)" \
  "good signature by rebuilder-three with $(print retiring)" \
  "verify: $release: VERIFIED (the log at commit $logged, trust root $root, seen for the first time)"; do
  says "$line"
done
[ "$(grep -v '^#' "$work/player/qm2/trust-root")" = "$logged" ] ||
  fail "the trust root remembered is not the log's commit: $(cat "$work/player/qm2/trust-root")"
cp "$dist"/* "$page/"
config=$work/player verify 0 "$page"
says "verify: $release: VERIFIED (the log at commit $logged, trust root $logged, remembered)"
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

# Thresholds: the log without some signatures, taken out by a signed commit.
without() {  # SIGNER...: a signed commit that takes these signers' signatures out of the entry
  for signer in "$@"; do rm "$entry/SHA256SUMS.$signer.sig"; done
  commit_signed "$qm2" "Log $release without $*" "$work/team"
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

# A retired key's signature counts as ssh-keygen reads the key's line at the
# time of the first trusted commit that held the signature: the earliest
# committer date among the trusted commits that held it, each the team's
# word for its date (a commit the team signs may bring it back dated
# earlier, as a cherry-pick from an older branch does). From a signed commit that logs the release without
# rebuilder-three's signature and retires its key (valid before 2026-01-02,
# in the past whatever the day the test runs), each row's commits bring the
# signature in or take it out. A STEP is "add|drop|other signed|unsigned
# DATE": other changes a file elsewhere, DATE "now" is the clock's. FIRST is
# the step whose commit is the first trusted one to hold the signature.
cp "$dist/SHA256SUMS.rebuilder-three.sig" "$work/late.sig"
git -C "$qm2" checkout -q -B retired "$keyed"
git -C "$qm2" checkout -q "$logged" -- releases
rm "$entry/SHA256SUMS.rebuilder-three.sig"
sed -i "s|^rebuilder-three namespaces=\"file\" |rebuilder-three namespaces=\"file\",valid-after=\"20250101\",valid-before=\"20260102\" |" \
  "$qm2/keys/allowed_signers"
commit_signed "$qm2" "Log $release; retire rebuilder-three's key" "$work/team"
retired=$(git -C "$qm2" rev-parse HEAD)
dated() {  # WANT FIRST STEP...: verify.sh at threshold 3 ends with WANT after the steps
  local want=$1 first=$2 i=0 action how when held=
  shift 2
  git -C "$qm2" reset -q --hard "$retired"
  for step in "$@"; do
    i=$((i + 1))
    read -r action how when <<< "$step"
    case $action in
      add) cp "$work/late.sig" "$entry/SHA256SUMS.rebuilder-three.sig" ;;
      drop) rm "$entry/SHA256SUMS.rebuilder-three.sig" ;;
      other) echo "$step" >> "$qm2/notes.txt" ;;
    esac
    [ "$when" = now ] && when=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    if [ "$how" = signed ]; then
      GIT_COMMITTER_DATE=$when commit_signed "$qm2" "$action rebuilder-three's signature" "$work/team"
    else
      GIT_COMMITTER_DATE=$when commit_all "$qm2" "$action rebuilder-three's signature"
    fi
    [ "$i" != "$first" ] || held=$(git -C "$qm2" log -1 --format=%ct)
  done
  verify "$want" "$page" --threshold 3
  if [ "$want" = 0 ]; then
    says "good signature by rebuilder-three with $(print retiring)"
  else
    says "SHA256SUMS.rebuilder-three.sig: does not verify with rebuilder-three's keys in keys/allowed_signers"
    says ", nor when the first trusted commit held it ($(date -u -d "@$held" '+%Y-%m-%d %H:%M:%S UTC')): not counted"
    says "not enough good signatures: 2, needed 3"
  fi
}
dated 0 1 "add signed 2026-01-01T12:00:00Z"
dated 0 3 "add signed now" "drop signed now" "add signed 2026-01-01T12:00:00Z"
dated 1 1 "add signed 2026-03-01T12:00:00Z"
dated 1 2 "add unsigned 2026-01-01T12:00:00Z" "other signed now"
# check-log names the signature that counts for nothing, and passes.
files check-log > "$work/check.log" 2>&1 || { cat "$work/check.log"; fail "check-log fails a log with a retired key's late signature"; }
grep -qF "releases/$release/SHA256SUMS.rebuilder-three.sig: does not verify" "$work/check.log" ||
  { cat "$work/check.log"; fail "check-log does not name the late signature"; }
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
# After the lines that name the trust root and the log's commit, the verdict
# comes first.
grep -v -e '^verify: the root commit .* seen here for the first time' -e '^verify: the log: commit ' \
  "$work/verify.log" | head -n 1 | grep -q "^verify: $release: NOT VERIFIED" ||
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
echo "retired key: its signature counts when the first trusted commit that held it is dated" \
  "before its valid-before; not after, nor on a forged page with a backdated record"
git -C "$qm2" checkout -q fresh

# A certificate signed by a listed authority is no key of the log's: its
# signature, logged in place of the team's, counts for nothing, and the
# authority's line is named.
back
cp "$entry/SHA256SUMS" "$work/leaf-sums"
ssh-keygen -q -Y sign -f "$work/leaf-cert.pub" -n file "$work/leaf-sums"
cp "$work/leaf-sums.sig" "$entry/SHA256SUMS.quillmarsh-mod-team.sig"
echo "quillmarsh-mod-team cert-authority,namespaces=\"file\" $(key ca)" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "a certificate authority, and a certificate's signature" "$work/team"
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

# What counts is the log's commit, and the page only where it is the log's.
# An unsigned commit on top that takes the rebuilders' keys out changes no
# verdict: the log and its keys stay at the signed commit.
back
sed -i '/^rebuilder-/d' "$qm2/keys/allowed_signers"
commit_all "$qm2" "the rebuilders' keys taken out, unsigned"
verify 0 "$page" --threshold 3
says "verify: the log: commit $logged,"
# A signer that is no rebuilder (a packager) counts toward --threshold, never
# as the default threshold's rebuilder.
back
rm "$entry/SHA256SUMS.rebuilder-one.sig" "$entry/SHA256SUMS.rebuilder-three.sig"
echo "packager namespaces=\"file\" $(key forger)" >> "$qm2/keys/allowed_signers"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$entry/SHA256SUMS"
mv "$entry/SHA256SUMS.sig" "$entry/SHA256SUMS.packager.sig"
commit_signed "$qm2" "a packager's key and signature" "$work/team"
verify 1 "$page"
says "good signature by packager with $(print forger)"
says "needed: the team's (quillmarsh-mod-team), and a rebuilder's"
verify 0 "$page" --threshold 2
# A second team key, listed as a rebuilder too, is no rebuilder for the
# default threshold.
back
rm "$entry/SHA256SUMS.rebuilder-one.sig" "$entry/SHA256SUMS.rebuilder-three.sig"
printf 'quillmarsh-mod-team namespaces="file" %s\nrebuilder-x namespaces="file" %s\n' \
  "$(key rebuilder2)" "$(key rebuilder2)" >> "$qm2/keys/allowed_signers"
ssh-keygen -q -Y sign -f "$work/rebuilder2" -n file "$entry/SHA256SUMS"
mv "$entry/SHA256SUMS.sig" "$entry/SHA256SUMS.rebuilder-x.sig"
commit_signed "$qm2" "a second team key, listed as a rebuilder too, and its signature" "$work/team"
verify 1 "$page"
says "good signature by rebuilder-x with $(print rebuilder2)"
says "needed: the team's (quillmarsh-mod-team), and a rebuilder's"
verify 0 "$page" --threshold 2
# A page of two zips, or whose record is not the log's beside the log's
# sums and zip, is refused before any signature is named.
back
mkdir "$work/two" "$work/record"
cp "$page/qm2-$release.zip" "$work/two/"
cp "$page/qm2-$release.zip" "$work/two/qm2-9.9.9.9.zip"
verify 1 "$work/two"
says "must hold one release zip"
cp "$page/qm2-$release.zip" "$entry/SHA256SUMS" "$entry/qm2-$release-build.txt" "$work/record/"
sed -i 's/^Date: .*/Date: 2026-12-13/' "$work/record/qm2-$release-build.txt"
verify 1 "$work/record"
says "FAILED: the download's qm2-$release-build.txt is not the log's"
grep -q "good signature by" "$work/verify.log" && { cat "$work/verify.log"; fail "a record not the log's: a signature named"; }
echo "the log's commit: an unsigned change of the keys on top changes nothing; a packager is no" \
  "rebuilder; two zips, or a record not the log's, refused"

# The lines of keys/allowed_signers as OpenSSH reads them: rebuilder-one's
# line written each way, in a change the team signs; verify.sh counts its
# signature exactly when ssh-keygen -Y verify takes it by hand.
k1=$(key rebuilder)
while IFS= read -r line; do
  back
  grep -v "^rebuilder-one " "$qm2/keys/allowed_signers" > "$work/keys"
  printf '%s\n' "$line" >> "$work/keys"
  cp "$work/keys" "$qm2/keys/allowed_signers"
  commit_signed "$qm2" "rebuilder-one's line: $line" "$work/team"
  hand=1
  (cd "$entry" && TZ=UTC0 ssh-keygen -Y verify -f ../../keys/allowed_signers -I rebuilder-one \
    -n file -s SHA256SUMS.rebuilder-one.sig < SHA256SUMS > /dev/null 2>&1) || hand=0
  counted=1
  XDG_CONFIG_HOME=$work/lines bash "$qm2/release-tools/verify.sh" "$page" --threshold 3 \
    > "$work/verify.log" 2>&1 || counted=0
  rm -rf "$work/lines"
  [ "$hand" = "$counted" ] || { cat "$work/verify.log"; fail "'$line': by hand $hand, verify.sh $counted (1: counted)"; }
  case $line in
    *git,file*|*NAMESPACES*|'"rebuilder-one"'*|*19990101Z*|*NameSpaces*) [ "$hand" = 1 ] || fail "'$line': ssh-keygen refused it" ;;
    *) [ "$hand" = 0 ] || fail "'$line': ssh-keygen took it" ;;
  esac
done << LINES
rebuilder-one NAMESPACES="file" $k1
rebuilder-one NameSpaces="file",Valid-After="20200101" $k1
rebuilder-one namespaces="git,file" $k1
"rebuilder-one" namespaces="file" $k1
rebuilder-one namespaces="file",valid-after="19990101Z" $k1
rebuilder-one namespaces="git",namespaces="file" $k1
rebuilder-one namespaces="file",valid-after="2031-01-01" $k1
rebuilder-one namespaces="file",valid-after="20990101" $k1
rebuilder-one namespaces=file $k1
rebuilder-one namespaces="git" $k1
rebuilder-two namespaces="file" $k1
LINES
echo "rebuilder-one's line written eleven ways: verify.sh counts it exactly where ssh-keygen does"
# A name in the entry that holds a blank is refused by name.
back
cp "$entry/SHA256SUMS.rebuilder-one.sig" "$entry/SHA256SUMS x.sig"
commit_signed "$qm2" "a name with a blank" "$work/team"
verify 1 "$page"
says "is named with a blank, a line end or a control character"
back
verify 2 "$page" --threshold 0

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
# A signer's new signature (by a key added for them) takes the place of the
# earlier one, and counts; one that does not verify is refused, and the
# entry keeps what it holds.
echo "rebuilder-one namespaces=\"file\" $(key rebuilder2)" >> "$qm2/keys/allowed_signers"
commit_signed "$qm2" "rebuilder-one's second key" "$work/team"
again=$work/again
cp -r "$dist" "$again"
files sign "$work/rebuilder2" "$again" --unconfirmed > /dev/null
cmp -s "$again/SHA256SUMS.rebuilder-one.sig" "$entry/SHA256SUMS.rebuilder-one.sig" &&
  fail "the second key's signature is the first's"
files log "$again" > "$work/log.log" 2>&1 || { cat "$work/log.log"; fail "the log refused a signer's new signature"; }
grep -qF "SHA256SUMS.rebuilder-one.sig (in place of the signer's earlier one)" "$work/log.log" ||
  { cat "$work/log.log"; fail "log does not say that it replaced the signature"; }
cmp "$again/SHA256SUMS.rebuilder-one.sig" "$entry/SHA256SUMS.rebuilder-one.sig" ||
  fail "the entry does not hold the signer's new signature"
[ "$(git -C "$qm2" status --porcelain)" = " M releases/$release/SHA256SUMS.rebuilder-one.sig" ] ||
  fail "log changed more than the signature: $(git -C "$qm2" status --porcelain)"
commit_signed "$qm2" "Log rebuilder-one's new signature of $release" "$work/team"
verify 0 "$page" --threshold 3
says "good signature by rebuilder-one with $(print rebuilder2)"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$again/SHA256SUMS"
mv "$again/SHA256SUMS.sig" "$again/SHA256SUMS.rebuilder-one.sig"
files log "$again" > "$work/log.log" 2>&1 && fail "the log took a signature that does not verify"
grep -qF "SHA256SUMS.rebuilder-one.sig does not verify with rebuilder-one's keys" "$work/log.log" ||
  { cat "$work/log.log"; fail "no reason given for the refused signature"; }
git -C "$qm2" diff --quiet HEAD || fail "the refused signature changed the entry"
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
sed -i "s/^Commit: .*/Commit: $(git -C "$qm2" rev-parse origin/HEAD)/" "$entry/qm2-$release-build.txt"
(cd "$entry" && sed -i "2 s/^[0-9a-f]*/$(sha256sum < "qm2-$release-build.txt" | cut -d' ' -f1)/" SHA256SUMS)
commit_all "$qm2" "a commit off HEAD's history"
check_log "is not in the history of this checkout's HEAD"
sed -i 's/$/\r/' "$entry/SHA256SUMS"
commit_all "$qm2" "CRLF"
check_log "SHA256SUMS has CRLF line ends"
python3 "$src/tests/release/make_entry.py" "$work/dirty" "$release" "$(git -C "$qm2" rev-parse HEAD)" "" " M README.md"
cp "$work/dirty/SHA256SUMS" "$work/dirty/qm2-$release-build.txt" "$entry/"
commit_all "$qm2" "a record of a working tree"
check_log "its record's tree is not the commit alone"
# Files of the log larger than a page's may be are refused by their size,
# never read: a record of 2 MiB, a signature of 16 KiB.
head -c $((2 << 20)) /dev/zero | tr '\0' x >> "$entry/qm2-$release-build.txt"
commit_all "$qm2" "a record of 2 MiB"
check_log "bytes, more than the 1048576 such a file may have: not read"
head -c 16384 /dev/zero > "$entry/SHA256SUMS.rebuilder-one.sig"
commit_all "$qm2" "a signature of 16 KiB"
check_log "bytes, more than the 8192 such a file may have: not read"
# A log's folder whose listing alone is over 1 MiB (25,000 names) is
# refused by the size of its tree, never listed.
(cd "$entry" && seq -f "stray-%040g" 25000 | xargs touch)
commit_all "$qm2" "a folder of 25,000 names"
check_log "lists more than a log's folder may"
echo "log: one set of sums per release name, a signer's new signature in place of the earlier" \
  "one; check-log refuses a stray file, a tree for a commit, a commit off HEAD's history, CRLF" \
  "line ends, a record of a working tree, and a record, a signature or a folder over its size unread"
# A refusal that lists its causes a line each (as sign.sh lists the versions
# the archive lacks) keeps its lines, each escaped.
/usr/bin/python3 - "$src/release-tools/libexec" > /dev/null 2> "$work/refusal.log" << 'PY' || true
import sys
sys.path.insert(0, sys.argv[1])
sys.argv = ["release_files.py", "check-log"]
import published
import release_files
def refuse():
    raise published.Refused("the archive lacks:\n  binutils: recorded 99.0-1\x1b[2J")
release_files.check_log = refuse
sys.exit(release_files.main())
PY
grep -qxF '  binutils: recorded 99.0-1\x1b[2J' "$work/refusal.log" ||
  { cat -A "$work/refusal.log"; fail "a refusal's lines are not kept, each escaped"; }
echo "verify, genuine release:"
sed 's/^/  /' "$work/genuine.log"
echo "verify, at threshold 1 without the rebuilder's signature:"
sed 's/^/  /' "$work/threshold1.log"
echo "verify, a forged page:"
sed 's/^/  /' "$work/forged.log"
