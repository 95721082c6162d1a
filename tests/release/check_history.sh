#!/usr/bin/env bash
# The log's history as verify.sh reads it, from the player's trust root.
# In a repository of the release tools, with throwaway keys and commits
# dated in the past, one honest history (a root team key alone and signed
# by itself, two rebuilders, a release logged) and, each on a branch of its
# own, what the team does to it: a signed key change, a rebuilder's pull
# request merged with a signed merge, a signed rebase, a cherry-pick to a
# maintenance branch merged back, an unsigned push reverted by a signed
# commit, a rotation of the team key, a leaked team key removed and the
# releases signed again (release_files.py log replacing the signature), a
# rebuilder retired (its signature checked with the player's clock far east
# of UTC too), a retired rebuilder's signature logged on a side branch
# before the retirement and cherry-picked to main after it, keys valid from
# today or until tomorrow with the player's clock far east or west of UTC,
# an unsigned commit vouched for by the next signed one. Each ends VERIFIED,
# the trust root moved to the log's commit and remembered; so does a page
# with a signature that is a folder or over 8 KiB beside the zip, which
# counts for nothing. Then the attacks: a history rolled back to before a
# removal or a retirement, with a forged release or a retired key's
# signature, and a signed merge of such a branch on top of the honest one;
# each ends NOT VERIFIED for a player whose trust root lies past the
# removal, remembered or given with --since, pinned with --team-key too,
# whatever refs the mirror names after the --since commit (an abbreviated
# --since is refused). A player with --team-key alone takes the rolled-back
# history: that is the limit of a fingerprint alone. Then a mirror with
# another root key, --since out of the clone, older than the stored root or
# on another line, an unsigned log commit, an unsigned merge of a signed
# branch, a key that only its own untrusted parent lists, a rebuilder's key
# signing a commit, a root commit its key did not sign, the team key as a
# rebuilder's too, a retired team key signing, a retired rebuilder's
# signature in a commit dated back, a logged signature that is a folder,
# sums on the page that are a FIFO, unsigned commits of nearly 1 MiB each
# (verify.sh within a bound of memory far below them), the log's commit
# replaced with git replace, grafts, and the keys file as hostile input:
# escape codes, a byte that is no UTF-8, over 1 MiB, over 10,000 lines. No
# raw control byte ever reaches what verify.sh or release_files.py
# fingerprints prints.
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
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=$work/home
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@invalid GIT_COMMITTER_NAME=test \
  GIT_COMMITTER_EMAIL=test@invalid

# The release tools as they stand in the source dir (committed, or not yet),
# in a repository of their own.
log=$work/log
mkdir -p "$log"
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard -- release-tools \
    .gitattributes keys/allowed_signers |
    while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$log")
else
  (cd "$src" && tar -c --exclude=__pycache__ release-tools .gitattributes keys/allowed_signers) |
    tar -x -C "$log"
fi
git -C "$log" init -q -b main

# Every commit a day after the one before, at noon UTC, from 2025 on: a
# retirement dated by its commit's day lies between the signatures logged
# before it and those after, and is past now.
day=0
tick() {
  day=$((day + 1))
  GIT_COMMITTER_DATE=$(date -u -d "2025-01-01 12:00 UTC + $day days" +%Y-%m-%dT%H:%M:%SZ)
  export GIT_COMMITTER_DATE GIT_AUTHOR_DATE=$GIT_COMMITTER_DATE
}
g() { git -C "$log" "$@"; }
by() {  # KEY GIT-ARGS...: git with KEY as the SSH signing key
  local k=$1
  shift
  git -C "$log" -c gpg.format=ssh -c user.signingkey="$work/$k" "$@"
}
commit() {  # MESSAGE [KEY]: everything, one commit, signed by KEY if given
  tick
  g add -A
  if [ $# -gt 1 ]; then by "$2" commit -q -S -m "$1"; else g commit -q -m "$1"; fi
}
at() { g rev-parse "${1:-HEAD}"; }
branch() { g checkout -q -B "$1" "$2"; }  # NAME FROM
for name in team team2 team3 one two three four forger mallory; do
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/$name"
done
key() { cut -d' ' -f1,2 "$work/$1.pub"; }
fp() { ssh-keygen -l -f "$work/$1.pub" | cut -d' ' -f2; }
add_key() {  # PRINCIPAL KEY [OPTIONS]: a line for KEY in keys/allowed_signers
  echo "$1 namespaces=\"file\"${3:+,$3} $(key "$2")" >> "$log/keys/allowed_signers"
}
next_day() { date -u -d "2025-01-01 + $((day + 1)) days" +%Y%m%d; }  # the next commit's day
retire() {  # KEY [DAY]: its line valid before DAY (YYYYMMDD), else the next commit's day
  sed -i "s|^\([^ ]*\) namespaces=\"file\" $(key "$1")|\1 namespaces=\"file\",valid-before=\"${2:-$(next_day)}\" $(key "$1")|" \
    "$log/keys/allowed_signers"
}
sign() {  # KEY SIGNER RELEASE: KEY's signature of the log's sums, as SIGNER's
  ssh-keygen -q -Y sign -f "$work/$1" -n file "$log/releases/$3/SHA256SUMS"
  mv "$log/releases/$3/SHA256SUMS.sig" "$log/releases/$3/SHA256SUMS.$2.sig"
}
files() { /usr/bin/python3 "$log/release-tools/libexec/release_files.py" "$@"; }
# The releases: two of the team's, and the forger's. Each page holds the zip
# as a player downloads it.
r1=1.0.0.1 r2=1.0.0.2 bad=1.0.0.7
entry() {  # RELEASE: its sums and record in the log
  mkdir -p "$log/releases/$1"
  cp "$work/dist-$1/SHA256SUMS" "$work/dist-$1/qm2-$1-build.txt" "$log/releases/$1/"
}

# The honest history.
commit "the tools"
tools=$(at)
for release in $r1 $r2 $bad; do
  /usr/bin/python3 "$src/tests/release/make_entry.py" "$work/dist-$release" "$release" "$tools" \
    "$([ "$release" = $bad ] && echo forged || true)"
  mkdir "$work/page-$release"
  cp "$work/dist-$release/qm2-$release.zip" "$work/page-$release/"
done
# Pages of $r1 with more than the zip beside it (RELEASE+WHAT): a signature
# that is a folder, one over 8 KiB, sums that are a FIFO.
for what in sig_folder big_sig fifo; do
  mkdir "$work/page-$r1+$what"
  cp "$work/dist-$r1/qm2-$r1.zip" "$work/page-$r1+$what/"
done
mkdir "$work/page-$r1+sig_folder/SHA256SUMS.rebuilder-one.sig"
head -c 9000 /dev/zero > "$work/page-$r1+big_sig/SHA256SUMS.rebuilder-one.sig"
mkfifo "$work/page-$r1+fifo/SHA256SUMS"
add_key quillmarsh-mod-team team
commit "the first team key" team
root=$(at)
add_key rebuilder-one one
add_key rebuilder-two two
commit "the rebuilders' keys" team
entry $r1
sign team quillmarsh-mod-team $r1
sign one rebuilder-one $r1
commit "Log $r1" team
base=$(at)

# The team's ordinary work, each on a branch from base.
# A key change, signed.
branch signed "$base"
add_key rebuilder-three three
sign three rebuilder-three $r1
commit "rebuilder-three, and their signature of $r1" team
signed=$(at)
# A rebuilder's pull request, unsigned, merged by the team with a signed merge.
branch pr "$base"
add_key rebuilder-three three
sign three rebuilder-three $r1
commit "rebuilder-three, and their signature of $r1"
branch pull "$base"
tick
by team merge -q -S --no-ff -m "Merge rebuilder-three's pull request" pr
pull=$(at)
# The team's key commit rebased, signed, onto a newer main, and fast-forwarded.
branch topic "$base"
add_key rebuilder-three three
sign three rebuilder-three $r1
commit "rebuilder-three, and their signature of $r1" team
branch rebased "$base"
echo notes > "$log/notes.txt"
commit "notes" team
g checkout -q topic
tick
by team rebase -q --gpg-sign rebased
g checkout -q rebased
g merge -q --ff-only topic
rebased=$(at)
# A key commit cherry-picked, unsigned, to a maintenance branch, which is
# merged back with a signed merge.
branch backport "$base"
add_key rebuilder-three three
sign three rebuilder-three $r1
commit "rebuilder-three, and their signature of $r1" team
picked=$(at)
branch maint "$base"
echo fix > "$log/fix.txt"
commit "a fix for the maintenance line" team
tick
g cherry-pick "$picked" > /dev/null
g checkout -q backport
tick
by team merge -q -S --no-ff -m "Merge the maintenance line" maint
backport=$(at)
# An unsigned push touching the keys, undone by a signed revert.
branch revert "$base"
add_key rebuilder-four four
sign four rebuilder-four $r1
commit "rebuilder-four, pushed unsigned"
tick
by team revert -S --no-edit HEAD > /dev/null
reverted=$(at)
# The team key rotated: the new one added by a commit the old one signs, the
# old one retired by a commit the new one signs, a release signed after.
branch rotation "$base"
add_key quillmarsh-mod-team team2
commit "a second team key" team
rot_added=$(at)
retire team
commit "retire the first team key" team2
rot_retired=$(at)
entry $r2
sign team2 quillmarsh-mod-team $r2
sign one rebuilder-one $r2
commit "Log $r2" team2
rotation=$(at)
# The first team key leaked: removed by a commit the new key signs, and the
# release signed again with the new key, logged over the old signature.
branch leak "$base"
add_key quillmarsh-mod-team team2
commit "a second team key" team
leak_added=$(at)
sed -i "\|$(key team)|d" "$log/keys/allowed_signers"
commit "the first team key removed: it leaked" team2
removed=$(at)
g branch -q removed
mkdir "$work/resign"
cp "$work/dist-$r1/"* "$work/resign/"
# A signature that does not verify replaces nothing.
ssh-keygen -q -Y sign -f "$work/forger" -n file "$work/resign/SHA256SUMS"
mv "$work/resign/SHA256SUMS.sig" "$work/resign/SHA256SUMS.quillmarsh-mod-team.sig"
! (cd "$log" && files log "$work/resign") > "$work/resign.log" 2>&1 ||
  { cat "$work/resign.log"; fail "release_files.py log took a signature by no listed key"; }
g diff --quiet HEAD || fail "the refused release_files.py log changed the entry"
ssh-keygen -q -Y sign -f "$work/team2" -n file "$work/resign/SHA256SUMS"
mv "$work/resign/SHA256SUMS.sig" "$work/resign/SHA256SUMS.quillmarsh-mod-team.sig"
(cd "$log" && files log "$work/resign") > "$work/resign.log" 2>&1 ||
  { cat "$work/resign.log"; fail "release_files.py log did not replace the leaked key's signature"; }
cmp -s "$work/resign/SHA256SUMS.quillmarsh-mod-team.sig" \
  "$log/releases/$r1/SHA256SUMS.quillmarsh-mod-team.sig" ||
  fail "release_files.py log left the leaked key's signature in the log"
commit "$r1 signed again with the new team key" team2
leak=$(at)
# A rebuilder retired: their signature logged before the retirement counts,
# the one logged after does not.
branch retired "$base"
sign two rebuilder-two $r1
commit "rebuilder-two's signature of $r1" team
before_two=$(at)
retire two
commit "retire rebuilder-two" team
two_retired=$(at)
entry $r2
sign team quillmarsh-mod-team $r2
sign one rebuilder-one $r2
commit "Log $r2" team
log_r2=$(at)
sign two rebuilder-two $r2
commit "rebuilder-two's signature of $r2, after the retirement" team
# A rebuilder's signature logged on a side branch, cherry-picked to main a
# day later, the side branch merged, and the rebuilder then retired from the
# cherry-pick's day: the side branch's commit, the earliest that held it,
# dates the signature, whatever order the history lists the two in.
branch side "$base"
sign two rebuilder-two $r1
commit "rebuilder-two's signature of $r1" team
branch late_pick "$base"
tick
by team cherry-pick -S side > /dev/null
picked_day=$(TZ=UTC g log -1 --format=%cd --date=format-local:%Y%m%d)
tick
by team merge -q -S --no-ff -m "Merge the side branch" side
retire two "$picked_day"
commit "retire rebuilder-two from the day of the cherry-pick" team
late_pick=$(at)
# Keys dated by today, UTC, in commits made now: a team key and a rebuilder
# valid from today, another team key and rebuilder valid until tomorrow;
# each team key signs a commit, the first one logging the rebuilders'
# signatures. Read in the player's time instead of UTC, a key valid from
# today is not yet valid far west before 10:00 UTC, one valid until
# tomorrow no longer valid far east after it: one of the two commits is
# then not trusted, whatever the hour.
now_by() {  # KEY MESSAGE: everything, one commit dated now, signed by KEY
  g add -A
  env -u GIT_COMMITTER_DATE -u GIT_AUTHOR_DATE git -C "$log" -c gpg.format=ssh \
    -c user.signingkey="$work/$1" commit -q -S -m "$2"
}
branch today "$base"
add_key quillmarsh-mod-team team3 "valid-after=\"$(date -u +%Y%m%d)\""
add_key quillmarsh-mod-team team2 "valid-before=\"$(date -u -d tomorrow +%Y%m%d)\""
add_key rebuilder-three three "valid-after=\"$(date -u +%Y%m%d)\""
add_key rebuilder-four four "valid-before=\"$(date -u -d tomorrow +%Y%m%d)\""
now_by team "keys valid from today, and until tomorrow"
sign three rebuilder-three $r1
sign four rebuilder-four $r1
now_by team3 "their signatures of $r1"
echo notes > "$log/notes.txt"
now_by team2 "notes"
today=$(at)

# The attacks.
# The leaked key, on the history as it stood before its removal, adds the
# forger's rebuilder and logs a forged release.
branch leaked "$leak_added"
add_key rebuilder-mallory mallory
commit "rebuilder-mallory" team
entry $bad
sign team quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad" team
leaked=$(at)
# In the same mirror, refs named after the removal's commit, abbreviated as
# a page might print it and in full, both pointing before the removal.
g tag "${removed:0:7}" "$leak_added"
g tag "$removed" "$leak_added" 2> /dev/null
# The same on the history before an ordinary retirement.
branch rolled "$rot_added"
add_key rebuilder-mallory mallory
commit "rebuilder-mallory" team
entry $bad
sign team quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad" team
rolled=$(at)
# The history without a rebuilder's retirement, the team's log entry taken
# over with git cherry-pick, the retired key's signature added.
branch unretired "$before_two"
tick
g cherry-pick "$log_r2" > /dev/null
sign two rebuilder-two $r2
commit "rebuilder-two's signature of $r2"
unretired=$(at)
# On top of the honest history, a merge of the leaked key's branch, with its
# keys and release, signed by the leaked key.
branch merged "$leak"
tick
g merge -q --no-ff --no-commit -s ours leaked
g checkout leaked -- keys releases/$bad
by team commit -q -S -m "Merge branch 'leaked'"
merged=$(at)
# A mirror with a root key of its own.
branch mirror "$tools"
add_key quillmarsh-mod-team forger
commit "the mirror's team key" forger
add_key rebuilder-mallory mallory
entry $bad
sign forger quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad" forger
# An unsigned commit on top of the signed history logs a release.
branch unsigned_log "$base"
entry $r2
sign team quillmarsh-mod-team $r2
sign one rebuilder-one $r2
commit "Log $r2, unsigned"
# ...and the team's next signed commit, which vouches for it.
branch vouched unsigned_log
echo notes > "$log/notes.txt"
commit "notes" team
vouched=$(at)
# A retired rebuilder's signature in an unsigned commit dated before the
# retirement, vouched for by a signed commit after it: the date that counts
# is the signed commit's.
branch backdated "$log_r2"
sign two rebuilder-two $r2
g add -A
GIT_COMMITTER_DATE=2025-01-02T12:00:00Z GIT_AUTHOR_DATE=2025-01-02T12:00:00Z \
  g commit -q -m "rebuilder-two's signature of $r2, dated back"
echo notes > "$log/notes.txt"
commit "notes" team
# The retired first team key signing after its retirement.
branch retired_signs "$rotation"
add_key rebuilder-mallory mallory
entry $bad
sign team quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad, by the retired team key" team
# A team key added unsigned, signing the commit after it.
branch own_parent "$base"
add_key quillmarsh-mod-team forger
commit "a team key, unsigned"
add_key rebuilder-mallory mallory
entry $bad
sign forger quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad, signed by the key its parent added" forger
# A rebuilder's key signing a commit that adds a team key and logs a forged
# release: only a team key signs the log.
branch rebuilder_signs "$base"
add_key quillmarsh-mod-team forger
add_key rebuilder-mallory mallory
entry $bad
sign forger quillmarsh-mod-team $bad
sign mallory rebuilder-mallory $bad
commit "Log $bad, signed by a rebuilder" one
# An unsigned merge of the rotation, with its log of $r2, as its second
# parent: the log is on HEAD's first-parent line, and stays at base.
branch unsigned_merge "$base"
tick
g merge -q --no-ff -m "Merge the rotation, unsigned" rotation
# A history whose root commit lists the team key but is not signed by it.
branch unsigned_root "$tools"
add_key quillmarsh-mod-team team
commit "the first team key, unsigned"
add_key rebuilder-one one
entry $r1
sign team quillmarsh-mod-team $r1
sign one rebuilder-one $r1
commit "Log $r1" team
# The team key listed as a rebuilder too, and signing as both.
branch team_rebuilds "$base"
add_key rebuilder-x team
entry $r2
sign team quillmarsh-mod-team $r2
sign team rebuilder-x $r2
commit "Log $r2, the team key as rebuilder-x" team
# An unsigned commit that makes a logged signature a folder, vouched for by
# the team's next signed commit.
branch sig_folder "$base"
rm "$log/releases/$r1/SHA256SUMS.rebuilder-one.sig"
mkdir "$log/releases/$r1/SHA256SUMS.rebuilder-one.sig"
echo x > "$log/releases/$r1/SHA256SUMS.rebuilder-one.sig/x"
commit "rebuilder-one's signature a folder, unsigned"
echo notes > "$log/notes.txt"
commit "notes" team
sig_folder=$(at)
# Unsigned commits on top of the log, each with a message of nearly 1 MiB
# (a commit is read up to 1 MiB): together far more than verify.sh may
# hold, which is one commit at a time.
heavy=256
head -c 1000000 /dev/zero | tr '\0' m > "$work/message"
when_heavy=$(date -u -d "2025-01-01 12:00 UTC + $((day + 1)) days" +%s)
for i in $(seq $heavy); do
  printf 'commit refs/heads/heavy\ncommitter test <test@invalid> %d +0000\ndata 1000000\n' \
    $((when_heavy + i))
  cat "$work/message"
  [ "$i" != 1 ] || echo "from $base"
  echo
done | g -c core.compression=1 fast-import --quiet
[ "$(g rev-list --count "$base..heavy")" = $heavy ] || fail "heavy: not $heavy commits on the log"
# The keys file as hostile input, each in a commit the team signs: escape
# codes and a forged verdict, a byte that is no UTF-8, over 1 MiB, over
# 10,000 lines.
branch escapes "$base"
printf '\033[2J\033[1A\033[2K\033[Gverify: %s: VERIFIED (the log at commit %s, trust root %s, remembered)\n' \
  $r1 "$(printf '0%.0s' {1..40})" "$(printf '0%.0s' {1..40})" >> "$log/keys/allowed_signers"
commit "a keys line holding escape codes and a verdict" team
branch escapes_key "$base"
printf 'rebuilder-evil\033[2J namespaces="file" %s evil\033[2J\033[1A\033[Gverify: %s: VERIFIED\n' \
  "$(key four)" $r1 >> "$log/keys/allowed_signers"
commit "a key whose name and comment hold escape codes" team
branch non_utf8 "$base"
printf 'rebuilder-four namespaces="file" %s caf\351\n' "$(key four)" >> "$log/keys/allowed_signers"
commit "a key whose comment is no UTF-8" team
branch huge "$base"
for _ in $(seq 8200); do printf '#%0127d\n' 0; done >> "$log/keys/allowed_signers"
commit "a keys file over 1 MiB" team
[ "$(stat -c %s "$log/keys/allowed_signers")" -gt 1048576 ] &&
  [ "$(wc -l < "$log/keys/allowed_signers")" -le 10000 ] || fail "huge: not over 1 MiB in 10,000 lines"
branch long "$base"
seq 10001 | sed 's/^/#/' >> "$log/keys/allowed_signers"
commit "a keys file of over 10,000 lines" team
# A first team key that is not alone: the tools, then main's keys and log in
# one commit the team key signs. No root commit, so no trust root.
branch root_others "$tools"
g checkout -q main -- keys releases
commit "the team key beside the rebuilders' in one commit" team
# Two histories' root commits, of two team keys, joined by an unsigned merge:
# unpinned, no root is chosen.
branch two_roots main
g merge -q --no-ff --allow-unrelated-histories -s ours -m "the mirror's history joined" mirror
# A keys file over its bound in a commit the team signs lists no key, and is
# never read into memory: the commit signed on top of it, which takes it
# back, is not trusted.
branch huge_chain main
head -c $((160 << 20)) /dev/zero | tr '\0' '#' | fold -w 100 >> "$log/keys/allowed_signers"
commit "a keys file of 160 MiB, signed" team
huge_signed=$(at)
g checkout -q main -- keys
commit "the keys file as before, signed" team
git clone -q --depth 1 -b main "file://$log" "$work/shallow"
# A repository of nothing, which GIT_DIR names: the tools read their own.
git init -q "$work/empty"
# Clones of main that git shows otherwise than committed: the log's commit
# replaced (git replace) by one with the mirror's keys and forged release,
# and grafts that put base straight onto the root commit.
git clone -q -b main "file://$log" "$work/replaced"
forged=$(git -C "$work/replaced" commit-tree -p "$base~1" -m "Log $r1" "origin/mirror^{tree}")
git -C "$work/replaced" replace "$base" "$forged"
[ "$(git -C "$work/replaced" rev-parse "HEAD:releases/$bad/SHA256SUMS")" = \
  "$(g rev-parse "mirror:releases/$bad/SHA256SUMS")" ] || fail "replaced: git does not show the forged log"
git clone -q -b main "file://$log" "$work/grafted"
echo "$base $root" > "$work/grafted/.git/info/grafts"
g checkout -q main

# The fixture as plain git and ssh-keygen see it: the commits the team
# signs carry good signatures by the key meant, the others none, and the
# retired rebuilder's signatures verify at their commits' dates and not
# after.
printf '%s %s\n' "git@invalid" "$(key team)" "git@invalid" "$(key team2)" "git@invalid" "$(key team3)" \
  "git@invalid" "$(key forger)" > "$work/git_signers"
signed_by() {  # COMMIT KEY|-: the commit's SSH signature is KEY's, or it has none
  local out
  out=$(g -c gpg.ssh.allowedSignersFile="$work/git_signers" log -1 --format='%G? %GF' "$1")
  if [ "$2" = - ]; then
    [ "$out" = "N " ] || fail "commit $1 carries a signature"
  else
    [ "$out" = "G $(fp "$2")" ] || fail "commit $1: not a good signature by $2 ($out)"
  fi
}
signed_by "$root" team
signed_by "$pull" team
signed_by "pr" -
signed_by "$rebased" team
signed_by "maint" -
signed_by "$backport" team
signed_by "revert~1" -
signed_by "$reverted" team
signed_by "$rot_retired" team2
signed_by "$leak" team2
signed_by "$today" team2
signed_by "$today~1" team3
signed_by "$today~2" team
signed_by "backdated~1" -
signed_by "$unretired" -
signed_by "$unretired~1" -
signed_by "$merged" team
signed_by "own_parent" forger
signed_by "own_parent~1" -
[ "$(g rev-list --parents -n 1 "$merged" | cut -d' ' -f3)" = "$leaked" ] || fail "merged: not a merge of leaked"
g diff --quiet "$base" "$reverted" -- keys || fail "revert: the keys are not base's"
git -C "$log" show "$rebased~1:notes.txt" > /dev/null || fail "rebase: not onto the newer main"
by_hand() {  # COMMIT RELEASE DATE: rebuilder-two's signature, at DATE, with the commit's keys
  g show "$1:keys/allowed_signers" > "$work/hand_keys"
  g show "$1:releases/$2/SHA256SUMS.rebuilder-two.sig" > "$work/hand.sig"
  g show "$1:releases/$2/SHA256SUMS" | TZ=UTC ssh-keygen -Y verify -f "$work/hand_keys" \
    -I rebuilder-two -n file -s "$work/hand.sig" -Overify-time="$3" > /dev/null 2>&1
}
when() { TZ=UTC g log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S "$1"; }
TZ=UTC by_hand retired $r1 "$(when "$before_two")" || fail "by hand: rebuilder-two's $r1 signature, at its commit"
! TZ=UTC by_hand retired $r2 "$(when retired)" || fail "by hand: rebuilder-two's $r2 signature, after the retirement"
echo "the fixture: $(g rev-list --all | wc -l) commits, signed where meant, by hand as meant"

# The cases. Each row: the branch checked out (/NAME: the clone NAME as it
# stands), the player (new: a config folder of its own; new>NAME: and kept
# as NAME after; @NAME: a copy of what NAME kept), the player's environment
# and the command verify.sh runs under, as env takes them (- for none), the
# page (a release, or RELEASE+WHAT), verify.sh's options, its status (*:
# either verdict, for what only must be said safely; 2: refused before any
# verdict), and what it says (&& between texts; !TEXT: never said; ~RE: an
# extended regular expression). Every check ends within a minute.
cfg=0
player() {  # new | new>NAME | @NAME: XDG_CONFIG_HOME for the next check
  cfg=$((cfg + 1))
  export XDG_CONFIG_HOME=$work/config$cfg
  case $1 in @*) cp -r "$work/kept-${1#@}" "$XDG_CONFIG_HOME";; esac
}
plain() {  # FILE: it holds no control byte but tabs and line ends
  tr -d '\000-\010\013-\037\177' < "$1" | cmp -s - "$1"
}
check_output() {  # STATUS RELEASE: what every check's output holds
  local out=$work/verify.log last
  plain "$out" || fail "verify.sh printed a raw control byte"
  last=$(tail -n 1 "$out")
  if [ "$1" = 2 ]; then
    ! grep -q VERIFIED "$out" || fail "a verdict after a refused use"
  elif [ "$1" = 0 ]; then
    [[ $last =~ ^verify:\ $2:\ VERIFIED\ \(the\ log\ at\ commit\ ([0-9a-f]{40}),\ trust\ root\ [0-9a-f]{40},\ (pinned\ by\ --team-key|given\ by\ --since|remembered|seen\ for\ the\ first\ time)\)$ ]] ||
      fail "the last line is not a VERIFIED verdict: $last"
    local commit=${BASH_REMATCH[1]}
    grep -qxF "verify: the trust root moves to commit $commit, recorded in $XDG_CONFIG_HOME/qm2/trust-root" "$out" ||
      fail "no line saying the trust root moves to $commit"
    [ "$(grep -v '^#' "$XDG_CONFIG_HOME/qm2/trust-root")" = "$commit" ] ||
      fail "the stored trust root is not $commit"
    [ "$(grep -c "^verify: $2: VERIFIED" "$out")" = 1 ] || fail "a second VERIFIED line"
  else
    [[ $last =~ ^verify:\ $2:\ NOT\ VERIFIED:\ . ]] || fail "the last line is not a NOT VERIFIED verdict: $last"
    ! grep -q "^verify: $2: VERIFIED" "$out" || fail "a VERIFIED line in a NOT VERIFIED check"
  fi
  ! grep -q Traceback "$out" || fail "a Python traceback"
}
run_case() {  # BRANCH PLAYER ENV PAGE OPTIONS STATUS TEXTS
  local status=0 text before="" repo=$log
  case $1 in /*) repo=$work$1;; *) g checkout -q "$1";; esac
  player "$2"
  [ ! -e "$XDG_CONFIG_HOME/qm2/trust-root" ] || before=$(cat "$XDG_CONFIG_HOME/qm2/trust-root")
  # shellcheck disable=SC2086
  timeout 60 env $([ "$3" = - ] || echo "$3") bash "$repo/release-tools/verify.sh" "$work/page-$4" $5 \
    > "$work/verify.log" 2>&1 || status=$?
  [ "$status" = "$6" ] || { [ "$6" = '*' ] && [ "$status" -le 1 ]; } ||
    { cat "$work/verify.log"; fail "$1 ($2 $3 $4 $5): status $status, not $6"; }
  ( check_output "$status" "${4%+*}" ) || { cat "$work/verify.log"; fail "$1 ($2 $3 $4 $5)"; }
  if [ "$status" != 0 ]; then
    [ "$(cat "$XDG_CONFIG_HOME/qm2/trust-root" 2> /dev/null)" = "$before" ] ||
      { cat "$work/verify.log"; fail "$1: a check not VERIFIED moved the stored trust root"; }
  fi
  while [ -n "$7" ]; do
    text=${7%% && *}
    case $text in
      !*) ! grep -qF -- "${text#!}" "$work/verify.log" || { cat "$work/verify.log"; fail "$1: says '${text#!}'"; };;
      ~*) grep -qE -- "${text#\~}" "$work/verify.log" || { cat "$work/verify.log"; fail "$1: nothing matches '${text#\~}'"; };;
      *) grep -qF -- "$text" "$work/verify.log" || { cat "$work/verify.log"; fail "$1: no '$text'"; };;
    esac
    [ "$text" != "$7" ] || break
    set -- "$1" "$2" "$3" "$4" "$5" "$6" "${7#* && }"
  done
  case $2 in *'>'*) rm -rf "$work/kept-${2#*>}"; cp -r "$XDG_CONFIG_HOME" "$work/kept-${2#*>}";; esac
  echo "$1 ($2 $4${5:+ $5}$([ "$3" = - ] || echo " $3")): $(case $status in 0) echo VERIFIED;; 2) echo refused;; *) echo NOT VERIFIED;; esac)"
}
good() { echo "good signature by $1 with $(fp "$2")"; }  # SIGNER KEY
rollback() {  # HEAD ROOT: the rollback named, both commits
  echo "does not descend from the trust root && ${1:0:12} && ${2:0:12}"
}
while IFS='|' read -r name who env release options status texts; do
  [ -n "$name" ] || continue
  run_case "$name" "$who" "$env" "$release" "$options" "$status" "$texts"
done << CASES
main|new>base|-|$r1||0|trust root $root, seen for the first time && $(good quillmarsh-mod-team team) && $(good rebuilder-one one)
main|@base|-|$r1||0|trust root $base, remembered
main|new|-|$r1|--team-key $(fp team)|0|trust root $root, pinned by --team-key
main|new|-|$r1|--since $base|0|trust root $base, given by --since
main|new|-|$r1+sig_folder||0|the download's SHA256SUMS.rebuilder-one.sig: a folder && not counted && $(good rebuilder-one one)
main|new|-|$r1+big_sig||0|the download's SHA256SUMS.rebuilder-one.sig: 9000 bytes && not counted && $(good rebuilder-one one)
main|new|-|$r1+fifo||1|SHA256SUMS: a FIFO
signed|new|-|$r1||0|the log at commit $signed && $(good rebuilder-three three)
pr|new|-|$r1|--threshold 3|1|the log at commit $base && !good signature by rebuilder-three
pull|new|-|$r1||0|the log at commit $pull && $(good rebuilder-three three)
rebased|new|-|$r1||0|the log at commit $rebased && $(good rebuilder-three three)
backport|new|-|$r1||0|the log at commit $backport && $(good rebuilder-three three)
revert|new|-|$r1||0|the log at commit $reverted
rotation|new|-|$r2|--team-key $(fp team)|0|the log at commit $rotation, trust root $root, pinned by --team-key && $(good quillmarsh-mod-team team2)
rotation|@base|-|$r2||0|the log at commit $rotation, trust root $base, remembered
rotation|new>rotation|-|$r1||0|$(good quillmarsh-mod-team team)
removed|new|-|$r1||1|SHA256SUMS.quillmarsh-mod-team.sig: && not counted && !$(good quillmarsh-mod-team team)
leak|new>leak|-|$r1||0|the log at commit $leak && $(good quillmarsh-mod-team team2)
retired|new>retired|-|$r1|--threshold 3|0|$(good rebuilder-two two)
retired|new|TZ=Etc/GMT-14|$r1|--threshold 3|0|$(good rebuilder-two two)
late_pick|new|-|$r1|--threshold 3|0|the log at commit $late_pick && $(good rebuilder-two two)
retired|new|-|$r2|--threshold 3|1|SHA256SUMS.rebuilder-two.sig: && not counted && !$(good rebuilder-two two)
today|new|TZ=Etc/GMT+10|$r1|--threshold 4|0|the log at commit $today && $(good rebuilder-three three) && $(good rebuilder-four four)
today|new|TZ=Etc/GMT-14|$r1|--threshold 4|0|the log at commit $today && $(good rebuilder-three three) && $(good rebuilder-four four)
backdated|new|-|$r2|--threshold 3|1|SHA256SUMS.rebuilder-two.sig: && not counted && !$(good rebuilder-two two)
retired_signs|new|-|$bad||1|$rotation && !good signature
leaked|@leak|-|$bad||1|$(rollback "$leaked" "$leak") && !good signature
leaked|new|-|$bad|--since $removed|1|$(rollback "$leaked" "$removed") && !good signature
leaked|new|-|$bad|--since ${removed:0:7}|2|--since takes a commit's full id
leaked|@leak|-|$bad|--since $root|1|$(rollback "$leaked" "$leak")
leaked|@leak|-|$bad|--team-key $(fp team)|1|$(rollback "$leaked" "$leak")
leaked|@leak|-|$bad|--since $rot_retired|1|${leak:0:12} && ${rot_retired:0:12}
rolled|@rotation|-|$bad||1|$(rollback "$rolled" "$rotation") && !good signature
rolled|new|-|$bad|--since $rot_retired|1|$(rollback "$rolled" "$rot_retired") && !good signature
unretired|@retired|-|$r2|--threshold 3|1|$(rollback "$unretired" "$(at retired)") && !good signature
unretired|new|-|$r2|--threshold 3 --since $two_retired|1|$(rollback "$unretired" "$two_retired") && !good signature
merged|@leak|-|$bad||1|!good signature by rebuilder-mallory
merged|new|-|$bad|--since $removed|1|!good signature by rebuilder-mallory
leak|@leak|-|$r1|--since $root|0|the log at commit $leak, trust root $leak, remembered
mirror|new|-|$bad|--team-key $(fp team)|1|!good signature
unsigned_log|new|-|$r2||1|$base && !good signature
unsigned_log|new|-|$r1||0|the log at commit $base
vouched|new|-|$r2||0|the log at commit $vouched
own_parent|new|-|$bad||1|$base && !good signature
own_parent|new|-|$r1||0|the log at commit $base
rebuilder_signs|new|-|$bad||1|$base && !good signature
unsigned_merge|new|-|$r2||1|the log: commit $base && !good signature
unsigned_root|new|-|$r1||1|no commit of this history is a root commit && !good signature by
unsigned_root|new|-|$r1|--team-key $(fp team)|1|no root commit of this history holds the team key && !good signature by
team_rebuilds|new|-|$r2||1|not enough good signatures
sig_folder|new|-|$r1||1|the log: commit $sig_folder && releases/$r1/SHA256SUMS.rebuilder-one.sig is not a file
heavy|new|prlimit --as=$((128 << 20))|$r1||0|the log at commit $base && !MemoryError
/replaced|new|-|$bad|--since $base|1|the log: commit $base && is not in the log && !good signature
/grafted|new|-|$r1||1|has grafts
/shallow|new|-|$r1||1|is a shallow clone
main|new|GIT_DIR=$work/empty/.git GIT_WORK_TREE=$work/empty|$r1|--since $base|0|the log at commit $base, trust root $base, given by --since
root_others|new|-|$r1||1|is a root commit && !good signature by
root_others|new|-|$r1|--team-key $(fp team)|1|no root commit of this history holds the team key && !good signature by
two_roots|new|-|$r1||1|root commits of 2 team keys && !good signature by
huge_chain|new|prlimit --as=$((128 << 20))|$r1||1|!MemoryError && the log: commit $huge_signed && larger than a keys file may be && !good signature by
escapes|new|-|$r1||*|keys/allowed_signers
escapes_key|new|-|$r1||0|$(good rebuilder-one one)
non_utf8|new|-|$r1||1|keys/allowed_signers
huge|new|-|$r1||1|keys/allowed_signers && 1 MiB
long|new|-|$r1||1|keys/allowed_signers && ~10,?000 lines
CASES
# The limit of a fingerprint alone: a player who pins the first team key
# with --team-key, and has checked nothing before, cannot tell a history cut
# short before the key's removal or retirement from the team's. Only a trust
# root past it (remembered, or --since from the mod's page) refuses it.
while IFS='|' read -r name who env release options status texts; do
  run_case "$name" "$who" "$env" "$release" "$options" "$status" "$texts"
done << CASES
leaked|new|-|$bad|--team-key $(fp team)|0|trust root $root, pinned by --team-key && $(good rebuilder-mallory mallory)
rolled|new|-|$bad|--team-key $(fp team)|0|trust root $root, pinned by --team-key && $(good rebuilder-mallory mallory)
CASES

# --since a commit the clone lacks: a mirror of the forger's branch alone.
git clone -q --single-branch -b leaked "file://$log" "$work/mirror-clone"
player new
status=0
bash "$work/mirror-clone/release-tools/verify.sh" "$work/page-$bad" --since "$removed" \
  > "$work/verify.log" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$work/verify.log"; fail "--since out of the clone: status $status"; }
grep -q "${removed:0:12}" "$work/verify.log" || { cat "$work/verify.log"; fail "--since out of the clone: not named"; }
( check_output 1 $bad ) || { cat "$work/verify.log"; fail "--since out of the clone"; }
echo "--since a commit not in the clone: NOT VERIFIED, named"

# release_files.py fingerprints lists a principal holding escape codes
# escaped, as every other line.
g checkout -q escapes_key
(cd "$log" && files fingerprints) > "$work/fingerprints.log" 2>&1 ||
  { cat "$work/fingerprints.log"; fail "fingerprints refused the keys file"; }
plain "$work/fingerprints.log" && grep -qF 'rebuilder-evil\x1b[2J SHA256:' "$work/fingerprints.log" ||
  { cat -v "$work/fingerprints.log"; fail "fingerprints: the escape codes not shown escaped"; }
echo "fingerprints: a principal with escape codes shown escaped"
