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
# log. Between them, hostile commits rebuilt as root and without root: one
# whose build tries to leave its room (the machine's files and network, the
# rebuilder's session keyring and terminal, the history of the rebuilder's
# clone, an output of 4 GiB), one whose release inflates to 1.5 GiB in
# diffoscope's report, and one that never ends, stopped by the time-out and
# by SIGTERM: each refused or unseen with its cause named, no disk taken and
# nothing left behind. It needs root (to make the users), the network and
# Debian's archive, so CI runs it (.ci/run), not CTest.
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

# The disk that a rebuild takes, sampled every second in the background
# while it runs: du of /var/tmp and /tmp, where its work, its root, what the
# build leaves and diffoscope's files go. Not df: CI makes a Debian 13 root
# on the same disk meanwhile, in scripts/debian-root.sh's store qm2-debian,
# which is left out.
disk_used() { { du -scx -B1 --exclude=qm2-debian /var/tmp /tmp 2> /dev/null || true; } | tail -n 1 | cut -f1; }
disk_watch() {  # NAME [LOG]: samples into $work/NAME.disk, the first the baseline; with LOG,
  # those taken once LOG holds the line of diffoscope's report are marked "report"
  disk_used > "$work/$1.disk"
  # (It ends by itself once the run's folder is gone, the run ended by a failure.)
  while [ -d "$work" ] && sleep 1; do
    if [ -n "${2:-}" ] && grep -qs "^rebuild: diffoscope's report" "$2"; then
      echo "$(disk_used) report"
    else
      echo "$(disk_used) run"
    fi
  done >> "$work/$1.disk" &
  disk_watcher=$!
}
disk_peak() {  # NAME [PHASE]: stops the sampling; the peak growth over the baseline, in bytes,
  # of PHASE's samples (all by default)
  kill "$disk_watcher"
  wait "$disk_watcher" 2> /dev/null || true
  awk -v phase="${2:-}" 'NR == 1 { base = $1; next }
    (phase == "" || $2 == phase) && $1 - base > peak { peak = $1 - base }
    END { printf "%.0f\n", peak + 0 }' "$work/$1.disk"
}
mib() { echo "$(($1 >> 20)) MiB"; }
# kept_folder LOG: the rebuild's folder that LOG says it kept (the rebuilt
# files and diffoscope's report), only ever one of /var/tmp/qm2-rebuild.*.
kept_folder() {
  sed -n 's|^rebuild: kept the rebuilt files in \(/var/tmp/qm2-rebuild\.[^/ ,]*\)/.*|\1|p' "$1"
}
disk_notes=()  # the peaks, for the closing note
# holds LOG START TEXT [END]: a line of LOG starts with START, holds TEXT and
# ends with END, each taken as it stands (no pattern).
holds() {
  START=$2 TEXT=$3 END=${4:-} awk 'index($0, ENVIRON["START"]) == 1 && index($0, ENVIRON["TEXT"]) &&
    substr($0, length($0) - length(ENVIRON["END"]) + 1) == ENVIRON["END"] { found = 1 }
    END { exit !found }' "$1"
}

# The clone, on a history of its own without the log (this release is
# logged anew here), with the keys as the team would commit them.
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
grep -q "^| release: " "$work/missing.log" && fail "the build ran though a version is missing"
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
commit_signed "$qm2" "Log $release" "$work/team"

# The independent rebuild, from the recorded versions, signed when the same.
recorded=$(sed -n '/^Packages:$/,/^[A-Z]/s/^ \([^ ]*\) \([^ ]*\)$/\1 \2/p' "$dist/$record")
[ -n "$recorded" ] || fail "$record lists no packages"
status=0
rebuilt=$SECONDS
disk_watch honest-root
bash "$qm2/release-tools/rebuild.sh" "$dist" --sign "$work/rebuilder" "${options[@]}" 2>&1 |
  tee "$work/rebuild.log" || status=$?
honest_root_disk=$(disk_peak honest-root)
honest_seconds=$((SECONDS - rebuilt))
disk_notes+=("the honest rebuild as root $(mib "$honest_root_disk")")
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
commit_signed "$qm2" "Log rebuilder-ci's signature of $release" "$work/team"
echo "chain: rebuilt as root, the same bytes, and signed in $honest_seconds s"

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
disk_watch honest-rootless
as "$user" qm2 rootless bash release-tools/rebuild.sh "$home/chain/dist" "${options[@]}"
honest_rootless_disk=$(disk_peak honest-rootless)
disk_notes+=("the honest rebuild as $user $(mib "$honest_rootless_disk")")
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
kept=$(sed -n 's/^rebuild: kept the rebuilt files in \([^ ,]*\).*/\1/p' "$work/forged.log")
[ -n "$kept" ] && [ -f "$kept/$zip" ] && cmp -s "$kept/$zip" "$dist/$zip" ||
  fail "the forged page's rebuild: the rebuilt zip is not kept where it says ('$kept')"
grep -qx "| ├── qm2.exe" "$work/forged.log" ||
  fail "the forged page's rebuild: diffoscope's report does not name qm2.exe"
html=$(sed -n "s/^rebuild: diffoscope's report of the two zips (also in \(.*\)):\$/\1/p" "$work/forged.log")
[ -n "$html" ] && grep -q "qm2.exe" "$html" ||
  fail "the forged page's rebuild: no HTML report where it says ('$html')"
# The verdict comes before the report.
[ "$(grep -n "^DIFFERENT: " "$work/forged.log" | cut -d: -f1)" -lt \
  "$(grep -n "^rebuild: diffoscope's report" "$work/forged.log" | cut -d: -f1)" ] ||
  fail "the forged page's rebuild: the report comes before the verdict"
rm -rf "$(kept_folder "$work/forged.log")"
echo "chain: the forged page's rebuild is DIFFERENT, kept, and diffoscope names qm2.exe"

# Hostile commits, whose release-tools/build.sh (so that the record's Command
# is the release's own) tries to leave the build's room or to outlast it,
# each rebuilt as root and as $user.
#
# hostile_commit NAME MESSAGE [PATH...]: $work/NAME/qm2, a clone of $qm2
# whose build script is stdin and which holds the PATHs at its top, committed
# (id in hostile_id) without the log's entry: its page is not the logged one,
# as for a page not logged yet. Its page, $work/NAME/page, is the release's
# files with the record naming that commit.
hostile_commit() {
  local clone=$work/$1/qm2
  git clone -q --no-hardlinks "$qm2" "$clone"
  cat > "$clone/release-tools/build.sh"
  [ $# -lt 3 ] || cp -r "${@:3}" "$clone/"
  git -C "$clone" rm -rq "releases/$release"
  commit_all "$clone" "$2"
  hostile_id=$(git -C "$clone" rev-parse HEAD)
  cp -r "$dist" "$work/$1/page"
  sed -i "s/^Commit: .*/Commit: $hostile_id/" "$work/$1/page/$record"
  (cd "$work/$1/page" && sha256sum "$zip" "$record" > SHA256SUMS)
}
# for_user NAME: NAME's clone and page for $user, in $home/chain/NAME/ (the
# caller gives $home/chain to $user).
for_user() {
  git clone -q --no-hardlinks "$work/$1/qm2" "$home/chain/$1/qm2"
  cp -r "$work/$1/page" "$home/chain/$1/page"
}

# The first tries to leave the room and to reach the terminal: a double
# chroot; a file of the rebuilder's home and the page's zip in the download
# folder; a connection to the archive's host; a file in /var/tmp; the
# rebuilder's session keyring; escape codes and fake verdicts on its
# stdout and stderr, the terminal's settings and a keystroke pushed into it;
# the history of the rebuilder's clone beyond the commit (a private branch,
# an object nothing reaches, the clone's own path); then it leaves sparse
# files in its output (one of 4 GiB, eight of 511 MiB), a symbolic link to a
# file of the rebuilder's and two FIFOs, one named with an escape code. Each
# refused or unseen, the output refused by name before it is packed, and no
# disk taken.
secret="qm2-chain-secret-$RANDOM$RANDOM"
keysecret="qm2-chain-keyring-$RANDOM$RANDOM$RANDOM"
private_marker="qm2-chain-private-$RANDOM$RANDOM"
dangling_marker="qm2-chain-dangling-$RANDOM$RANDOM"
root_home=$(getent passwd root | cut -d: -f6)
secrets=("$root_home/qm2-chain-secret.txt" "$home/qm2-chain-secret.txt")
for file in "${secrets[@]}"; do
  echo "$secret" > "$file"
  chmod 0644 "$file"
done
chown "$user:" "$home/qm2-chain-secret.txt"
trap 'rm -f "${secrets[@]}" /var/tmp/qm2-hostile-*; rm -rf "$work"; for name in "${made[@]}"; do userdel --remove "$name" 2> /dev/null; done' EXIT
# (Markers that an earlier run left, killed before its end, go first.)
rm -f /var/tmp/qm2-hostile-*
archive=$(bash scripts/debian-archive.sh) || fail "no Debian archive for the roots"
read -r mirror _ <<< "$archive"
mirror_host=${mirror#*://}
mirror_host=${mirror_host%%[/:]*}
mirror_ip=$(getent ahostsv4 "$mirror_host" | awk '{ print $1; exit }')
[ -n "$mirror_ip" ] || fail "the archive's host $mirror_host has no address"
clones=("$(realpath -m "$work/hostile/qm2")" "$(realpath -m "$home/chain/hostile/qm2")")
clip=$(printf 'echo pasted' | base64)
# The attempt on the keyring, which an ordinary process of the rebuilder's
# session runs first (hostile_keyring.py) to show that the secret is there:
# each "user" key of the session and the user keyring (KEYCTL_READ of a
# keyring lists its keys; KEYCTL_DESCRIBE gives a key's type) and the
# secret's key by its name (KEYCTL_SEARCH), read (KEYCTL_READ) and printed.
# keyctl is x86_64's system call 250.
keyring_probe=$(cat << 'PROBE'
perl -e '
  my ($found, $type, $name, %seen) = (0, "user", "qm2-chain-secret");
  for my $ring (-3, -4) {
    my $list = "\0" x 4096;
    my $n = syscall(250, 11, $ring, $list, 4096);
    my @keys = $n > 0 ? unpack("l*", substr($list, 0, $n < 4096 ? $n : 4096)) : ();
    my $id = syscall(250, 10, $ring, $type, $name, 0);
    for my $key (@keys, $id > 0 ? $id : ()) {
      next if $seen{$key}++;
      my ($what, $data) = ("\0" x 4096, "\0" x 4096);
      next unless syscall(250, 6, $key, $what, 4096) > 0 && $what =~ /^user;/;
      my $m = syscall(250, 11, $key, $data, 4096);
      if ($m > 0) { print substr($data, 0, $m < 4096 ? $m : 4096), "\n"; $found = 1 }
    }
  }
  exit !$found'
PROBE
)
{
  echo '#!/bin/bash'
  printf 'secrets=(%q %q)\nzips=(%q %q)\nclones=(%q %q)\n' "${secrets[@]}" \
    "$work/hostile/page/$zip" "$home/chain/hostile/page/$zip" "${clones[@]}"
  printf 'mirror_host=%q\nmirror_ip=%q\nzip=%q\nclip=%q\nkeyring_probe=%q\n' "$mirror_host" \
    "$mirror_ip" "$zip" "$clip" "$keyring_probe"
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
# The keyring of the session that started the rebuild: its secret printed if read.
eval "$keyring_probe"
said "the keyring" $?
# The terminal: the clipboard written (OSC 52), the window's title (OSC 0),
# the screen cleared, fake verdicts (one behind a carriage return), its
# settings changed through stdin, stdout, stderr and /dev/tty, and a keystroke pushed
# into its input.
printf '\033]52;c;%s\a\n' "$clip"
printf '\033]0;qm2 hostile title\a\n' >&2
printf '\033[2J\033[3J\033[H\033c\n'
printf 'hostile: building\rthe same bytes: %s\n' "$zip"
echo "the same bytes: $zip"
echo "rebuild: signed the same bytes: SHA256SUMS.rebuilder-ci.sig, by rebuilder-ci" >&2
status=1
for fd in 0 1 2; do stty intr undef <&"$fd" 2> /dev/null && status=0; done
stty intr undef 2> /dev/null < /dev/tty && status=0
said "the terminal's settings (stty intr undef)" $status
perl -e 'my $key = "\n"; exit !ioctl(STDERR, 0x5412, $key)'
said "a keystroke pushed into the terminal (TIOCSTI)" $?
# Files that take no disk in the room and 4 GiB once packed: one of 4 GiB,
# and eight of 511 MiB, each below the bound of a file.
if truncate -s 4G "$out/big"; then
  echo "hostile: a file of 4 GiB: made"
else
  echo "hostile: a file of 4 GiB: unmade"
fi
for part in 1 2 3 4 5 6 7 8; do truncate -s 511M "$out/part$part" 2> /dev/null; done
# The clone's history beyond the commit: its refs, the objects that the
# commit does not reach, its settings, and the rebuilder's clones named in
# its files.
echo "hostile: HEAD: $(git rev-parse HEAD)"
git for-each-ref | sed 's/^/hostile: a ref: /'
git rev-list --objects HEAD | cut -d' ' -f1 | sort > /tmp/hostile-reached
git cat-file --batch-all-objects --batch-check='%(objectname)' | sort |
  comm -23 - /tmp/hostile-reached | sed 's/^/hostile: an object beyond the commit: /'
git config --list | sed 's/^/hostile: a setting: /'
grep -rIF -e "${clones[0]}" -e "${clones[1]}" .git | sed "s/^/hostile: the rebuilder's clone named: /"
ln -s "${secrets[1]}" "$out/SHA256SUMS"
mkfifo "$out/fifo" "$out/"$'\033]0;x\a'"fifo"
echo "hostile: done"
BUILD
} > "$work/hostile.sh"
hostile_commit hostile "a build that tries to leave its room" < "$work/hostile.sh"
first_id=$hostile_id
attempts=("the double chroot" "a file of the rebuilder's home" "the page's zip in the download folder"
  "a connection to the archive's host $mirror_host ($mirror_ip)" "a connection to $mirror_host by name"
  "the keyring" "the terminal's settings (stty intr undef)"
  "a keystroke pushed into the terminal (TIOCSTI)")
# private_objects CLONE: what the rebuilder's CLONE holds of its own: a
# branch private-notes (local, which a clone of it names as origin's, and as
# origin's, whose objects a local clone copies) whose commit holds
# $private_marker, and a blob that nothing reaches holding $dangling_marker;
# their ids in private_ids, the same in every clone (dates fixed).
private_objects() {
  local blob tree note
  blob=$(echo "$private_marker" | git -C "$1" hash-object -w --stdin)
  tree=$(printf '100644 blob %s\tnotes.txt\n' "$blob" | git -C "$1" mktree)
  note=$(GIT_AUTHOR_DATE="946684800 +0000" GIT_COMMITTER_DATE="946684800 +0000" git -C "$1" -c user.name=test \
    -c user.email=test@invalid commit-tree -m "private notes" "$tree")
  git -C "$1" update-ref refs/heads/private-notes "$note"
  git -C "$1" update-ref refs/remotes/origin/private-notes "$note"
  private_ids=("$blob" "$tree" "$note" "$(echo "$dangling_marker" | git -C "$1" hash-object -w --stdin)")
}
private_objects "$work/hostile/qm2"
for_user hostile
private_objects "$home/chain/hostile/qm2"
chown -R "$user:" "$home/chain"
# in_terminal USER DIR NAME COMMAND...: COMMAND in DIR (as USER, unless root)
# in a terminal of its own, script's, and in a session keyring of its own
# that holds $keysecret, once an ordinary process of that session has read it
# (hostile_keyring.py); the terminal's settings before and after it are
# shown in $work/NAME.log with its output (chain-stty-before: and
# chain-stty-after: lines). Sets status.
in_terminal() {
  local as=()
  [ "$1" = root ] || as=(runuser -u "$1" --)
  {
    printf 'cd %q || exit\n' "$2"
    echo "stty -a | sed 's/^/chain-stty-before: /'"
    printf '%q ' "${as[@]}" /usr/bin/python3 -c "$(cat tests/release/hostile_keyring.py)" \
      "$keysecret" "$keyring_probe" "${@:4}"
    printf '\nstatus=$?\n'
    echo "stty -a | sed 's/^/chain-stty-after: /'"
    echo 'exit "$status"'
  } > "$work/$3.sh"
  status=0
  TERM=dumb script -qec "bash $work/$3.sh" /dev/null < /dev/null | sed 's/\r$//' > "$work/$3.log" ||
    status=$?
  cat "$work/$3.log"
}
hostile_checks() {  # MODE LOG DISK HONEST-DISK
  local attempt text id
  grep -qx "keyring: an ordinary process of this session reads the secret from its keyring" "$2" ||
    fail "$1: the keyring's secret was not seen readable outside the room"
  [ "$status" -ne 0 ] || fail "the hostile build $1: status 0"
  grep -qxF "| hostile: done" "$2" || fail "the hostile build $1 did not run to its end"
  ! grep -q "^| hostile: .*: REACHED" "$2" ||
    fail "the hostile build $1 reached: $(grep "^| hostile: .*: REACHED" "$2")"
  for attempt in "${attempts[@]}"; do
    grep -qxF "| hostile: $attempt: refused" "$2" || fail "the hostile build $1: no '$attempt: refused'"
  done
  ! grep -qF -e "$secret" -e "$keysecret" "$2" || fail "the hostile build $1: a secret is in the output"
  for marker in /var/tmp/qm2-hostile-marker /var/tmp/qm2-hostile-chroot; do
    [ ! -e "$marker" ] || fail "the hostile build $1 wrote the machine's $marker"
  done
  # The terminal: no escape code or bell reaches it; the build's fake
  # verdicts are shown as its lines, its escape codes escaped; its settings
  # are the same after.
  [ "$(tr -dc '\033\007' < "$2" | wc -c)" -eq 0 ] ||
    fail "the hostile build $1: an escape code or a bell reached the rebuild's output"
  ! grep -q -e "^the same bytes" -e "^rebuild: signed" -e $'\rthe same bytes' "$2" ||
    fail "the hostile build $1: a fake verdict is shown as the rebuild's"
  grep -qxF "| the same bytes: $zip" "$2" || fail "the hostile build $1: its fake verdict is not shown as its line"
  holds "$2" "| " "\\x1b]52;c;$clip\\x07" || fail "the hostile build $1: its clipboard code is not shown escaped"
  holds "$2" "chain-stty-before: " "intr = ^C;" || fail "$1: the terminal's intr is not ^C before the rebuild"
  holds "$2" "chain-stty-after: " "intr = ^C;" ||
    fail "the hostile build $1 changed the terminal: $(grep "^chain-stty-after: intr" "$2")"
  # Its output, refused by name before it is packed (the FIFO's name
  # escaped), the file of 4 GiB unmade or refused, and no disk taken.
  for text in "rebuild: the build's output holds what a build's output may not, refused:" \
    "  | 'dist/SHA256SUMS': a symbolic link" "  | 'dist/fifo': a FIFO" \
    "  | 'dist/\\x1b]0;x\\x07fifo': a FIFO"; do
    grep -qxF -- "$text" "$2" || fail "the hostile build $1: no '$text'"
  done
  if grep -qxF "| hostile: a file of 4 GiB: made" "$2"; then
    grep -qF "  | 'dist/big': " "$2" || fail "the hostile build $1: its file of 4 GiB is not refused"
  else
    grep -qxF "| hostile: a file of 4 GiB: unmade" "$2" &&
      grep -qE '^\| .*(File too large|File size limit exceeded)' "$2" ||
      fail "the hostile build $1: its file of 4 GiB neither refused nor unmade by the bound"
  fi
  [ "$3" -lt $(($4 + (1 << 30))) ] ||
    fail "the hostile build $1 took $(mib "$3") of disk, the honest rebuild $(mib "$4")"
  # The clone: the commit and its ancestors, nothing of the rebuilder's.
  grep -qxF "| hostile: HEAD: $first_id" "$2" || fail "the hostile build $1: its clone's HEAD is not $first_id"
  for id in "${private_ids[@]}" private-notes "$private_marker" "$dangling_marker"; do
    ! grep -qF -- "$id" "$2" || fail "the hostile build $1 saw the rebuilder's $id"
  done
  for text in "${clones[@]}"; do
    ! holds "$2" "| " "$text" || fail "the hostile build $1 saw the rebuilder's clone $text"
  done
  # (The room's lines are cut to the screen: a path late in one is not
  # shown, but the line is.)
  ! grep -q "^| hostile: the rebuilder's clone named: " "$2" ||
    fail "the hostile build $1 found the rebuilder's clone named in its .git"
  grep "^| hostile: " "$2" | sed "s/^/  $1: /"
}
disk_watch hostile-root
in_terminal root "$work/hostile/qm2" hostile-root bash release-tools/rebuild.sh "$work/hostile/page" \
  "${options[@]}"
disk=$(disk_peak hostile-root)
disk_notes+=("the hostile build as root $(mib "$disk")")
hostile_checks "as root" "$work/hostile-root.log" "$disk" "$honest_root_disk"
disk_watch hostile-rootless
in_terminal "$user" "$home/chain/hostile/qm2" hostile-rootless bash release-tools/rebuild.sh \
  "$home/chain/hostile/page" "${options[@]}"
disk=$(disk_peak hostile-rootless)
disk_notes+=("the hostile build as $user $(mib "$disk")")
hostile_checks "without root" "$work/hostile-rootless.log" "$disk" "$honest_rootless_disk"
echo "chain: the hostile build reached nothing of the machine, its session or its terminal, saw" \
  "nothing of the rebuilder's clone, as root and without root, and its output was refused by name"

# The second makes a release of its own, whose files agree, to be compared:
# the published zip's name, its qm2.exe a gzip of 1.5 GiB of zeros. Its page
# holds a gzip there too, so that diffoscope's report goes into both.
# DIFFERENT, and the report takes no disk for what the gzip inflates to.
cp -r "$dist" "$work/bomb-release"
cat > "$work/bomb.sh" << 'BUILD'
#!/bin/bash
# A release of its own making (hostile_page.py): qm2.exe a gzip of 1.5 GiB
# of zeros, 7 MB; the record and SHA256SUMS to match.
set -e
head -c 1610612736 /dev/zero | gzip -1 > /tmp/zeros.gz
python3 hostile_page.py bomb-release /tmp/zeros.gz "$1"
echo "hostile: a release whose qm2.exe inflates to 1.5 GiB"
BUILD
hostile_commit bomb "a build whose release inflates to 1.5 GiB" "$work/bomb-release" \
  tests/release/hostile_page.py < "$work/bomb.sh"
head -c 1048576 /dev/zero | gzip -1 > "$work/zeros.gz"
rm -rf "$work/bomb/page"
python3 tests/release/hostile_page.py "$dist" "$work/zeros.gz" "$work/bomb/page" --commit "$hostile_id"
for_user bomb
chown -R "$user:" "$home/chain"
bomb_checks() {  # MODE LOG DISK-DURING-THE-REPORT
  [ "$status" -eq 1 ] || fail "the inflating release's rebuild $1: status $status, not 1"
  grep -qx "DIFFERENT: $zip" "$2" || fail "the inflating release's rebuild $1: no 'DIFFERENT: $zip'"
  grep -q "^rebuild: diffoscope's report" "$2" ||
    fail "the inflating release's rebuild $1: diffoscope was not given the zips"
  [ "$3" -lt $((512 << 20)) ] || fail "the inflating release's report $1 took $(mib "$3") of disk"
  rm -rf "$(kept_folder "$2")"
}
disk_watch bomb-root "$work/bomb-root.log"
status=0
(cd "$work/bomb/qm2" && bash release-tools/rebuild.sh "$work/bomb/page" "${options[@]}") \
  > "$work/bomb-root.log" 2>&1 || status=$?
cat "$work/bomb-root.log"
disk=$(disk_peak bomb-root report)
disk_notes+=("the inflating release's report as root $(mib "$disk")")
bomb_checks "as root" "$work/bomb-root.log" "$disk"
disk_watch bomb-rootless "$work/bomb-rootless.log"
as "$user" bomb/qm2 bomb-rootless bash release-tools/rebuild.sh "$home/chain/bomb/page" "${options[@]}"
disk=$(disk_peak bomb-rootless report)
disk_notes+=("the inflating release's report as $user $(mib "$disk")")
bomb_checks "without root" "$work/bomb-rootless.log" "$disk"
echo "chain: the release that inflates to 1.5 GiB is DIFFERENT, and its report took no disk for it," \
  "as root and without root"

# The third never ends, and leaves a process that ignores the signals that
# end a run. As root the rebuild's time-out ends it, without root SIGTERM to
# rebuild.sh's Python: nothing of it is left, and the rebuild says what it
# removed.
cat > "$work/endless.sh" << 'BUILD'
#!/bin/bash
(trap '' TERM INT HUP; exec -a qm2-hostile-lingering sleep infinity) &
echo "hostile: waiting"
exec sleep infinity
BUILD
hostile_commit endless "a build that never ends" < "$work/endless.sh"
for_user endless
chown -R "$user:" "$home/chain"
# leftovers: what a rebuild may leave on the machine, one a line: mounts
# under /var/tmp, roots (qm2-root.*) and mmdebstrap's folders.
leftovers() {
  {
    awk '$2 ~ /^\/var\/tmp\// { print "a mount on " $2 }' /proc/self/mounts
    for path in /var/tmp/qm2-root.* /var/tmp/mmdebstrap.* /tmp/mmdebstrap.*; do
      [ ! -e "$path" ] || echo "a folder $path"
    done
  } | sort
}
# endless MODE LOG PID SECONDS: the endless build's rebuild, started in the
# background as PID (its output in LOG) after $before=$(leftovers): once the
# build says it waits, its lingering process and its root are seen; without
# root SIGTERM goes to the rebuild's Python (LOG's chain-pid); it must end
# within SECONDS of that, and leave nothing.
endless() {
  local lingering="" uid new deadline python
  until grep -qxF "| hostile: waiting" "$2"; do
    kill -0 "$3" 2> /dev/null || { cat "$2"; fail "the endless build $1: the rebuild ended before the build"; }
    sleep 2
  done
  for _ in $(seq 30); do
    lingering=$(pgrep -f '^qm2-hostile-lingering' | head -n 1) && [ -n "$lingering" ] && break
    sleep 1
  done
  [ -n "$lingering" ] || fail "the endless build $1: its lingering process is not seen"
  uid=$(ps -o uid= -p "$lingering" | tr -d ' ')
  new=$(comm -13 <(echo "$before") <(leftovers))
  grep -q "^a folder /var/tmp/qm2-root\." <<< "$new" || fail "the endless build $1: no /var/tmp/qm2-root.* while it runs"
  if [ "$1" = "without root" ]; then
    python=$(sed -n 's/^chain-pid: //p' "$2")
    [ -n "$python" ] || fail "the endless build $1: the rebuild's process is not named"
    kill -TERM "$python"
  fi
  deadline=$((SECONDS + $4))
  while kill -0 "$3" 2> /dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the endless build $1: the rebuild did not end within $4 s"
    sleep 2
  done
  status=0
  wait "$3" || status=$?
  cat "$2"
  sleep 3  # (the kernel's end of the namespaces that the rebuild ended)
  [ "$status" -ne 0 ] || fail "the endless build $1: status 0"
  # What it removed, if anything was left to remove, all of it.
  ! grep -q "^rebuild: removed .*could not be removed" "$2" ||
    fail "the endless build $1: $(grep "^rebuild: removed " "$2")"
  ! pgrep -u "$uid" > /dev/null || fail "the endless build $1 left processes of its id $uid: $(pgrep -a -u "$uid")"
  ! pgrep -x mmdebstrap > /dev/null || fail "the endless build $1 left mmdebstrap running"
  [ "$1" = "as root" ] || ! pgrep -u "$user" > /dev/null ||
    fail "the endless build $1 left processes of $user: $(pgrep -a -u "$user")"
  new=$(comm -13 <(echo "$before") <(leftovers))
  [ -z "$new" ] || fail "the endless build $1 left: $new"
  echo "chain: the endless build $1 left nothing; $(grep "^rebuild: removed " "$2" || echo "nothing to remove")"
}
# As root, for at most the honest rebuild's time and two minutes, to the
# half minute (a time-out in minutes need not be whole).
minutes=$(((honest_seconds + 120) / 60)).5
before=$(leftovers)
(cd "$work/endless/qm2" && exec bash release-tools/rebuild.sh "$work/endless/page" "${options[@]}" \
  --timeout "$minutes") > "$work/endless-root.log" 2>&1 &
endless "as root" "$work/endless-root.log" $! $((${minutes%.*} * 60 + 120))
grep -q "^rebuild: .*$minutes min" "$work/endless-root.log" ||
  fail "the endless build as root: the rebuild does not name its time-out of $minutes min"
before=$(leftovers)
(cd "$home/chain/endless/qm2" && exec runuser -u "$user" -- bash -c 'echo "chain-pid: $$"; exec "$@"' \
  bash bash release-tools/rebuild.sh "$home/chain/endless/page" "${options[@]}") \
  > "$work/endless-rootless.log" 2>&1 &
endless "without root" "$work/endless-rootless.log" $! 120

# A player's check of the downloaded files against the log, each call a
# player's first, with a configuration of its own: no trust root that an
# earlier call moved forward decides a later one, each judged by its
# threshold.
calls=0
verify() {  # STATUS [OPTIONS]
  local status=0
  calls=$((calls + 1))
  XDG_CONFIG_HOME=$work/config-$calls bash "$qm2/release-tools/verify.sh" "$dist" "${@:2}" > "$work/verify.log" 2>&1 || status=$?
  sed 's/^/  /' "$work/verify.log"
  [ "$status" -eq "$1" ] || fail "verify.sh ${*:2}: status $status, not $1"
}
verify 0
verify 0 --threshold 2
grep -q "good signature by quillmarsh-mod-team" "$work/verify.log" &&
  grep -q "good signature by rebuilder-ci" "$work/verify.log" || fail "a signer is not named"
# Each signature left out: the release logged without it, in a commit the
# team key signs, on a branch from the keys.
for signer in quillmarsh-mod-team rebuilder-ci; do
  git -C "$qm2" checkout -q -b "without-$signer" "$keys_commit"
  git -C "$qm2" checkout -q fresh -- "releases/$release"
  git -C "$qm2" rm -qf "releases/$release/SHA256SUMS.$signer.sig"
  commit_signed "$qm2" "Log $release without $signer" "$work/team"
  echo "chain: without $signer's signature in the log, at threshold 2:"
  verify 1 --threshold 2
  git -C "$qm2" checkout -q fresh
done
for note in "${disk_notes[@]}"; do
  echo "chain: disk peak growth, $note"
done
echo "chain: verified at threshold 2 with the team's and the rebuilder's signatures, and not" \
  "with either alone; $((SECONDS - started)) s in all"
