#!/usr/bin/env bash
# The release as a player gets it, and as an attacker or a rebuilder meets
# it. release-tools/build.sh run from a checkout, from a plain copy in another
# folder with a caller's environment that would bend the build, and signed
# from a clone with throwaway team keys committed, must give the same bytes,
# hold the three files a player needs, carry the very qm2.exe the build made,
# and come with a build record that says what made it. A compiler no package
# holds is refused; so is signing with a key that cannot sign (not listed,
# listed for another principal or namespace, a certificate authority, retired,
# with a passphrase and no agent) or a release its commit does not rebuild.
# The reader takes SHA256SUMS and the record as bytes and refuses every
# tampered file by its cause; a rebuild that differs is told apart member by
# member, and one from other package versions fails. A release is refused
# while the changelog lists unreleased changes. (The log of releases and the
# players' checks against it: check_log.sh.)
#
#   check_release.sh <source dir> <qm2.exe of the test build> [the run's shared release]
set -euo pipefail
command -v git > /dev/null || {
  echo "skipped: no git here, and the signed release needs a commit of its own"
  exit 77
}
# ls and sed below sort and read in the C locale's terms, whatever the caller's.
export LC_ALL=C
src=$(realpath "$1")
built=$(realpath "$2")
fixture=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$src/tests/release/sources.sh"
release() {  # release NAME SOURCES [--sign KEY]: dist and build folders $work/NAME-*
  local name=$1 sources=$2
  shift 2
  bash "$sources/release-tools/build.sh" "$@" "$work/$name-dist" "$work/$name-build" \
    > "$work/$name.log" 2>&1
}


# Run 1 from a git checkout of the sources: the test run's shared release
# (fixture.sh; made here when none is given), whose repository and build
# are only read; a copy of its repository takes the changes. Run 2 from a plain copy in a
# folder of another name and depth, with a blank in it, and with everything
# in the caller's environment that would bend the build if it reached it:
# compiler and linker flags, other compilers, and wrappers first on PATH
# that add a flag of their own and leave a mark when they run.
if [ -z "$fixture" ]; then
  fixture=$work/fixture
  bash "$src/tests/release/fixture.sh" "$src" "$fixture" > /dev/null
fi
one="$work/one/qm2"
mkdir -p "$work/one"
cp -a "$fixture/qm2" "$one"
cp -a "$fixture/dist" "$work/one-dist"
one_build=$fixture/build
two="$work/another clone/deeper/qm2"
copy_sources "$two"
mkdir "$work/wrappers"
for tool in gcc g++ gcc-win32 g++-win32 windres; do
  printf '#!/bin/sh\necho "$0" >> %q/used\nexec /usr/bin/i686-w64-mingw32-%s %s "$@"\n' \
    "$work/wrappers" "$tool" "$([ $tool = windres ] && echo -DBENT=1 || echo -march=pentium4)" \
    > "$work/wrappers/i686-w64-mingw32-$tool"
  chmod +x "$work/wrappers/i686-w64-mingw32-$tool"
done
PATH="$work/wrappers:$PATH" CFLAGS=-march=pentium4 CXXFLAGS="-march=pentium4 -O0" \
  LDFLAGS=-Wl,--no-insert-timestamp RCFLAGS=-DBENT=1 CC=gcc CXX=g++ \
  release two "$two" || { cat "$work/two.log"; fail "the release from a copy failed"; }
[ ! -e "$work/wrappers/used" ] || fail "the build ran the wrappers on the caller's PATH:" \
  "$(sort -u "$work/wrappers/used" | tr '\n' ' ')"

# Run 3, signed: a clone of run 1's with keys committed, as the team would: a
# current key, a retired one that signed until June, and lines that do not
# let their key sign releases (another principal's pattern, another
# namespace, a certificate authority), and a key with a passphrase.
for name in team forger retired pattern namespace ca; do
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$work/$name"
done
ssh-keygen -q -t ed25519 -N 'a secret' -C locked -f "$work/locked"
key() { cut -d' ' -f1,2 "$work/$1.pub"; }
signed="$work/signed/qm2"
git clone -q "$one" "$signed"
cat >> "$signed/keys/allowed_signers" << KEYS
quillmarsh-mod-team namespaces="file",valid-after="20250101",valid-before="20260601" $(key retired)
quillmarsh-mod-team namespaces="file",valid-after="20260101" $(key team)
quillmarsh-* namespaces="file" $(key pattern)
quillmarsh-mod-team namespaces="git" $(key namespace)
quillmarsh-mod-team cert-authority,namespaces="file" $(key ca)
quillmarsh-mod-team namespaces="file" $(key locked)
KEYS
commit_all "$signed" "the team's keys"
release signed "$signed" --sign "$work/team" --unconfirmed ||
  { cat "$work/signed.log"; fail "the signed release failed"; }
team_print=$(ssh-keygen -l -f "$work/team.pub" | cut -d' ' -f2)

# The release: the changelog's newest entry, the exe's version or a revision of it.
version=$(sed -n 's/^## \[\([0-9][^]]*\)\] - .*/\1/p' "$src/CHANGELOG.md" | head -n 1)
[ -n "$version" ] || fail "no released entry in CHANGELOG.md"
zip=qm2-$version.zip
record=qm2-$version-build.txt
[ "$(ls "$work/one-dist")" = "$(printf '%s\n' SHA256SUMS "$record" "$zip")" ] ||
  fail "run 1 wrote: $(ls "$work/one-dist" | tr '\n' ' ')"
[ "$(ls "$work/signed-dist")" = "$(printf '%s\n' SHA256SUMS SHA256SUMS.quillmarsh-mod-team.sig "$record" "$zip")" ] ||
  fail "the signed run wrote: $(ls "$work/signed-dist" | tr '\n' ' ')"
cmp "$work/one-dist/$zip" "$work/two-dist/$zip" ||
  fail "the archive from a copy, in a bent environment, differs from the one from a checkout"
cmp "$work/one-dist/$zip" "$work/signed-dist/$zip" || fail "the signed release's archive differs"
for run in one two signed; do
  (cd "$work/$run-dist" && sha256sum --check --strict --quiet SHA256SUMS) ||
    fail "run $run: SHA256SUMS does not match"
  [ "$(cut -c 67- "$work/$run-dist/SHA256SUMS")" = "$(printf '%s\n' "$zip" "$record")" ] ||
    fail "run $run: SHA256SUMS lists $(cut -c 67- "$work/$run-dist/SHA256SUMS" | tr '\n' ' ')"
done
echo "reproducible: $(head -n 1 "$work/one-dist/SHA256SUMS")"

# What is in the archive, how each member is stored, and what the record says.
/usr/bin/python3 - "$work" "$zip" "$record" "$built" "$src" "$version" "$one" "$fixture" <<'PY'
import hashlib
import os
import re
import subprocess
import sys
import zipfile

work, zip_name, record_name, built, src, version, one, fixture = sys.argv[1:]
problems = []
with zipfile.ZipFile(f"{work}/one-dist/{zip_name}") as archive:
    infos = archive.infolist()
    names = [i.filename for i in infos]
    if names != ["qm2.exe", "README.txt", "LICENSE.txt"]:
        problems.append(f"members {names}")
    with open(f"{src}/CHANGELOG.md") as f:
        changelog = f.read()
    for i in infos:
        stamp = "%04d-%02d-%02d" % i.date_time[:3]
        entry = r"^## \[" + re.escape(version) + r"\] - " + stamp + r"\s*$"
        if not re.search(entry, changelog, re.MULTILINE) or i.date_time[3:] != (0, 0, 0):
            problems.append(f"{i.filename}: time stamp {i.date_time} is not {version}'s date")
        if (i.create_system, i.external_attr, i.extra) != (0, 0x20, b""):
            problems.append(f"{i.filename}: system {i.create_system}, attributes "
                            f"{i.external_attr:#x}, extra {i.extra!r}")
    members = {name: archive.read(name) for name in names}

exe = members.get("qm2.exe", b"")
for name, other in [("the test build", built), ("the release's own build", f"{fixture}/build/cmake/qm2.exe")]:
    with open(other, "rb") as f:
        if f.read() != exe:
            problems.append(f"qm2.exe in the archive is not the one {name} made")

for name in ("README.txt", "LICENSE.txt"):
    text = members.get(name, b"")
    if b"\n" in text.replace(b"\r\n", b"") or b"\r" in text.replace(b"\r\n", b""):
        problems.append(f"{name}: a line end other than CR LF")
    if any(b > 126 for b in text):
        problems.append(f"{name}: bytes beyond ASCII")

readme = members.get("README.txt", b"").decode("ascii", "replace")
for needed in ("# qm2.exe", "## Check it first", "Start in", "BF2 Error", "Failed.",
               "certutil -hashfile", "--team-key SHA256:", "docs/players.md"):
    if needed not in readme:
        problems.append(f"README.txt: no '{needed}'")
for unwanted in ("<!--", "![", "For modders", "scripts/test.sh"):
    if unwanted in readme:
        problems.append(f"README.txt: holds '{unwanted}', which is not for players")
licence = members.get("LICENSE.txt", b"").decode("ascii", "replace")
for needed in ("MIT License", "Copyright (C) 2026 Quillmarsh Mod team"):
    if needed not in licence:
        problems.append(f"LICENSE.txt: no '{needed}'")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()


# The record of the run from a checkout: its commit, a clean tree, this
# machine's Debian, the command, the packages that made it, each file's sum.
with open(f"{work}/one-dist/{record_name}") as f:
    record = f.read()
with open(f"{work}/one-dist/{zip_name}", "rb") as f:
    zip_sum = sha(f.read())
with open("/etc/debian_version") as f:
    debian = f.read().strip()
compiler = os.path.realpath(output("sh", "-c", "command -v i686-w64-mingw32-g++"))
compiler_package = output("dpkg-query", "-S", compiler).split(":")[0]
expected = [
    f"Version: {version}",
    f"Commit: {output('git', '-C', one, 'rev-parse', 'HEAD')}",
    "Tree: clean",
    f"Debian: {debian} (",
    f"Command: bash release-tools/build.sh {fixture}/dist\n",
] + [f" {sha(data)}  {name}" for name, data in members.items()] + [f" {zip_sum}  {zip_name}"]
for package in (compiler_package, "binutils-mingw-w64-i686", "mingw-w64-i686-dev", "cmake",
                "make", f"zlib1g:{output('dpkg', '--print-architecture')}"):
    expected.append(f" {package} {output('dpkg-query', '-W', '-f=${Version}', package)}\n")
for line in expected:
    if line not in record:
        problems.append(f"the build record has no line '{line.strip()}':\n{record}")
if "Environment: HOME=/nonexistent LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC0;" \
        " umask 022\n" not in record:
    problems.append(f"the build record does not name the build's own environment:\n{record}")
with open(f"{work}/two-dist/{record_name}") as f:
    record = f.read()
if "Commit: none (not built from a git checkout)" not in record:
    problems.append("the record of a build outside git names a commit")
if "pentium4" in record or "wrappers" in record:
    problems.append(f"the caller's environment is in the record:\n{record}")
with open(f"{work}/signed-dist/{record_name}") as f:
    record = f.read()
if f"Command: bash release-tools/build.sh {work}/signed-dist\n" not in record \
        or f"{work}/team" in record:
    problems.append(f"the signed release's record is not the command a rebuild runs, or tells "
                    f"the key's place:\n{record}")

for p in problems:
    print(f"FAIL: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "members: qm2.exe (the build's, $(stat -c %s "$built") bytes), README.txt, LICENSE.txt;" \
  "the record names the commit, the packages and each file's sum"

# A change not yet committed is in the record, by name.
echo "a note" > "$one/NOTES.txt"
# (-B: the shared reference is only read; Python would write its modules'
# byte code beside them, into the sources another test compares.)
/usr/bin/python3 -B "$one_build/src/release-tools/libexec/pack.py" --src "$one_build/src" --worktree-of "$one" \
  --exe "$one_build/cmake/qm2.exe" --build "$one_build/cmake" \
  --dist "$work/dirty-dist" > /dev/null
grep -qx 'Tree: the working tree, not the commit: 1 change(s) that git status shows' \
  "$work/dirty-dist/$record" &&
  grep -qx ' ?? NOTES.txt' "$work/dirty-dist/$record" ||
  { cat "$work/dirty-dist/$record"; fail "the record does not tell of the uncommitted file"; }

rm "$one/NOTES.txt"

# A program or header that no Debian package holds stops the release and is
# named: here the build's compiler, as if CMake had found a wrapper.
cp -r "$one_build/cmake" "$work/stray-build"
sed -i "s|^set(CMAKE_CXX_COMPILER \".*\")|set(CMAKE_CXX_COMPILER \"$work/wrappers/i686-w64-mingw32-g++\")|" \
  "$work"/stray-build/CMakeFiles/*/CMakeCXXCompiler.cmake
/usr/bin/python3 -B "$one_build/src/release-tools/libexec/pack.py" --src "$one_build/src" \
  --exe "$work/stray-build/qm2.exe" \
  --build "$work/stray-build" --dist "$work/stray-dist" > "$work/stray.log" 2>&1 &&
  fail "a build by a compiler no package holds was released"
grep -q "no Debian package holds: $work/wrappers/i686-w64-mingw32-g++" "$work/stray.log" ||
  { cat "$work/stray.log"; fail "the stray compiler is not named"; }
[ ! -e "$work/stray-dist" ] || fail "the refused release wrote files"
echo "environment: the same zip with CFLAGS, CXXFLAGS, LDFLAGS, RCFLAGS, CC, CXX and wrappers" \
  "on PATH, which never ran; a compiler no package holds is refused by name"

# A forged page: the release with another qm2.exe, its record and sums
# rewritten to match.
forge() { /usr/bin/python3 "$src/tests/release/forge.py" "$@"; }
# What rebuild.sh --check says of a published folder, before any root: the
# signed release, and a forged page whose signature and keys it never uses.
# The Command a rebuild runs names the build script and the output folder
# alone: a release built here names its own folders, so its copy is given
# the clean root's Command (the zip's bytes do not hold it).
rebuildable() {  # FROM TO
  cp -r "$1" "$2"
  rm -f "$2"/*.sig
  sed -i 's|^Command: .*|Command: bash release-tools/build.sh /root/out/dist|' "$2/$record"
  (cd "$2" && sha256sum "$zip" "$record" > SHA256SUMS)
}
rebuildable "$work/signed-dist" "$work/signed-root"
forge "$work/signed-root" "$work/forged"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$work/forged/SHA256SUMS"
mv "$work/forged/SHA256SUMS.sig" "$work/forged/SHA256SUMS.quillmarsh-mod-team.sig"
rebuild_case() {  # DIR STATUS TEXT [OPTION]: rebuild.sh of the signed clone
  local status=0
  bash "$signed/release-tools/rebuild.sh" "$1" --check "${@:4}" > "$work/rebuild.log" 2>&1 || status=$?
  [ "$status" -eq "$2" ] && grep -q -- "$3" "$work/rebuild.log" ||
    { cat "$work/rebuild.log"; fail "rebuild.sh --check ${1#"$work/"}: status $status, not $2 with '$3'"; }
}
commit=$(git -C "$signed" rev-parse HEAD)
rebuild_case "$work/signed-root" 0 "checked: it would rebuild commit $commit in a clean Debian"
rebuild_case "$work/signed-root" 0 "is not in this checkout's log (yet)"
rebuild_case "$work/forged" 0 "checked: it would rebuild commit $commit"
rebuild_case "$work/signed-dist" 1 "the record's Command gives release-tools/build.sh the output folder '$work/signed-dist', which is not a folder of its own in /root/out"
rebuild_case "$work/signed-root" 1 "is not in the log yet; a rebuilder signs what the team has logged" \
  --sign "$work/team"
echo "rebuild: checks the signed release and a forged page alike before building; signs only" \
  "a logged release"

# Signing refuses, before anything is built, what players or rebuilders
# could not trust, each by its cause; and a release made elsewhere that its
# record's commit would not rebuild here.
sign_refused() {  # NAME SOURCES KEY TEXT
  release "$1" "$2" --sign "$3" < /dev/null && fail "signing, $1: the release went ahead"
  grep -q -- "$4" "$work/$1.log" || { cat "$work/$1.log"; fail "signing, $1: no '$4'"; }
  [ ! -e "$work/$1-dist" ] && [ ! -e "$work/$1-build/cmake" ] ||
    fail "signing, $1: the refused release built or wrote files"
}
sign_refused stranger "$signed" "$work/forger" "is not in keys/allowed_signers"
sign_refused old-key "$signed" "$work/retired" "is retired (keys/allowed_signers line"
sign_refused pattern "$signed" "$work/pattern" "the principal 'quillmarsh-\*' is not one plain name"
sign_refused namespace "$signed" "$work/namespace" "allows the key the namespaces 'git', not file"
sign_refused ca "$signed" "$work/ca" "is a certificate authority line (cert-authority)"
sign_refused locked "$signed" "$work/locked" "has a passphrase, which the release does not ask for"
cp "$work/team" "$signed/team.key"
sign_refused inside "$signed" "$signed/team.key" "lies inside the sources"
rm "$signed/team.key"
cp -r "$signed" "$work/no-git"
rm -rf "$work/no-git/.git"
sign_refused no-commit "$work/no-git" "$work/team" "these sources are not a git checkout"
/usr/bin/python3 "$signed/release-tools/libexec/release_files.py" sign "$work/team" "$work/dirty-dist" \
  > "$work/sign.log" 2>&1 && fail "a release of uncommitted changes was signed"
grep -q "the tree was not the commit alone" "$work/sign.log" || { cat "$work/sign.log"; fail "no reason given"; }
[ -z "$(ls "$work/dirty-dist" | grep '\.sig$')" ] || fail "the refused release was signed"
echo "signing: refuses a stranger's key, a retired key, a principal's pattern, another namespace," \
  "a certificate authority, a passphrase without an agent, a key inside the sources, sources" \
  "with no commit, and a record of uncommitted changes"

# The one reader of the published files: each case is run 1's release with
# its zip, record or sums changed, the sums rewritten to match a changed
# record, checked by rebuild.sh --check. The files are read as bytes: line
# ends other than LF, fields out of order, a date that is none, a Debian
# whose number and name disagree are each refused by their cause.
tamper() {  # NAME FILE SED-SCRIPT: $work/t-NAME
  local dir=$work/t-$1
  cp -r "$work/one-root" "$dir"
  sed -i "$3" "$dir/$2"
  [ "$2" != "$record" ] || (cd "$dir" && sha256sum "$zip" "$record" > SHA256SUMS)
}
rebuildable "$work/one-dist" "$work/one-root"
commit=$(git -C "$one" rev-parse HEAD)
tamper good "$record" ''
tamper zip "$zip" '$ s/$/!/'
tamper binary SHA256SUMS "s/  $zip\$/ *$zip/"
tamper extra SHA256SUMS '$ a 0000000000000000000000000000000000000000000000000000000000000000  notes.txt'
tamper twice "$record" '/^Debian: /p'
tamper unknown "$record" '/^Debian: /a Signer: the team'
tamper files "$record" 's/^ [0-9a-f]\{64\}  qm2.exe$/ 0000000000000000000000000000000000000000000000000000000000000000  qm2.exe/'
tamper dirty "$record" 's/^Tree: clean$/Tree: the working tree, not the commit: 1 change(s) that git status shows\n ?? NOTES.txt/'
tamper no-commit "$record" 's/^Commit: .*/Commit: none (not built from a git checkout)/'
tamper unknown-commit "$record" "s/^Commit: .*/Commit: $(printf '%040d' 0)/"
tamper tree-commit "$record" "s/^Commit: .*/Commit: $(git -C "$one" rev-parse 'HEAD^{tree}')/"
tamper old-debian "$record" 's/^Debian: .*/Debian: 11.11 (bullseye), amd64/'
tamper codename "$record" 's/^Debian: .*/Debian: 13.1 (bookworm), amd64/'
tamper no-script "$record" 's/^Command: bash [^ ]*/Command: bash scripts\/release.sh/'
tamper other-script "$record" 's/^Command: .*/Command: bash tests\/release\/check_chain.sh --anything/'
tamper extra-argument "$record" 's/^Command: .*/Command: bash release-tools\/build.sh \/root\/out\/dist --sign key/'
tamper no-argument "$record" 's/^Command: .*/Command: bash release-tools\/build.sh/'
tamper outside "$record" 's/^Command: .*/Command: bash release-tools\/build.sh \/root\/out\/..\/..\/var\/tmp/'
tamper no-command "$record" 's/^Command: .*/Command: make release/'
tamper date "$record" 's/^Date: .*/Date: whenever/'
tamper no-day "$record" 's/^Date: .*/Date: 2026-02-30/'
tamper order "$record" '/^Date: /{h;d};/^Commit: /G'
tamper crlf-record "$record" 's/$/\r/'
tamper crlf-sums SHA256SUMS 's/$/\r/'
tamper cr-sums SHA256SUMS ''
tr '\n' '\r' < "$work/one-root/SHA256SUMS" > "$work/t-cr-sums/SHA256SUMS"
while IFS='|' read -r name status text; do
  bash "$one/release-tools/rebuild.sh" "$work/t-$name" --check > "$work/rebuild.log" 2>&1 &&
    got=0 || got=$?
  [ "$got" -eq "$status" ] && grep -q -- "$text" "$work/rebuild.log" ||
    { cat "$work/rebuild.log"; fail "rebuild.sh --check, $name: status $got, not $status with '$text'"; }
done << CASES
good|0|checked: it would rebuild commit $commit in a clean Debian .*, with the commit's bash release-tools/build.sh$
zip|1|$zip does not match its line in SHA256SUMS
binary|1|SHA256SUMS line 1 is in binary form
extra|1|SHA256SUMS must list the zip and then its build record
twice|1|field Debian given twice
unknown|1|unknown field Signer
files|1|the build record's Files do not match the zip
dirty|1|the tree was not the commit alone
no-commit|1|names no commit
unknown-commit|1|is not in this repository: fetch it
tree-commit|1|is a tree of this repository, not a commit
old-debian|1|is not one that a clean root is made of here
codename|1|Debian 13 is not bookworm
no-script|1|the record's Command names scripts/release.sh, which commit
other-script|1|the record's Command names 'tests/release/check_chain.sh', which is not one of the release's build scripts
extra-argument|1|the record's Command gives release-tools/build.sh 3 arguments, not the output folder alone
no-argument|1|the record's Command gives release-tools/build.sh 0 arguments, not the output folder alone
outside|1|the output folder '/root/out/../../var/tmp', which is not a folder of its own in /root/out
no-command|1|the record's Command 'make release' names no script of the sources
date|1|Date 'whenever' is not a date
no-day|1|Date '2026-02-30' is not a date
order|1|field Date after Commit; the fields stand in the order
crlf-record|1|the build record has CRLF line ends
crlf-sums|1|SHA256SUMS has CRLF line ends
cr-sums|1|SHA256SUMS has CR line ends
CASES
echo "reader: refuses a changed zip, a binary-form line, an extra file, a repeated or unknown" \
  "field, member sums that are not the zip's, CR and CRLF line ends, fields out of order, a" \
  "date that is none, a Debian whose name is another's, and records that cannot be rebuilt"

# What a build leaves in the clean root comes out through a tar that
# rebuild.py reads: folders and regular files only, none outside the folder,
# each below the bounds (made small here); everything else refused by name,
# and nothing it names opened or written outside the output folder.
/usr/bin/python3 - "$one/release-tools/libexec" "$work/copy-out" << 'PY'
import io, os, sys, tarfile
sys.path.insert(0, sys.argv[1])
import rebuild
work = sys.argv[2]
os.makedirs(work)
outside = os.path.join(work, "outside")
with open(outside, "w") as f:
    f.write("the rebuilder's\n")
problems = []

def packed(name, members):
    path = os.path.join(work, name + ".tar")
    with tarfile.open(path, "w") as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path

def entry(name, kind=tarfile.REGTYPE, data=None, target=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    if data is not None:
        info.size = len(data)
    return info, data

rebuild.room.FILE_BOUND, rebuild.room.OUTPUT_BOUND, rebuild.ENTRY_BOUND = 100, 150, 8
good = [entry("dist", tarfile.DIRTYPE), entry("dist/SHA256SUMS", data=b"sums\n"),
        entry("dist/sub", tarfile.DIRTYPE), entry("dist/sub/a.txt", data=b"a\n")]
cases = {
    "symlink": [entry("dist/SHA256SUMS", tarfile.SYMTYPE, target=outside)],
    "hard link": [entry("dist/x", tarfile.LNKTYPE, target=outside)],
    "fifo": [entry("dist/fifo", tarfile.FIFOTYPE)],
    "device": [entry("dist/null", tarfile.CHRTYPE)],
    "dot-dot": [entry("dist/../../outside", data=b"written\n")],
    "absolute": [entry(outside, data=b"written\n")],
    "big": [entry("dist/big", data=b"x" * 101)],
    "total": [entry("dist/b1", data=b"x" * 80), entry("dist/b2", data=b"x" * 80)],
    "escape": [entry("dist/\x1b]2;the same bytes\x07\x1b[2Jsums", tarfile.SYMTYPE, target=outside)],
}
expected = {
    "symlink": "  | 'dist/SHA256SUMS': a symbolic link", "hard link": "  | 'dist/x': a hard link",
    "fifo": "  | 'dist/fifo': a FIFO", "device": "  | 'dist/null': a device",
    "dot-dot": "  | 'dist/../../outside': a name outside the folder",
    "absolute": "': a name outside the folder", "big": "  | 'dist/big': 101 bytes, more than",
    "total": "  | 'dist/b2': more than",
    "escape": "  | 'dist/\\x1b]2;the same bytes\\x07\\x1b[2Jsums': a symbolic link",
}
out = os.path.join(work, "good")
rebuild.copy_out(packed("good", good), out)
for name, data in (("dist/SHA256SUMS", b"sums\n"), ("dist/sub/a.txt", b"a\n")):
    with open(os.path.join(out, name), "rb") as f:
        if f.read() != data:
            problems.append(f"good: {name} not copied as it was")
for name, members in cases.items():
    out = os.path.join(work, name.replace(" ", "-"))
    try:
        rebuild.copy_out(packed(name, good + members), out)
        problems.append(f"{name}: not refused")
    except rebuild.Refused as error:
        if expected[name] not in str(error) or "\x1b" in str(error):
            problems.append(f"{name}: refused as {str(error)!r}, without '{expected[name]}'")
    for root, dirs, files in os.walk(out):
        for entry_name in dirs + files:
            path = os.path.join(root, entry_name)
            if os.path.islink(path) or not (os.path.isdir(path) or os.path.isfile(path)):
                problems.append(f"{name}: {path} is not a plain file or folder")
with open(outside) as f:
    if f.read() != "the rebuilder's\n":
        problems.append("a file outside the output folder was written")
try:
    rebuild.copy_out(packed("many", good + [entry(f"dist/{n}", data=b"") for n in range(6)]),
                     os.path.join(work, "many"))
    problems.append("many: not refused")
except rebuild.Refused as error:
    if "more than 8 files and folders" not in str(error):
        problems.append(f"many: refused as '{error}'")
for p in problems:
    print(f"FAIL: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "the build's output: folders and regular files copied; a link, hard link, FIFO, device," \
  "a name outside the folder, a file or a whole above the bounds and too many entries refused"

# A rebuild is compared member by member: the same bytes pass; a changed
# qm2.exe is named, with the packages whose versions differ from the record,
# and diffoscope's report after the verdict goes into the exe, in text and
# in HTML beside the rebuild; the same bytes from other package versions
# fail, unless today's versions were asked for.
compare() {  # PUBLISHED REBUILT [OPTION]
  /usr/bin/python3 "$src/release-tools/libexec/rebuild.py" compare "$@" > "$work/compare.log" 2>&1
}
# The verdict's lines: those before diffoscope's report.
verdict() { sed '/^rebuild: diffoscope/,$d' "$work/compare.log"; }
cp -r "$work/one-dist" "$work/one-again"
compare "$work/one-dist" "$work/one-again" ||
  { cat "$work/compare.log"; fail "two same releases compare as different"; }
grep -qx "the same bytes: $zip" "$work/compare.log" || { cat "$work/compare.log"; fail "no verdict"; }
# The same bytes from a copy that is no checkout: its record names no commit.
compare "$work/one-dist" "$work/two-dist" &&
  { cat "$work/compare.log"; fail "a release of no commit compares as the same"; }
grep -qxF "Commit: recorded | '$(git -C "$one" rev-parse HEAD)'" "$work/compare.log" &&
  grep -qxF "Commit: rebuilt  | 'none (not built from a git checkout)'" "$work/compare.log" ||
  { cat "$work/compare.log"; fail "the differing commit is not told"; }
forge "$work/one-dist" "$work/rebuilt"
sed -i 's/^ cmake \(.*\)$/ cmake 0.0-rebuilt/' "$work/rebuilt/$record"
(cd "$work/rebuilt" && sha256sum "$zip" "$record" > SHA256SUMS)
compare "$work/one-dist" "$work/rebuilt" && { cat "$work/compare.log"; fail "a changed rebuild compares as the same"; }
for line in "DIFFERENT: $zip" "  qm2.exe: differs (published .*, rebuilt .*)" \
  "  cmake: $(dpkg-query -W -f='${Version}' cmake) -> 0.0-rebuilt"; do
  grep -qx "$line" "$work/compare.log" || { cat "$work/compare.log"; fail "no line '$line'"; }
done
verdict | grep -q "README.txt\|LICENSE.txt" &&
  { cat "$work/compare.log"; fail "members that are the same are named"; }
# The report: the zips' headers, then the exe's bytes, the one that differs,
# each line as the room shows it, after "| ", and the whole in the log.
# Where no room can be made (a chroot has no user namespaces), no report,
# and the rebuild says why.
probe=(unshare --user true)
[ "$(id -u)" -ne 0 ] || probe=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${probe[@]}")
if "${probe[@]}" 2> /dev/null; then
  sed -n '/^rebuild: diffoscope/,$p' "$work/compare.log" > "$work/report.txt"
  for line in "| --- /in/published/$zip" "| +++ /in/rebuilt/$zip" "| ├── qm2.exe"; do
    grep -qxF -- "$line" "$work/report.txt" && grep -qxF -- "$line" "$work/diffoscope.log" ||
      { cat "$work/compare.log"; fail "diffoscope's report has no line '$line'"; }
  done
  grep -q "^| ├── README.txt\|^| ├── LICENSE.txt" "$work/report.txt" &&
    { cat "$work/compare.log"; fail "diffoscope's report goes into members that are the same"; }
  grep -q "qm2.exe" "$work/diffoscope.html" || fail "no HTML report beside the rebuild"
else
  grep -q "^rebuild: no report of the difference: diffoscope runs only in a room" \
    "$work/compare.log" || { cat "$work/compare.log"; fail "no report, and no word why"; }
  grep -q "^| " "$work/compare.log" && { cat "$work/compare.log"; fail "diffoscope ran unsealed"; }
fi
cp -r "$work/one-dist" "$work/other-versions"
sed -i 's/^ make \(.*\)$/ make 0.0-today/' "$work/other-versions/$record"
(cd "$work/other-versions" && sha256sum "$zip" "$record" > SHA256SUMS)
compare "$work/one-dist" "$work/other-versions" &&
  { cat "$work/compare.log"; fail "a rebuild with other versions passes"; }
grep -qx "the rebuild did not use the recorded versions" "$work/compare.log" ||
  { cat "$work/compare.log"; fail "the other versions are not told"; }
compare "$work/one-dist" "$work/other-versions" --todays-versions ||
  { cat "$work/compare.log"; fail "the same bytes from today's versions fail though asked for"; }
echo "compare: a rebuild with another qm2.exe names it and the package versions that differ;" \
  "other versions fail unless asked for"

# The players' text takes no fingerprint as a key's: those come from the
# repository or the mod's page, never from the zip under check.
grep -qE 'SHA256:[A-Za-z0-9+/]{43}' "$one_build/src/README.md" &&
  fail "README.md's players' part gives a key's fingerprint"
echo "README: gives no fingerprint of its own"

# The exe's version comes from the resources, the release's name from the
# changelog's newest entry: a copy with the next version in version.rc, its
# changelog entry and the players' text naming it, names its archive after
# it; with no changelog entry for it, or while the changelog lists
# unreleased changes, the release refuses, and builds and writes nothing.
bumped=$work/bumped
copy_sources "$bumped"
sed -i 's/^FILEVERSION .*/FILEVERSION    9, 8, 7, 6/' "$bumped/resources/version.rc"
release three "$bumped" && fail "a release without a changelog entry for its version went ahead"
grep -q "newest entry \[$version\] is not resources/version.rc's version 9.8.7.6" \
  "$work/three.log" || { cat "$work/three.log"; fail "no reason given"; }
sed -i 's/^## \[Unreleased\].*/&\n\n- A change not yet released.\n\n## [9.8.7.6] - 2030-01-02/' \
  "$bumped/CHANGELOG.md"
sed -i "s/$version/9.8.7.6/g" "$bumped/README.md"
release three "$bumped" && fail "a release went ahead while the changelog lists unreleased changes"
grep -q "CHANGELOG.md lists unreleased changes" "$work/three.log" ||
  { cat "$work/three.log"; fail "no reason given"; }
[ ! -e "$work/three-dist" ] && [ ! -e "$work/three-build/cmake" ] ||
  fail "the refused release built or wrote files"
sed -i '/^- A change not yet released\.$/d' "$bumped/CHANGELOG.md"
release three "$bumped" || { cat "$work/three.log"; fail "the release of a bumped version failed"; }
[ -f "$work/three-dist/qm2-9.8.7.6.zip" ] || fail "the bumped release wrote: $(ls "$work/three-dist")"
echo "release $version; a bumped copy gives qm2-9.8.7.6.zip," \
  "refused while the changelog lists unreleased changes"
