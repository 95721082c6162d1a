#!/usr/bin/env bash
# The release as a player gets it: scripts/release.sh run from two copies of
# the sources in different folders must give the same bytes, hold the three
# files a player needs, carry the very qm2.exe the build made, and come with
# a build record that says what made it. A release is refused while the
# changelog lists unreleased changes; a signed SHA256SUMS verifies, and a
# changed zip or a changed SHA256SUMS fails the player's check; a rebuild
# that differs is told apart member by member.
#
#   check_release.sh <source dir> <qm2.exe of the test build>
set -euo pipefail
# ls and sed below sort and read in the C locale's terms, whatever the caller's.
export LC_ALL=C
src=$(realpath "$1")
built=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sources a clone would hold: the tracked files and new ones not ignored
# (so that work not yet committed is checked too), or, outside git, all but
# the build and release folders. The copy's changelog lists no unreleased
# change, so that the bytes are checked whatever the notes say.
copy_sources() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
      xargs -0 cp --parents -t "$1")
  else
    (cd "$src" && tar -c --exclude=./build --exclude=./dist .) | tar -x -C "$1"
  fi
  sed -i '/^## \[Unreleased\]/,/^## \[[0-9]/{/^## /!d}' "$1/CHANGELOG.md"
  sed -i 's/^## \[Unreleased\]$/&\n/' "$1/CHANGELOG.md"
}
release() {  # release NAME SOURCES [--sign KEY]: dist and build folders $work/NAME-*
  local name=$1 sources=$2
  shift 2
  bash "$sources/scripts/release.sh" "$@" "$work/$name-dist" "$work/$name-build" \
    > "$work/$name.log" 2>&1
}

# Run 1 from a git checkout of the sources, run 2 from a plain copy in a
# folder of another name and depth, with a blank in it, signed with a
# throwaway key.
one="$work/one/qm2"
copy_sources "$one"
git -C "$one" init -q
git -C "$one" add -A
git -C "$one" -c user.name=test -c user.email=test@invalid commit -q -m sources
release one "$one" || { cat "$work/one.log"; fail "the release from a checkout failed"; }
two="$work/another clone/deeper/qm2"
copy_sources "$two"
ssh-keygen -q -t ed25519 -N '' -C throwaway -f "$work/key"
release two "$two" --sign "$work/key" ||
  { cat "$work/two.log"; fail "the signed release from a copy failed"; }

version=$(sed -n 's/^FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' \
  "$src/resources/version.rc")
[ -n "$version" ] || fail "no FILEVERSION in resources/version.rc"
zip=qm2-$version.zip
record=qm2-$version-build.txt
[ "$(ls "$work/one-dist")" = "$(printf '%s\n' SHA256SUMS "$record" "$zip")" ] ||
  fail "run 1 wrote: $(ls "$work/one-dist" | tr '\n' ' ')"
[ "$(ls "$work/two-dist")" = "$(printf '%s\n' SHA256SUMS SHA256SUMS.sig allowed_signers \
  "$record" "$zip")" ] || fail "the signed run wrote: $(ls "$work/two-dist" | tr '\n' ' ')"
cmp "$work/one-dist/$zip" "$work/two-dist/$zip" || fail "the two runs' archives differ"
for run in one two; do
  (cd "$work/$run-dist" && sha256sum --check --strict --quiet SHA256SUMS) ||
    fail "run $run: SHA256SUMS does not match"
  [ "$(cut -c 67- "$work/$run-dist/SHA256SUMS")" = "$(printf '%s\n' "$zip" "$record")" ] ||
    fail "run $run: SHA256SUMS lists $(cut -c 67- "$work/$run-dist/SHA256SUMS" | tr '\n' ' ')"
done
echo "reproducible: $(head -n 1 "$work/one-dist/SHA256SUMS")"

# What is in the archive, how each member is stored, and what the record says.
/usr/bin/python3 - "$work" "$zip" "$record" "$built" "$src" "$version" "$one" <<'PY'
import hashlib
import os
import re
import subprocess
import sys
import zipfile

work, zip_name, record_name, built, src, version, one = sys.argv[1:]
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
for name, other in [("the test build", built), ("the release's own build", f"{work}/one-build/qm2.exe")]:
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
for needed in ("# qm2.exe", "## Troubleshooting", "Start in", "BF2 Error", "&Continue",
               "ssh-keygen -Y verify"):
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
    f"Command: bash scripts/release.sh {work}/one-dist {work}/one-build",
] + [f" {sha(data)}  {name}" for name, data in members.items()] + [f" {zip_sum}  {zip_name}"]
for package in (compiler_package, "binutils-mingw-w64-i686", "mingw-w64-i686-dev", "cmake",
                "make", f"zlib1g:{output('dpkg', '--print-architecture')}"):
    expected.append(f" {package} {output('dpkg-query', '-W', '-f=${Version}', package)}\n")
for line in expected:
    if line not in record:
        problems.append(f"the build record has no line '{line.strip()}':\n{record}")
with open(f"{work}/two-dist/{record_name}") as f:
    record = f.read()
if "Commit: none (not built from a git checkout)" not in record:
    problems.append("the record of a build outside git names a commit")
if "Command: bash scripts/release.sh --sign KEY " not in record or f"{work}/key" in record:
    problems.append(f"the signed release's record does not hide the key's place:\n{record}")

for p in problems:
    print(f"FAIL: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "members: qm2.exe (the build's, $(stat -c %s "$built") bytes), README.txt, LICENSE.txt;" \
  "the record names the commit, the packages and each file's sum"

# A change not yet committed is in the record, by name.
echo "a note" > "$one/NOTES.txt"
/usr/bin/python3 "$one/scripts/release.py" --src "$one" --exe "$work/one-build/qm2.exe" \
  --build "$work/one-build" --dist "$work/dirty-dist" > /dev/null
grep -qx 'Tree: 1 uncommitted change(s), not in the commit:' "$work/dirty-dist/$record" &&
  grep -qx ' ?? NOTES.txt' "$work/dirty-dist/$record" ||
  { cat "$work/dirty-dist/$record"; fail "the record does not tell of the uncommitted file"; }

# The signature: good as made; a changed zip fails the sums (its signature
# still good), and sums changed to match it fail the signature.
verify() {
  ssh-keygen -Y verify -f "$work/two-dist/allowed_signers" -I quillmarsh-mod-team -n file \
    -s "$1/SHA256SUMS.sig" < "$1/SHA256SUMS"
}
verify "$work/two-dist" > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q '^Good "file" signature for quillmarsh-mod-team' "$work/verify.log" ||
  { cat "$work/verify.log"; fail "no good signature reported"; }
grep -q "$(ssh-keygen -y -f "$work/key" | cut -d' ' -f2)" "$work/two-dist/allowed_signers" ||
  fail "allowed_signers does not hold the signing key"
cp -r "$work/two-dist" "$work/changed"
printf 'X' | dd of="$work/changed/$zip" bs=1 seek=100 conv=notrunc status=none
(cd "$work/changed" && sha256sum --check --strict --quiet SHA256SUMS) > /dev/null 2>&1 &&
  fail "a changed zip passes sha256sum --check"
verify "$work/changed" > /dev/null 2>&1 || fail "the signature of unchanged sums fails"
sed -i "s/^[0-9a-f]*  $zip\$/$(sha256sum < "$work/changed/$zip" | cut -d' ' -f1)  $zip/" \
  "$work/changed/SHA256SUMS"
(cd "$work/changed" && sha256sum --check --strict --quiet SHA256SUMS) ||
  fail "the sums rewritten for the changed zip do not match it"
verify "$work/changed" > "$work/verify.log" 2>&1 &&
  { cat "$work/verify.log"; fail "changed sums pass the signature check"; }
echo "signed: $(cat "$work/two-dist/allowed_signers" | cut -c 1-60)...; a changed zip fails the" \
  "sums, changed sums fail the signature"

# A key inside the sources is refused before anything is built.
cp "$work/key" "$two/team.key"
release keyed "$two" --sign "$two/team.key" && fail "a key inside the sources was taken"
grep -q "lies inside the sources" "$work/keyed.log" || { cat "$work/keyed.log"; fail "no reason given"; }
[ ! -e "$work/keyed-dist" ] && [ ! -e "$work/keyed-build" ] || fail "the refused release wrote files"
rm "$two/team.key"

# A rebuild is compared member by member: the same bytes pass; a changed
# qm2.exe is named, with the packages whose versions differ from the record.
/usr/bin/python3 "$src/scripts/compare_release.py" "$work/one-dist" "$work/two-dist" \
  > "$work/compare.log" || { cat "$work/compare.log"; fail "two same releases compare as different"; }
grep -qx "the same bytes: $zip" "$work/compare.log" || { cat "$work/compare.log"; fail "no verdict"; }
mkdir "$work/rebuilt"
/usr/bin/python3 - "$work/one-dist/$zip" "$work/rebuilt/$zip" << 'PY'
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as old, zipfile.ZipFile(sys.argv[2], "w") as new:
    for info in old.infolist():
        data = old.read(info)
        new.writestr(info, data[:-1] + b"!" if info.filename == "qm2.exe" else data)
PY
sed 's/^ cmake \(.*\)$/ cmake 0.0-rebuilt/' "$work/one-dist/$record" > "$work/rebuilt/$record"
(cd "$work/rebuilt" && sha256sum "$zip" "$record" > SHA256SUMS)
/usr/bin/python3 "$src/scripts/compare_release.py" "$work/one-dist" "$work/rebuilt" \
  > "$work/compare.log" && { cat "$work/compare.log"; fail "a changed rebuild compares as the same"; }
for line in "DIFFERENT: $zip" "  qm2.exe: differs (published .*, rebuilt .*)" \
  "  cmake: $(dpkg-query -W -f='${Version}' cmake) -> 0.0-rebuilt"; do
  grep -qx "$line" "$work/compare.log" || { cat "$work/compare.log"; fail "no line '$line'"; }
done
grep -q "README.txt\|LICENSE.txt" "$work/compare.log" &&
  { cat "$work/compare.log"; fail "members that are the same are named"; }
echo "a rebuild with another qm2.exe names it and the package versions that differ"

# The version comes from the resources alone: a copy with the next version
# in version.rc (and its changelog entry) names its archive after it; with
# no changelog entry for it, or while the changelog lists unreleased changes,
# the release refuses, and builds and writes nothing.
bumped=$work/bumped
copy_sources "$bumped"
sed -i 's/^FILEVERSION .*/FILEVERSION    9, 8, 7, 6/' "$bumped/resources/version.rc"
release three "$bumped" && fail "a release without a changelog entry for its version went ahead"
grep -q "CHANGELOG.md: no entry" "$work/three.log" || { cat "$work/three.log"; fail "no reason given"; }
sed -i 's/^## \[Unreleased\].*/&\n\n- A change not yet released.\n\n## [9.8.7.6] - 2030-01-02/' \
  "$bumped/CHANGELOG.md"
release three "$bumped" && fail "a release went ahead while the changelog lists unreleased changes"
grep -q "CHANGELOG.md lists unreleased changes" "$work/three.log" ||
  { cat "$work/three.log"; fail "no reason given"; }
[ ! -e "$work/three-dist" ] && [ ! -e "$work/three-build" ] || fail "the refused release wrote files"
sed -i '/^- A change not yet released\.$/d' "$bumped/CHANGELOG.md"
release three "$bumped" || { cat "$work/three.log"; fail "the release of a bumped version failed"; }
[ -f "$work/three-dist/qm2-9.8.7.6.zip" ] || fail "the bumped release wrote: $(ls "$work/three-dist")"
echo "version from resources/version.rc: $version; a bumped copy gives qm2-9.8.7.6.zip," \
  "refused while the changelog lists unreleased changes"
