#!/usr/bin/env bash
# The log's history as verify.sh and check-log read it. In a repository of
# the release tools as committed, with throwaway keys, an honest history (a
# root team key alone and signed by itself, a release logged, the team key
# rotated by a commit the old key signs and then retired, a rebuilder's late
# signature, a rebuilder retired) ends VERIFIED, first seen, remembered and
# pinned, and the by-hand check says Good in a clone made with
# core.autocrlf=true. Then each attack, on a branch of its own, ends NOT
# VERIFIED with its cause named: a push that rewrites an entry, an unsigned
# key change, a retired key's signature by a merge, with the retirement, by
# un-retiring or under another name, an octopus merge, one person's two
# keys, a key valid only in the future, a mirror whose root lists more keys
# (pinned), a mirror with another root (remembered), a name with a blank, a
# shallow clone, GIT_DIR, grafts and replace refs; and check-log refuses
# each history. A table of history cases follows: a leaked team key or a
# retirement undone by an unsigned merge that keeps an older commit's keys,
# a retirement undone by a signed one, a signature on a side line retired in
# the merge, a key change signed by its own new key, by a key added unsigned
# or by a team key valid only from 2099, a root with a second line, an
# unrelated history's keys, one line with two names, an entry logged under
# another release's name; and an innocent unsigned merge of a signed team key. The keys file's lines are read as ssh-keygen reads them, and
# innocent merges change no verdict. The player's configuration is the
# test's own; no verdict hangs on today's date.
#
#   check_history.sh <source dir>
set -euo pipefail
command -v git > /dev/null && command -v ssh-keygen > /dev/null ||
  { echo "skipped: no git or ssh-keygen here"; exit 77; }
export LC_ALL=C
src=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
for name in GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_CONFIG_PARAMETERS; do
  unset "$name"
done
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
# The player's remembered root key goes to a folder of the test's own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config

# The release tools as committed, in a repository of their own.
log=$work/log
mkdir -p "$log/keys"
git -C "$src" archive HEAD release-tools .gitattributes keys/allowed_signers | tar -x -C "$log"
git -C "$log" init -q -b main
day=0
commit() {  # MESSAGE [KEY]: everything, one commit a day later, signed by KEY if given
  day=$((day + 1))
  local when
  when=$(date -u -d "2031-01-01 12:00 UTC + $day days" +%Y-%m-%dT%H:%M:%SZ)
  git -C "$log" add -A
  if [ $# -gt 1 ]; then
    GIT_COMMITTER_DATE=$when GIT_AUTHOR_DATE=$when git -C "$log" -c user.name=test \
      -c user.email=test@invalid -c gpg.format=ssh -c user.signingkey="$work/$2" \
      commit -q -S -m "$1"
  else
    GIT_COMMITTER_DATE=$when GIT_AUTHOR_DATE=$when git -C "$log" -c user.name=test \
      -c user.email=test@invalid commit -q -m "$1"
  fi
}
today() { date -u -d "2031-01-01 + $((day + 1)) days" +%Y%m%d; }  # the date of the next commit
commit "the tools"
tools=$(git -C "$log" rev-parse HEAD)
for name in team team2 team3 one two three four forger; do
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/$name"
done
key() { cut -d' ' -f1,2 "$work/$1.pub"; }
print() { ssh-keygen -l -f "$work/$1.pub" | cut -d' ' -f2; }
sign() {  # KEY SIGNER RELEASE: KEY's signature of the log's sums, as SIGNER's
  ssh-keygen -q -Y sign -f "$work/$1" -n file "$log/releases/$3/SHA256SUMS"
  mv "$log/releases/$3/SHA256SUMS.sig" "$log/releases/$3/SHA256SUMS.$2.sig"
}
echo "quillmarsh-mod-team namespaces=\"file\" $(key team)" >> "$log/keys/allowed_signers"
commit "the first team key" team
root=$(git -C "$log" rev-parse HEAD)
cat >> "$log/keys/allowed_signers" << KEYS
rebuilder-one namespaces="file" $(key one)
rebuilder-two namespaces="file" $(key two)
rebuilder-three namespaces="file" $(key three)
KEYS
commit "the rebuilders' keys" team
release=1.0.0.1
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/dist" "$release" "$tools"
mkdir -p "$log/releases/$release"
cp "$work/dist/SHA256SUMS" "$work/dist/qm2-$release-build.txt" "$log/releases/$release/"
sign team quillmarsh-mod-team "$release"
sign one rebuilder-one "$release"
commit "Log $release"
# The rotation: the new team key added in a commit the old one signs, the
# old one retired in a commit the new one signs.
echo "quillmarsh-mod-team namespaces=\"file\" $(key team2)" >> "$log/keys/allowed_signers"
commit "a second team key" team
before_retirement=$(git -C "$log" rev-parse HEAD)
sed -i "s|^quillmarsh-mod-team namespaces=\"file\" $(key team)|quillmarsh-mod-team namespaces=\"file\",valid-before=\"$(today)\" $(key team)|" \
  "$log/keys/allowed_signers"
commit "retire the first team key" team2
sign three rebuilder-three "$release"
commit "rebuilder-three's signature, late"
before_two=$(git -C "$log" rev-parse HEAD)
sed -i "s|^rebuilder-two namespaces=\"file\" |rebuilder-two namespaces=\"file\",valid-before=\"$(today)\" |;
  s|^rebuilder-three namespaces=\"file\" |rebuilder-three namespaces=\"file\",valid-before=\"$(today)\" |" \
  "$log/keys/allowed_signers"
commit "retire rebuilder-two's and rebuilder-three's keys" team2
honest=$(git -C "$log" rev-parse HEAD)

page=$work/page
mkdir "$page"
cp "$work/dist/qm2-$release.zip" "$page/"
verify() {  # STATUS FOLDER [OPTIONS]: verify.sh's status, its output in $work/verify.log
  local status=0 want=$1
  shift
  bash "$log/release-tools/verify.sh" "$@" > "$work/verify.log" 2>&1 || status=$?
  [ "$status" -eq "$want" ] ||
    { cat "$work/verify.log"; fail "verify.sh $* ended with $status, not $want"; }
}
says() { grep -qF -- "$1" "$work/verify.log" || { cat "$work/verify.log"; fail "verify.sh: no '$1'"; }; }
never() { ! grep -qF -- "$1" "$work/verify.log" || { cat "$work/verify.log"; fail "verify.sh: '$1'"; }; }
files() { /usr/bin/python3 "$log/release-tools/libexec/release_files.py" "$@"; }
check_log() {  # 0|1 [TEXT]: check-log's status, and TEXT in what it says
  local status=0
  files check-log > "$work/check.log" 2>&1 || status=$?
  [ "$status" -eq "$1" ] || { cat "$work/check.log"; fail "check-log ended with $status, not $1"; }
  [ $# -lt 2 ] || grep -qF -- "$2" "$work/check.log" || { cat "$work/check.log"; fail "check-log: no '$2'"; }
}
attack() {  # FROM: a branch of its own, from FROM
  git -C "$log" checkout -q -B "attack$day" "$1"
}

# The honest history: VERIFIED, every signature counting, the root key seen
# for the first time and recorded, then remembered; pinned, it passes;
# another pinned, refused.
verify 0 "$page" --threshold 3
for line in "good signature by quillmarsh-mod-team with $(print team)" \
  "good signature by rebuilder-one with $(print one)" \
  "good signature by rebuilder-three with $(print three)" \
  "the root key of this history (commit ${root:0:12}) is $(print team), seen here for the first time" \
  "the root key $(print team) is recorded in $XDG_CONFIG_HOME/qm2/root-key" \
  "3 good signature(s)" "$release: VERIFIED (root key $(print team), seen for the first time)"; do
  says "$line"
done
cp "$work/verify.log" "$work/honest.log"
verify 0 "$page"
says "$release: VERIFIED (root key $(print team), remembered)"
verify 0 "$page" --team-key "$(print team)"
says "$release: VERIFIED (root key $(print team), pinned)"
verify 1 "$page" --team-key "$(print forger)"
says "$release: NOT VERIFIED: the root key of this history (commit ${root:0:12}) is $(print team), not the pinned $(print forger)"
check_log 0
# By hand, in a clone made as Git for Windows makes it.
git -c core.autocrlf=true clone -q "$log" "$work/windows"
(cd "$work/windows/releases/$release" &&
  ssh-keygen -Y verify -f ../../keys/allowed_signers -I rebuilder-one -n file \
    -s SHA256SUMS.rebuilder-one.sig < SHA256SUMS) > "$work/hand.log" 2>&1 ||
  { cat "$work/hand.log"; fail "by hand, in an autocrlf clone: the signature fails"; }
grep -q "^Good \"file\" signature for rebuilder-one" "$work/hand.log" || fail "by hand: no Good"
echo "honest history: VERIFIED; by hand in an autocrlf clone: Good"

# A junk signature beside good ones is named and not counted.
attack "$honest"
echo junk > "$log/releases/$release/SHA256SUMS.rebuilder-four.sig"
commit "a junk signature"
verify 0 "$page" --threshold 3
says "SHA256SUMS.rebuilder-four.sig: "
says "not counted"
echo "a junk signature: named, not counted, the release still VERIFIED"

# A push with no key: the entry and its signatures rewritten with a forged
# zip's, the forger's key appended for the team and a rebuilder.
attack "$honest"
forged=$work/forged
/usr/bin/python3 "$src/tests/release/make_entry.py" "$forged" "$release" "$tools" forged
cp "$forged/SHA256SUMS" "$forged/qm2-$release-build.txt" "$log/releases/$release/"
rm "$log/releases/$release/"*.sig
cat >> "$log/keys/allowed_signers" << KEYS
quillmarsh-mod-team namespaces="file" $(key forger)
rebuilder-four namespaces="file" $(key forger)
KEYS
sign forger quillmarsh-mod-team "$release"
sign forger rebuilder-four "$release"
commit "a push"
push=$(git -C "$log" rev-parse HEAD)
forged_page=$work/forged-page
mkdir "$forged_page"
cp "$forged/qm2-$release.zip" "$forged_page/"
verify 1 "$forged_page"
says "releases/$release/SHA256SUMS was rewritten in commit $push"
says "commit $push changes keys/allowed_signers without a signature by a team key"
says "NOT VERIFIED"
never "good signature by"
check_log 1 "releases/$release/SHA256SUMS was rewritten in commit $push"
echo "a push rewriting an entry and adding keys: NOT VERIFIED, the commit named"

# A signature taken out of the log rewrites the entry too.
attack "$honest"
git -C "$log" rm -q "releases/$release/SHA256SUMS.rebuilder-three.sig"
commit "rebuilder-three's signature taken out"
verify 1 "$page"
says "releases/$release/SHA256SUMS.rebuilder-three.sig was rewritten in commit $(git -C "$log" rev-parse HEAD)"
never "good signature by"
echo "a signature taken out: the entry's signatures count for nothing"

# An unsigned key change adds nothing; the same change signed by a current
# team key does.
attack "$honest"
echo "rebuilder-four namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
sign forger rebuilder-four "$release"
commit "rebuilder-four, unsigned"
unsigned=$(git -C "$log" rev-parse HEAD)
verify 1 "$page" --threshold 4
says "commit $unsigned changes keys/allowed_signers without a signature by a team key"
says "SHA256SUMS.rebuilder-four.sig: made with rebuilder-four's key $(print forger), but its line was brought or changed by commit $unsigned"
check_log 1 "commit $unsigned changes keys/allowed_signers without a signature"
attack "$honest"
echo "rebuilder-four namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
sign forger rebuilder-four "$release"
commit "rebuilder-four, signed by a retired team key" team
verify 1 "$page" --threshold 4
says "without a signature by a team key"
git -C "$log" reset -q --soft HEAD~1
commit "rebuilder-four, signed by the current team key" team2
verify 0 "$page" --threshold 4
says "good signature by rebuilder-four with $(print forger)"
check_log 0
echo "key changes: unsigned or by a retired team key, NOT VERIFIED; by the current one, VERIFIED"

# A key change in a merge is signed by a key current in every parent: the
# retired team key merging the main line into an old branch adds nothing.
attack "$before_retirement"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q --no-ff --no-commit "$honest" > /dev/null
echo "rebuilder-four namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
sign forger rebuilder-four "$release"
commit "the main line merged, with rebuilder-four" team
verify 1 "$page" --threshold 4
says "changes keys/allowed_signers without a signature by a team key that its parent ${honest:0:12} lists"
echo "a key change in a merge signed by a key retired on one side: NOT VERIFIED"

# A retired key's signature brought in by a merge of a branch made before
# the retirement.
attack "$before_two"
sign two rebuilder-two "$release"
commit "rebuilder-two's signature, on a branch before its retirement"
git -C "$log" checkout -q main
day=$((day + 1))
GIT_COMMITTER_DATE=2031-02-01T12:00:00Z GIT_AUTHOR_DATE=2031-02-01T12:00:00Z \
  git -C "$log" -c user.name=test -c user.email=test@invalid merge -q --no-ff \
  -m "merge" "attack$((day - 2))"
verify 1 "$page" --threshold 4
says "SHA256SUMS.rebuilder-two.sig: made with rebuilder-two's key $(print two), but the key was retired in commit"
says "3 good signature(s)"
git -C "$log" reset -q --hard "$honest"
echo "a retired key's signature by a merge: not counted"

# The retirement and the signature in one commit, and un-retiring.
attack "$before_two"
sed -i "s|^rebuilder-two namespaces=\"file\" |rebuilder-two namespaces=\"file\",valid-before=\"$(today)\" |" \
  "$log/keys/allowed_signers"
sign two rebuilder-two "$release"
commit "retire rebuilder-two, with its signature" team2
verify 1 "$page" --threshold 4
says "SHA256SUMS.rebuilder-two.sig: made with rebuilder-two's key $(print two), but the key was retired in commit $(git -C "$log" rev-parse HEAD)"
attack "$honest"
sed -i "s|^rebuilder-two namespaces=\"file\",valid-before=\"[0-9]*\" |rebuilder-two namespaces=\"file\" |" \
  "$log/keys/allowed_signers"
sign two rebuilder-two "$release"
commit "un-retire rebuilder-two" team2
unretired=$(git -C "$log" rev-parse HEAD)
git -C "$log" show "$honest:keys/allowed_signers" > "$log/keys/allowed_signers"
commit "retire rebuilder-two again" team2
verify 1 "$page" --threshold 4
says "commit $unretired lists the retired key $(print two) without valid-before"
says "3 good signature(s)"
check_log 1 "commit $unretired lists the retired key"
echo "a retired key's signature with its retirement, or by un-retiring: not counted"

# One person, one signature: a second release signed by the team's second
# key and, as a rebuilder, by the first, both team keys at the time.
attack "$before_retirement"
echo "rebuilder-x namespaces=\"file\" $(key team)" >> "$log/keys/allowed_signers"
commit "rebuilder-x" team
second=1.0.0.2
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/second" "$second" "$tools"
mkdir -p "$log/releases/$second"
cp "$work/second/SHA256SUMS" "$work/second/qm2-$second-build.txt" "$log/releases/$second/"
sign team2 quillmarsh-mod-team "$second"
sign team rebuilder-x "$second"
commit "Log $second"
mkdir "$work/second-page"
cp "$work/second/qm2-$second.zip" "$work/second-page/"
verify 1 "$work/second-page"
says "good signature by rebuilder-x with $(print team)"
says "needed: the team's (quillmarsh-mod-team), and a rebuilder's (rebuilder-NAME) by a key that is no team key"
sign one rebuilder-one "$second"
commit "rebuilder-one signs $second"
verify 0 "$work/second-page"
echo "one person's two keys: NOT VERIFIED; with a rebuilder's own key, VERIFIED"

# Lines verify.sh does not use are refused by check-log and named.
attack "$honest"
echo "rebuilder-* namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "a pattern" team2
check_log 1 "the principal 'rebuilder-*' is not one plain name"
verify 0 "$page"
says "not used: keys/allowed_signers line"
files fingerprints > "$work/prints.log"
grep -qF "is not one plain name" "$work/prints.log" || { cat "$work/prints.log"; fail "fingerprints"; }
echo "a pattern line: check-log refuses it, verify names the line"

# Dates are OpenSSH's, now: a key valid from 2099 on, brought by a change the
# team signs in a commit dated at its end, counts for nothing, as by hand.
attack "$honest"
echo "rebuilder-five namespaces=\"file\",valid-after=\"20990101\" $(key forger)" >> "$log/keys/allowed_signers"
sign forger rebuilder-five "$release"
git -C "$log" add -A
GIT_COMMITTER_DATE=2099-12-31T00:00:00Z GIT_AUTHOR_DATE=2099-12-31T00:00:00Z git -C "$log" \
  -c user.name=test -c user.email=test@invalid -c gpg.format=ssh -c user.signingkey="$work/team2" \
  commit -q -S -m "a key valid from 2099, dated at its end"
verify 1 "$page" --threshold 4
says "SHA256SUMS.rebuilder-five.sig: does not verify with rebuilder-five's keys"
never "good signature by rebuilder-five"
check_log 0 "SHA256SUMS.rebuilder-five.sig: does not verify"
(cd "$log/releases/$release" && ! ssh-keygen -Y verify -f ../../keys/allowed_signers -I rebuilder-five \
  -n file -s SHA256SUMS.rebuilder-five.sig < SHA256SUMS > /dev/null 2>&1) || fail "by hand: the key to come verifies"
echo "a key valid from 2099 in a commit dated at its end: not counted, as by hand"

# The lines of keys/allowed_signers as OpenSSH reads them: rebuilder-one's
# line written each way, in a change the team signs; verify.sh counts its
# signature exactly when ssh-keygen -Y verify takes it by hand.
k1=$(key one)
while IFS= read -r line; do
  attack "$honest"
  grep -v "^rebuilder-one " "$log/keys/allowed_signers" > "$work/keys"
  printf '%s\n' "$line" >> "$work/keys"
  cp "$work/keys" "$log/keys/allowed_signers"
  commit "rebuilder-one's line: $line" team2
  hand=1
  (cd "$log/releases/$release" && ssh-keygen -Y verify -f ../../keys/allowed_signers -I rebuilder-one \
    -n file -s SHA256SUMS.rebuilder-one.sig < SHA256SUMS > /dev/null 2>&1) || hand=0
  counted=1
  bash "$log/release-tools/verify.sh" "$page" --threshold 3 > "$work/verify.log" 2>&1 || counted=0
  [ "$hand" = "$counted" ] || { cat "$work/verify.log"; fail "'$line': by hand $hand, verify.sh $counted (1: counted)"; }
  case $line in
    *git,file*|*NAMESPACES*|'"rebuilder-one"'*|*19990101Z*) [ "$hand" = 1 ] || fail "'$line': ssh-keygen refused it";;
    *) [ "$hand" = 0 ] || fail "'$line': ssh-keygen took it";;
  esac
done << LINES
rebuilder-one NAMESPACES="file" $k1
rebuilder-one namespaces="git,file" $k1
"rebuilder-one" namespaces="file" $k1
rebuilder-one namespaces="file",valid-after="19990101Z" $k1
rebuilder-one namespaces="git",namespaces="file" $k1
rebuilder-one namespaces="file",valid-after="2031-01-01" $k1
rebuilder-one namespaces="file",valid-after="20990101" $k1
rebuilder-one namespaces=file $k1
rebuilder-one namespaces="git" $k1
LINES
echo "rebuilder-one's line written nine ways: verify.sh counts it exactly where ssh-keygen does"

# A retirement is read as OpenSSH reads its option, whatever its case: a
# signature logged after VALID-BEFORE (a date to come) counts for nothing,
# though by hand it verifies until then; one logged before still counts.
attack "$honest"
sed -i "s|^rebuilder-one namespaces=\"file\" |rebuilder-one namespaces=\"file\",VALID-BEFORE=\"20990101\" |" \
  "$log/keys/allowed_signers"
commit "retire rebuilder-one, in capitals" team2
verify 0 "$page" --threshold 3
says "good signature by rebuilder-one"
attack "$before_two"
sed -i "s|^rebuilder-two namespaces=\"file\" |rebuilder-two namespaces=\"file\",VALID-BEFORE=\"20990101\" |" \
  "$log/keys/allowed_signers"
commit "retire rebuilder-two, in capitals" team2
sign two rebuilder-two "$release"
commit "rebuilder-two's signature, after its retirement"
verify 1 "$page" --threshold 4
says "SHA256SUMS.rebuilder-two.sig: made with rebuilder-two's key $(print two), but the key was retired in commit"
echo "a retirement in capitals: what the key signed before counts, what it signed after does not"

# A retired key listed again under another name is un-retired: it counts for nothing.
attack "$honest"
echo "rebuilder-six namespaces=\"file\" $(key two)" >> "$log/keys/allowed_signers"
sign two rebuilder-six "$release"
commit "rebuilder-two's retired key as rebuilder-six" team2
verify 1 "$page" --threshold 4
says "lists the retired key $(print two) without valid-before"
never "good signature by rebuilder-six"
echo "a retired key under another name: not counted"

# An octopus merge is checked against every parent: the first team key,
# retired in the third parent, signing a key change adds nothing.
attack "$before_retirement"
echo side > "$log/side.txt"
commit "a side branch"
side=$(git -C "$log" rev-parse HEAD)
attack "$before_retirement"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q --no-ff --no-commit "$side" "$honest" > /dev/null 2>&1
echo "rebuilder-four namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
sign forger rebuilder-four "$release"
commit "an octopus merge, with rebuilder-four" team
[ "$(git -C "$log" rev-list --parents -n 1 HEAD | wc -w)" = 4 ] || fail "the octopus merge has not three parents"
verify 1 "$page" --threshold 4
says "without a signature by a team key that its parent ${honest:0:12} lists"
never "good signature by rebuilder-four"
echo "an octopus merge signed by a key retired in its third parent: NOT VERIFIED"

# The history's cases, each on a branch of its own: the function that makes
# it, then verify.sh's status, the release's page and its options; the
# function leaves in $why what verify.sh must say.
entry() {  # RELEASE FOLDER: the release's sums and record, from FOLDER, in the log
  mkdir -p "$log/releases/$1"
  cp "$2/SHA256SUMS" "$2/qm2-$1-build.txt" "$log/releases/$1/"
}
merge() { git -C "$log" -c user.name=test -c user.email=test@invalid merge -q "$@" > /dev/null 2>&1; }
keys_put() { printf '%s\n' "$@" > "$log/keys/allowed_signers"; }  # LINE...: the keys file, whole
add_key() { echo "$1 namespaces=\"file\"${3:+,$3} $(key "$2")" >> "$log/keys/allowed_signers"; }
without() { grep -vF "$(key "$1")" "$log/keys/allowed_signers" > "$work/keys" || true; cp "$work/keys" "$log/keys/allowed_signers"; }
sixth=1.0.0.6
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/sixth" "$sixth" "$tools"
nine=1.0.0.9
mkdir "$work/nine-page"
cp "$page/qm2-$release.zip" "$work/nine-page/qm2-$nine.zip"
logged=$(git -C "$log" rev-parse "$before_retirement~1")  # the release logged, one team key
leaked_back() {  # [log]: the first team key, removed as leaked by the second, brought back by
  # an unsigned merge that keeps an older commit's keys (with the tip's log, given log); the
  # leaked key then adds a rebuilder who signs a new release with it
  attack "$before_retirement"
  without team
  commit "the first team key removed: it leaked" team2
  if [ $# -gt 0 ]; then entry "$sixth" "$work/sixth"; sign team2 quillmarsh-mod-team "$sixth"; commit "Log $sixth"; fi
  local tip
  tip=$(git -C "$log" rev-parse HEAD)
  attack "$before_retirement"
  merge --no-ff --no-commit -s ours "$tip"
  git -C "$log" checkout "$tip" -- releases
  commit "Merge branch 'main'"
  add_key rebuilder-four four
  commit "rebuilder-four" team
  entry "$second" "$work/second"
  sign team quillmarsh-mod-team "$second"
  sign four rebuilder-four "$second"
  commit "Log $second"
  why="changes keys/allowed_signers without a signature by a team key that its parent ${tip:0:12} lists"
}
leaked_back_log() { leaked_back log; }
unretired_by_merge() {  # a retirement undone by a merge the current team key signs, that keeps
  # the keys from before it: the retired key then adds a rebuilder
  attack "$before_retirement"
  merge --no-ff --no-commit -s ours "$honest"
  git -C "$log" checkout "$honest" -- releases
  commit "the main line merged, its keys from before the retirement" team2
  add_key rebuilder-four four
  sign four rebuilder-four "$release"
  commit "rebuilder-four" team
  why="lists the retired key $(print team) without valid-before"
}
retired_own_line() {  # a rebuilder's retired key signing on its own line: a branch from before
  # its retirement, merged with a -s ours merge that keeps the branch's keys
  attack "$before_two"
  sed -i "s|^rebuilder-two namespaces=\"file\" |rebuilder-two namespaces=\"file\",valid-before=\"$(today)\" |" \
    "$log/keys/allowed_signers"
  commit "retire rebuilder-two" team2
  local tip
  tip=$(git -C "$log" rev-parse HEAD)
  attack "$before_two"
  sign two rebuilder-two "$release"
  commit "rebuilder-two's signature, on a branch from before its retirement"
  merge --no-ff --no-commit -s ours "$tip"
  commit "Merge branch 'main'"
  why="changes keys/allowed_signers without a signature by a team key that its parent ${tip:0:12} lists"
}
retired_in_merge() {  # a signature on a side branch, the key retired by the signed merge of the
  # main line into it: the main line never had the signature
  attack "$before_two"
  sign two rebuilder-two "$release"
  commit "rebuilder-two's signature, on a side branch"
  local side
  side=$(git -C "$log" rev-parse HEAD)
  attack "$before_two"
  echo notes > "$log/notes.txt"
  commit "other work"
  local other
  other=$(git -C "$log" rev-parse HEAD)
  attack "$side"
  merge --no-commit "$other"
  sed -i "s|^rebuilder-two namespaces=\"file\" |rebuilder-two namespaces=\"file\",valid-before=\"$(today)\" |" \
    "$log/keys/allowed_signers"
  commit "the main line merged, rebuilder-two retired" team2
  why="SHA256SUMS.rebuilder-two.sig: made with rebuilder-two's key $(print two), but the key was retired in commit"
  # check-log names the signature and passes; the entry's signers leave it out.
  check_log 0 "$why"
  grep -q "^check-log: releases/$release/: commit .*, signed by quillmarsh-mod-team, rebuilder-one, rebuilder-three$" \
    "$work/check.log" || { cat "$work/check.log"; fail "check-log: the signers that count"; }
}
self_signed() {  # a commit that adds a team key and a rebuilder, signed by its own new team key
  attack "$honest"
  add_key quillmarsh-mod-team forger
  add_key rebuilder-four four
  sign four rebuilder-four "$release"
  commit "a team key and rebuilder-four, signed by the new team key" forger
  why="changes keys/allowed_signers without a signature by a team key"
}
tainted_signs() {  # a team key added unsigned, then signing the next key change
  attack "$honest"
  add_key quillmarsh-mod-team forger
  commit "a team key, unsigned"
  add_key rebuilder-four four
  sign four rebuilder-four "$release"
  commit "rebuilder-four, signed by the unsigned team key" forger
  why="SHA256SUMS.rebuilder-four.sig: made with rebuilder-four's key $(print four), but its line was brought or changed"
}
not_yet_valid() {  # a team key valid only from 2099, added by a signed change, signing a key change now
  attack "$honest"
  add_key quillmarsh-mod-team team3 'valid-after="20990101"'
  commit "a team key valid from 2099" team2
  add_key rebuilder-four four
  sign four rebuilder-four "$release"
  commit "rebuilder-four, signed by the key valid from 2099" team3
  why="unretired and valid now"
}
two_line_root() {  # a root signed by its team key that lists a rebuilder beside it
  attack "$tools"
  add_key quillmarsh-mod-team team
  add_key rebuilder-four four
  commit "a root with a rebuilder" team
  entry "$second" "$work/second"
  sign team quillmarsh-mod-team "$second"
  sign four rebuilder-four "$second"
  commit "Log $second"
  why="is refused: it lists 2 lines"
}
orphan_keys() {  # an unrelated history's keys, no team key among them, taken by an unsigned merge
  local blob tree orphan
  blob=$(printf '%s\n' "rebuilder-one namespaces=\"file\" $(key one)" "rebuilder-four namespaces=\"file\" $(key four)" |
    git -C "$log" hash-object -w --stdin)
  tree=$(printf '100644 blob %s\tallowed_signers\n' "$blob" | git -C "$log" mktree)
  tree=$(printf '040000 tree %s\tkeys\n' "$tree" | git -C "$log" mktree)
  orphan=$(git -C "$log" -c user.name=test -c user.email=test@invalid commit-tree -m "keys" "$tree")
  attack "$honest"
  merge -s ours --no-commit --allow-unrelated-histories "$orphan"
  git -C "$log" show "$orphan:keys/allowed_signers" > "$log/keys/allowed_signers"
  sign four rebuilder-four "$release"
  commit "merge, the unrelated history's keys"
  why="changes keys/allowed_signers without a signature by a team key"
}
two_names() {  # a signed change lists a key under two principals on one line
  attack "$honest"
  echo "rebuilder-four,rebuilder-seven namespaces=\"file\" $(key four)" >> "$log/keys/allowed_signers"
  commit "rebuilder-four under two names" team2
  sign four rebuilder-four "$release"
  commit "rebuilder-four's signature"
  check_log 1 "the principal 'rebuilder-four,rebuilder-seven' is not one plain name"
  why="not used: keys/allowed_signers line"
}
renamed() {  # a push logs the release's sums and signatures again under another release's name
  attack "$honest"
  mkdir -p "$log/releases/$nine"
  cp "$log/releases/$release/SHA256SUMS" "$log/releases/$release/"*.sig "$log/releases/$nine/"
  cp "$log/releases/$release/qm2-$release-build.txt" "$log/releases/$nine/qm2-$nine-build.txt"
  commit "Log $nine, $release's entry under its name"
  why="releases/$nine/ holds the files of $release"
}
innocent_team_key() {  # a branch adds a team key, signed; the main line logs a release; the
  # branch merged unsigned, as git merge makes it; the new key then signs the release
  attack "$logged"
  add_key quillmarsh-mod-team team2
  commit "a second team key" team
  local side
  side=$(git -C "$log" rev-parse HEAD)
  attack "$logged"
  entry "$second" "$work/second"
  commit "Log $second, unsigned yet"
  merge --no-edit "$side"
  sign team2 quillmarsh-mod-team "$second"
  sign one rebuilder-one "$second"
  commit "sign $second"
  why="$second: VERIFIED"
}
while read -r name want folder options; do
  "$name"
  # shellcheck disable=SC2086
  verify "$want" "$folder" $options
  says "$why"
  echo "$name: $([ "$want" = 0 ] && echo VERIFIED || echo NOT VERIFIED)"
done << CASES
leaked_back 1 $work/second-page --team-key $(print team)
leaked_back_log 1 $work/second-page --team-key $(print team)
retired_own_line 1 $page --threshold 4
unretired_by_merge 1 $page --threshold 4
retired_in_merge 1 $page --threshold 4
not_yet_valid 1 $page --threshold 4
self_signed 1 $page --threshold 4
tainted_signs 1 $page --threshold 4
two_line_root 1 $work/second-page --team-key $(print team)
orphan_keys 1 $page --threshold 2
two_names 1 $page --threshold 4
renamed 1 $work/nine-page
innocent_team_key 0 $work/second-page
CASES

# Innocent merges change no verdict: a branch from before the log and the
# keys, one commit of notes, merged; then one that logs a file of its own,
# merged too (the merge descends from the root through its first parent).
attack "$honest"
main_line=attack$day
git -C "$log" checkout -q -b "old$day" "$tools"
old=old$day
echo notes > "$log/notes.txt"
commit "notes, before the log"
git -C "$log" checkout -q "$main_line"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q --no-ff -m "merge the notes" "$old" > /dev/null
verify 0 "$page" --threshold 3
says "good signature by rebuilder-three"
says "good signature by quillmarsh-mod-team with $(print team)"
git -C "$log" checkout -q "$old"
mkdir -p "$log/releases"
echo "an old note" > "$log/releases/NOTES"
commit "a file in releases/, before the keys"
git -C "$log" checkout -q "$main_line"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q --no-ff -m "merge releases/NOTES" "$old" > /dev/null
echo "after the merges" > "$log/notes.txt"
commit "a commit after the merges"
verify 0 "$page" --threshold 3
echo "innocent merges of branches from before the keys: still VERIFIED at threshold 3"

# A second root of trust: a branch from before the first team key lists
# another. A merge that keeps the main line's files changes nothing; one
# that takes the other root's keys is refused.
attack "$tools"
echo "quillmarsh-mod-team namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "another first team key" forger
side=$(git -C "$log" rev-parse HEAD)
git -C "$log" checkout -q -B "attack$day" "$honest"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q -s ours -m "merge" "$side"
verify 0 "$page"
git -C "$log" checkout -q -B "attack$day" "$honest"
git -C "$log" -c user.name=test -c user.email=test@invalid merge -q -s ours --no-commit "$side" > /dev/null 2>&1 || true
git -C "$log" show "$side:keys/allowed_signers" > "$log/keys/allowed_signers"
commit "merge, the other root's keys" team2
verify 1 "$page"
says "NOT VERIFIED: keys/allowed_signers gained team keys in 2 commits"
check_log 1 "first team keys (commits"
echo "a second root of trust: merged with the main line's files, nothing; with its own keys, refused"

# Mirrors. One whose root commit, unsigned, lists the team's key beside the
# forger's, as the team's and a rebuilder's, with a release the forger
# signed: refused pinned to the team's key, at the default and at 2.
attack "$tools"
cat >> "$log/keys/allowed_signers" << KEYS
quillmarsh-mod-team namespaces="file" $(key team)
quillmarsh-mod-team namespaces="file" $(key forger)
rebuilder-one namespaces="file" $(key two)
rebuilder-two namespaces="file" $(key three)
KEYS
mkdir -p "$log/releases/$release"
cp "$forged/SHA256SUMS" "$forged/qm2-$release-build.txt" "$log/releases/$release/"
sign forger quillmarsh-mod-team "$release"
sign two rebuilder-one "$release"
sign three rebuilder-two "$release"
commit "a mirror's root"
mirror_root=$(git -C "$log" rev-parse HEAD)
for threshold in "" "--threshold 2"; do
  # shellcheck disable=SC2086
  verify 1 "$forged_page" --team-key "$(print team)" $threshold
  says "NOT VERIFIED: the root of trust, commit $mirror_root, is refused: it lists 4 lines"
  never "good signature by"
done
# A mirror with a root of its own, properly made: the player who verified
# the team's log before, unpinned, is told of both keys.
attack "$tools"
echo "quillmarsh-mod-team namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "the mirror's team key" forger
echo "rebuilder-one namespaces=\"file\" $(key two)" >> "$log/keys/allowed_signers"
mkdir -p "$log/releases/$release"
cp "$forged/SHA256SUMS" "$forged/qm2-$release-build.txt" "$log/releases/$release/"
sign forger quillmarsh-mod-team "$release"
sign two rebuilder-one "$release"
commit "the mirror's release" forger
verify 1 "$forged_page"
says "NOT VERIFIED: the root key of this history (commit"
says "is $(print forger), but $(print team) is the one verified against before (recorded in $XDG_CONFIG_HOME/qm2/root-key)"
says "run again with --team-key $(print forger)"
never "good signature by"
# Pinned to the mirror's key, the player takes it, and it replaces the record.
verify 0 "$forged_page" --team-key "$(print forger)"
says "VERIFIED (root key $(print forger), pinned)"
grep -qx "$(print forger)" "$XDG_CONFIG_HOME/qm2/root-key" || fail "the pin did not replace the record"
git -C "$log" checkout -q -B "attack$day" "$honest"
verify 1 "$page"
says "is $(print team), but $(print forger) is the one verified against before"
verify 0 "$page" --team-key "$(print team)"
verify 0 "$page"
says "VERIFIED (root key $(print team), remembered)"
echo "mirrors: a root of four keys refused pinned (default and 2); another root after the team's, unpinned: NOT VERIFIED"

# A root that lists the team's key alone, but unsigned, is refused, though
# every later change is signed and the release is the team's.
attack "$tools"
echo "quillmarsh-mod-team namespaces=\"file\" $(key team)" >> "$log/keys/allowed_signers"
commit "the team key, unsigned"
unsigned_root=$(git -C "$log" rev-parse HEAD)
echo "rebuilder-one namespaces=\"file\" $(key one)" >> "$log/keys/allowed_signers"
commit "rebuilder-one" team
mkdir -p "$log/releases/$release"
git -C "$log" show "$honest:releases/$release/SHA256SUMS" > "$log/releases/$release/SHA256SUMS"
for name in "qm2-$release-build.txt" SHA256SUMS.quillmarsh-mod-team.sig SHA256SUMS.rebuilder-one.sig; do
  git -C "$log" show "$honest:releases/$release/$name" > "$log/releases/$release/$name"
done
commit "Log $release"
verify 1 "$page" --team-key "$(print team)"
says "NOT VERIFIED: the root of trust, commit $unsigned_root, is refused: it carries no signature"
echo "a root without its key's signature: NOT VERIFIED, pinned"

# A mirror with rebuilders' keys and no team key at all: no key counts.
attack "$tools"
cat >> "$log/keys/allowed_signers" << KEYS
rebuilder-one namespaces="file" $(key two)
rebuilder-two namespaces="file" $(key three)
KEYS
mkdir -p "$log/releases/$release"
cp "$forged/SHA256SUMS" "$forged/qm2-$release-build.txt" "$log/releases/$release/"
sign two rebuilder-one "$release"
sign three rebuilder-two "$release"
commit "rebuilders, no team"
verify 1 "$forged_page" --threshold 2
says "no commit of this history lists a team key in keys/allowed_signers: no key counts"
never "good signature by"
echo "a mirror without a team key, at threshold 2: NOT VERIFIED"

# Names are read whole: a file whose name holds a blank, in an entry.
attack "$honest"
cp "$log/releases/$release/SHA256SUMS.rebuilder-one.sig" "$log/releases/$release/SHA256SUMS SHA256SUMS.rebuilder-one.sig"
commit "a name with a blank"
check_log 1 "releases/$release/'SHA256SUMS SHA256SUMS.rebuilder-one.sig' is named with a blank"
verify 1 "$page"
says "is named with a blank"
echo "a name with a blank: refused by name"

# The verbs' own limits: threshold 0 is wrong use; a signer that is no
# rebuilder (rebuilder-NAME) is not the rebuilder the default asks for; a
# download with two zips is refused; a download whose record names another
# commit is not the release.
attack "$honest"
status=0
files verify "$page" --threshold 0 > "$work/verify.log" 2>&1 || status=$?
[ "$status" = 2 ] || { cat "$work/verify.log"; fail "--threshold 0: $status"; }
echo "tester namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "a key for tester" team2
mkdir -p "$log/releases/$second"
cp "$work/second/SHA256SUMS" "$work/second/qm2-$second-build.txt" "$log/releases/$second/"
sign team2 quillmarsh-mod-team "$second"
sign forger tester "$second"
commit "Log $second, signed by the team and tester"
verify 1 "$work/second-page"
says "good signature by tester with $(print forger)"
says "FAILED: not enough good signatures: 2, needed the team's"
verify 0 "$work/second-page" --threshold 2
mkdir "$work/two-zips"
cp "$page/qm2-$release.zip" "$work/second/qm2-$second.zip" "$work/two-zips/"
status=0
files verify "$work/two-zips" > "$work/verify.log" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$work/verify.log"; fail "two zips: $status"; }
says "must hold one release zip"
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/elsewhere" "$release" "$root"
mkdir "$work/elsewhere-page"
cp "$page/qm2-$release.zip" "$work/elsewhere/qm2-$release-build.txt" "$work/elsewhere-page/"
grep -q "^Commit: $root" "$work/elsewhere-page/qm2-$release-build.txt" || fail "the record names not $root"
verify 1 "$work/elsewhere-page" --threshold 3
says "the download's qm2-$release-build.txt is not the log's"
never "good signature by"
echo "--threshold 0: wrong use; tester is no rebuilder; two zips refused; a record of another commit: NOT VERIFIED"

# The readers' decisions. A signature counts only under its own principal,
# by a key listed at HEAD; the log takes no second signature by a signer;
# check-log takes no record of a side branch's commit or of a changed tree.
attack "$honest"
echo "rebuilder-four namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "rebuilder-four" team2
four=$(git -C "$log" rev-parse HEAD)
third=1.0.0.3
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/third" "$third" "$tools"
mkdir -p "$log/releases/$third"
cp "$work/third/SHA256SUMS" "$work/third/qm2-$third-build.txt" "$log/releases/$third/"
sign one quillmarsh-mod-team "$third"
sign forger rebuilder-four "$third"
commit "Log $third, the team's signature by a rebuilder's key"
mkdir "$work/third-page"
cp "$work/third/qm2-$third.zip" "$work/third-page/"
verify 1 "$work/third-page"
says "SHA256SUMS.quillmarsh-mod-team.sig: does not verify with quillmarsh-mod-team's keys"
says "good signature by rebuilder-four"
attack "$four"
sed -i "/^rebuilder-one /d" "$log/keys/allowed_signers"
commit "rebuilder-one's key removed: it may have leaked" team2
verify 1 "$page" --threshold 3
says "SHA256SUMS.rebuilder-one.sig: "
never "good signature by rebuilder-one"
attack "$four"
echo "rebuilder-one namespaces=\"file\" $(key forger)" >> "$log/keys/allowed_signers"
commit "a second key for rebuilder-one" team2
cp "$work/dist/qm2-$release.zip" "$work/dist/SHA256SUMS" "$work/dist/qm2-$release-build.txt" "$work/third-page/"
rm "$work/third-page/qm2-$third.zip"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$work/third-page/SHA256SUMS"
mv "$work/third-page/SHA256SUMS.sig" "$work/third-page/SHA256SUMS.rebuilder-one.sig"
files log "$work/third-page" > "$work/check.log" 2>&1 && { cat "$work/check.log"; fail "log took a second signature"; }
grep -qF "already holds another signature by that signer" "$work/check.log" || { cat "$work/check.log"; fail "log: no reason"; }
git -C "$log" diff --quiet HEAD || fail "the refused log changed the entry"
attack "$honest"
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/side" 1.0.0.4 "$push"
mkdir -p "$log/releases/1.0.0.4"
cp "$work/side/SHA256SUMS" "$work/side/qm2-1.0.0.4-build.txt" "$log/releases/1.0.0.4/"
commit "Log 1.0.0.4, built from a side branch's commit"
check_log 1 "commit $push is not in the history of this checkout's HEAD"
attack "$honest"
/usr/bin/python3 "$src/tests/release/make_entry.py" "$work/dirty" 1.0.0.5 "$tools" "" "M release-tools/build.sh"
mkdir -p "$log/releases/1.0.0.5"
cp "$work/dirty/SHA256SUMS" "$work/dirty/qm2-1.0.0.5-build.txt" "$log/releases/1.0.0.5/"
commit "Log 1.0.0.5, built from a changed tree"
check_log 1 "its record's tree is not the commit alone"
echo "a signature under another principal, a removed key's: not counted; a second signature:" \
  "not logged; a side branch's commit or a changed tree: refused by check-log"

# The clone is checked, not believed.
git -C "$log" checkout -q main
git -C "$log" reset -q --hard "$honest"
git clone -q --depth 1 "file://$log" "$work/shallow"
status=0
bash "$work/shallow/release-tools/verify.sh" "$page" > "$work/verify.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/verify.log"; fail "a shallow clone: $status"; }
says "git -C $work/shallow fetch --unshallow"
git clone -q "$log" "$work/other"
git -C "$work/other" checkout -q "$push"
git clone -q "$log" "$work/honest"
status=0
GIT_DIR=$work/other/.git GIT_WORK_TREE=$work/other bash "$work/honest/release-tools/verify.sh" \
  "$forged_page" > "$work/verify.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/verify.log"; fail "GIT_DIR of another clone: $status"; }
says "is not the log's"
git -C "$work/honest" replace "$honest" "$push"
verify 0 "$page" --threshold 3
bash "$work/honest/release-tools/verify.sh" "$page" > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "replace refs changed the answer"; }
git -C "$work/honest" replace -d "$honest" > /dev/null
# A branch named HEAD: git warns on its standard error, which is no value.
git -C "$work/honest" update-ref refs/heads/HEAD "$honest"
bash "$work/honest/release-tools/verify.sh" "$page" > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "git's warning about a branch named HEAD changed the answer"; }
git -C "$work/honest" update-ref -d refs/heads/HEAD
echo "$honest $push" > "$work/honest/.git/info/grafts"
status=0
bash "$work/honest/release-tools/verify.sh" "$page" > "$work/verify.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/verify.log"; fail "grafts: $status"; }
says "has grafts"
echo "a shallow clone and grafts refused; GIT_DIR, replace refs and git's warnings change nothing"

echo "verify, the honest history:"
sed 's/^/  /' "$work/honest.log"
