#!/usr/bin/env bash
# The release as a player gets it: scripts/release.sh run from the sources and
# from a copy of them in another folder must give the same bytes, hold the
# three files a player needs, and carry the very qm2.exe the build made.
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
# the build and release folders.
copy_sources() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
      xargs -0 cp --parents -t "$1")
  else
    (cd "$src" && tar -c --exclude=./build --exclude=./dist .) | tar -x -C "$1"
  fi
}

# Run 1 from the sources themselves, run 2 from a copy in a folder of another
# name and depth, with a blank in it.
bash "$src/scripts/release.sh" "$work/dist1" "$work/build1" > "$work/run1.log" 2>&1 ||
  { cat "$work/run1.log"; fail "the release from the sources failed"; }
copy="$work/another clone/deeper/qm2"
copy_sources "$copy"
bash "$copy/scripts/release.sh" "$work/dist2" "$work/build2" > "$work/run2.log" 2>&1 ||
  { cat "$work/run2.log"; fail "the release from a copy failed"; }

version=$(sed -n 's/^FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' \
  "$src/resources/version.rc")
[ -n "$version" ] || fail "no FILEVERSION in resources/version.rc"
zip=qm2-$version.zip
for run in 1 2; do
  [ "$(ls "$work/dist$run")" = "$(printf '%s\n' SHA256SUMS "$zip")" ] ||
    fail "run $run wrote: $(ls "$work/dist$run" | tr '\n' ' ')"
done
cmp "$work/dist1/$zip" "$work/dist2/$zip" || fail "the two runs' archives differ"
cmp "$work/dist1/SHA256SUMS" "$work/dist2/SHA256SUMS" || fail "the two runs' SHA256SUMS differ"
(cd "$work/dist1" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
echo "reproducible: $(cat "$work/dist1/SHA256SUMS")"

# What is in the archive, and how each member is stored.
/usr/bin/python3 - "$work/dist1/$zip" "$built" "$work/build1/qm2.exe" "$src" "$version" <<'PY'
import re
import sys
import zipfile

path, built, release_build, src, version = sys.argv[1:]
problems = []
with zipfile.ZipFile(path) as archive:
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
for name, other in [("the test build", built), ("the release's own build", release_build)]:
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
for needed in ("# qm2.exe", "## Troubleshooting", "Start in", "BF2 Error", "&Continue"):
    if needed not in readme:
        problems.append(f"README.txt: no '{needed}'")
for unwanted in ("<!--", "![", "For modders", "scripts/test.sh"):
    if unwanted in readme:
        problems.append(f"README.txt: holds '{unwanted}', which is not for players")
licence = members.get("LICENSE.txt", b"").decode("ascii", "replace")
for needed in ("MIT License", "Copyright (C) 2026 Quillmarsh Mod team"):
    if needed not in licence:
        problems.append(f"LICENSE.txt: no '{needed}'")

for p in problems:
    print(f"FAIL: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "members: qm2.exe (the build's, $(stat -c %s "$built") bytes), README.txt, LICENSE.txt"

# The version comes from the resources alone: a copy with the next version
# in version.rc (and its changelog entry) names its archive after it; with
# no changelog entry for it, the release refuses.
bumped=$work/bumped
copy_sources "$bumped"
sed -i 's/^FILEVERSION .*/FILEVERSION    9, 8, 7, 6/' "$bumped/resources/version.rc"
bash "$bumped/scripts/release.sh" "$work/dist3" "$work/build3" > "$work/run3.log" 2>&1 &&
  fail "a release without a changelog entry for its version went ahead"
grep -q "CHANGELOG.md: no entry" "$work/run3.log" || { cat "$work/run3.log"; fail "no reason given"; }
sed -i 's/^## \[Unreleased\].*/&\n\n## [9.8.7.6] - 2030-01-02/' "$bumped/CHANGELOG.md"
bash "$bumped/scripts/release.sh" "$work/dist3" "$work/build3" > "$work/run3.log" 2>&1 ||
  { cat "$work/run3.log"; fail "the release of a bumped version failed"; }
[ -f "$work/dist3/qm2-9.8.7.6.zip" ] || fail "the bumped release wrote: $(ls "$work/dist3")"
echo "version from resources/version.rc: $version; a bumped copy gives qm2-9.8.7.6.zip"
