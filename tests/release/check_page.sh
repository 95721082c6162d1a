#!/usr/bin/env bash
# A page's files read as a stranger's. Hostile release pages, each run
# through verify.sh, rebuild.sh --check, rebuild.py compare and sign.sh:
# a zip bomb (deflated, and bzip2 stating 4 bytes), too many members, a zip
# directory too large, a FIFO, a folder, a link or a device where a
# file should be, terminal escape codes and C1 codes in the record, a
# record of 300,000 package lines and one of 2,001, an oversize SHA256SUMS,
# zip or signature. Each ends in time, under a memory bound far below what
# the bomb inflates to, with a non-zero status, no traceback, no escape code
# and none of a linked secret on the terminal, and names the file and the
# cause. compare tells the same bytes from a record that names another
# commit, build script, environment or Debian; it shows a rebuilt member's
# name, padded to pass for a verdict, quoted after "| " and cut to the
# screen, and says why diffoscope's report of it is missing, and when
# diffoscope's own time-out cut its report short.
#
#   check_page.sh <source dir>
set -euo pipefail
command -v git > /dev/null || { echo "skipped: no git here"; exit 77; }
export LC_ALL=C
src=$(realpath "$1")
tools=$src/release-tools
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/tests/release/sources.sh"

# The history the pages' record names: the build script it runs, no keys,
# and, once the good page is made, that page logged.
repo=$work/repo
script_repo "$repo"
commit=$(git -C "$repo" rev-parse HEAD)
/usr/bin/python3 "$src/tests/release/pages.py" "$work" "$commit" "$(dpkg --print-architecture)"
zip=qm2-9.9.9.9.zip
record=qm2-9.9.9.9-build.txt
mkdir -p "$repo/releases/9.9.9.9"
cp "$work/good/SHA256SUMS" "$work/good/$record" "$repo/releases/9.9.9.9/"
commit_all "$repo" "9.9.9.9 logged"

# The folder kinds, each in a copy of the good page; the secret is the
# rebuilder's own file outside the page.
echo "top secret 0600" > "$work/secret"
chmod 600 "$work/secret"
kind() {  # NAME FILE MAKE...: the good page with FILE made anew by MAKE FILE
  cp -r "$work/good" "$work/$1"
  rm -f "$work/$1/$2"
  "${@:3}" "$work/$1/$2"
}
kind fifo-sums SHA256SUMS mkfifo
kind folder-sums SHA256SUMS mkdir
kind link-sums SHA256SUMS ln -s "$work/secret"
kind fifo-zip "$zip" mkfifo
kind folder-sig SHA256SUMS.quillmarsh-mod-team.sig mkdir
kind fifo-sig SHA256SUMS.quillmarsh-mod-team.sig mkfifo
kind link-record "$record" ln -s "$work/secret"

# Every run: at most a minute (a FIFO must not hang it), in 200 MiB of
# address space (the bomb inflates to 300 MiB; read whole, it needs more).
# OUT gets what it says; its status is returned.
run() {  # OUT COMMAND...
  local status=0
  timeout 60 prlimit --as=$((200 << 20)) -- "${@:2}" > "$1" 2>&1 < /dev/null || status=$?
  return "$status"
}
judge() {  # CASE TOOL LOG STATUS TEXT
  local what="$2, $1"
  [ "$4" -ne 124 ] || fail "$what: still running after a minute"
  [ "$4" -ne 0 ] || { cat "$3"; fail "$what: status 0"; }
  ! grep -q "Traceback\|Error:" "$3" || { cat "$3"; fail "$what: a traceback"; }
  ! grep -q "top secret" "$3" || { cat "$3"; fail "$what: the linked secret reached the output"; }
  ! grep -q $'[\x01-\x09\x0b-\x1f\x7f]\|\xc2[\x80-\x9f]' "$3" ||
    { cat -v "$3"; fail "$what: a control character reached the output"; }
  grep -qF -- "$5" "$3" || { cat "$3"; fail "$what: no '$5'"; }
}

# CASE|what rebuild.sh --check, compare and sign.sh say|what verify.sh says
# (- when verify does not read the file: it takes the record and sums from
# the log and compares the page's as bytes).
while IFS='|' read -r name text verify_text; do
  log=$work/$name.log
  status=0
  run "$log" bash "$tools/rebuild.sh" "$work/$name" --check --repo "$repo" || status=$?
  judge "$name" "rebuild.sh --check" "$log" "$status" "$text"
  status=0
  run "$log" /usr/bin/python3 "$tools/libexec/rebuild.py" compare "$work/good" "$work/$name" ||
    status=$?
  judge "$name" "rebuild.py compare" "$log" "$status" "$text"
  status=0
  run "$log" bash "$tools/sign.sh" "$work/no-key" "$work/$name" || status=$?
  judge "$name" "sign.sh" "$log" "$status" "$text"
  [ "$verify_text" != - ] || continue
  status=0
  run "$log" bash "$tools/verify.sh" "$work/$name" --repo "$repo" || status=$?
  judge "$name" "verify.sh" "$log" "$status" "$verify_text"
done << CASES
bomb|$zip: its members inflate to more than 256 MiB|-
members|$zip: 65 members, more than the 64 a release may have|-
bzip2|'qm2.exe' is packed with method 12, not stored or deflated as a release's members are|-
directory|bytes, more than the 262144 a release's directory may have|-
escape|the build record's line 6 holds a control character ('\x1b')|the download's $record is not the log's
c1|the build record's line 11 holds a control character ('\x9b')|-
lines|$record: $(stat -c %s "$work/lines/$record") bytes, more than the 1048576 it may have|-
many|the build record's Packages has 2001 lines, more than the 2000 a release may have|-
sums|SHA256SUMS: $(stat -c %s "$work/sums/SHA256SUMS") bytes, more than the 1048576|SHA256SUMS: $(stat -c %s "$work/sums/SHA256SUMS") bytes, more than the 1048576
big-zip|$zip: $(stat -c %s "$work/big-zip/$zip") bytes, more than the 16777216 it may have|$zip: $(stat -c %s "$work/big-zip/$zip") bytes, more than the 16777216 it may have
fifo-sums|SHA256SUMS: a FIFO, not a regular file|SHA256SUMS: a FIFO, not a regular file
folder-sums|SHA256SUMS: a folder, not a regular file|SHA256SUMS: a folder, not a regular file
link-sums|SHA256SUMS: a symbolic link, not a regular file|SHA256SUMS: a symbolic link, not a regular file
fifo-zip|$zip: a FIFO, not a regular file|$zip: a FIFO, not a regular file
link-record|$record: a symbolic link, not a regular file|$record: a symbolic link, not a regular file
CASES
echo "refused by name and cause, in time and memory, by every tool: a zip bomb, 65 members," \
  "escape and C1 codes, 300,000 and 2,001 package lines, an oversize SHA256SUMS or zip, and a" \
  "FIFO, a folder or a link where SHA256SUMS, the zip, the record or a signature should be"

# A signature that is a folder, a FIFO or too long: rebuild.sh --check
# does not read signatures; verify does, and refuses it.
cp -r "$work/good" "$work/big-sig"
head -c 9000 /dev/zero > "$work/big-sig/SHA256SUMS.quillmarsh-mod-team.sig"
while IFS='|' read -r name text; do
  status=0
  run "$work/$name.log" bash "$tools/verify.sh" "$work/$name" --repo "$repo" || status=$?
  judge "$name" "verify.sh" "$work/$name.log" "$status" "SHA256SUMS.quillmarsh-mod-team.sig: $text"
done << CASES
folder-sig|a folder, not a regular file
fifo-sig|a FIFO, not a regular file
big-sig|9000 bytes, more than the 8192 it may have
CASES

# A device where SHA256SUMS should be, where this user may make one (root).
cp -r "$work/good" "$work/device"
rm "$work/device/SHA256SUMS"
if mknod "$work/device/SHA256SUMS" c 1 3 2> /dev/null; then
  status=0
  run "$work/device.log" bash "$tools/rebuild.sh" "$work/device" --check --repo "$repo" ||
    status=$?
  judge device "rebuild.sh --check" "$work/device.log" "$status" \
    "SHA256SUMS: a device, not a regular file"
  status=0
  run "$work/device.log" bash "$tools/verify.sh" "$work/device" --repo "$repo" || status=$?
  judge device "verify.sh" "$work/device.log" "$status" "SHA256SUMS: a device, not a regular file"
  echo "a device where SHA256SUMS should be: refused"
fi

# The good page: checked, the zip as logged, compared the same with itself.
run "$work/good.log" bash "$tools/rebuild.sh" "$work/good" --check --repo "$repo" ||
  { cat "$work/good.log"; fail "the good page is refused"; }
grep -q "checked: it would rebuild commit $commit" "$work/good.log" ||
  { cat "$work/good.log"; fail "the good page is not checked"; }
run "$work/good.log" bash "$tools/verify.sh" "$work/good" --repo "$repo" || true
grep -qF "$zip: $(sha256sum < "$work/good/$zip" | cut -c 1-64), as in releases/9.9.9.9/SHA256SUMS" \
  "$work/good.log" || { cat "$work/good.log"; fail "verify: the good zip is not the log's"; }
cp -r "$work/good" "$work/again"
run "$work/compare.log" /usr/bin/python3 "$tools/libexec/rebuild.py" compare "$work/good" \
  "$work/again" || { cat "$work/compare.log"; fail "the good page and its copy differ"; }
grep -qx "the same bytes: $zip" "$work/compare.log" ||
  { cat "$work/compare.log"; fail "no verdict"; }

# The same bytes from another commit, tree, build script, environment or
# Debian, as the record says, are a difference;
# another output folder or point release is not.
other=$(git -C "$repo" rev-parse HEAD)
while IFS='@' read -r name change line rebuilt_line; do
  cp -r "$work/good" "$work/$name"
  sed -i "$change" "$work/$name/$record"
  (cd "$work/$name" && sha256sum "$zip" "$record" > SHA256SUMS)
  status=0
  run "$work/compare.log" /usr/bin/python3 "$tools/libexec/rebuild.py" compare "$work/good" \
    "$work/$name" || status=$?
  if [ -z "$line" ]; then
    [ "$status" -eq 0 ] && grep -qx "the same bytes: $zip" "$work/compare.log" ||
      { cat "$work/compare.log"; fail "compare, $name: not the same bytes"; }
    continue
  fi
  same="DIFFERENT: $zip: the same bytes, from what the record does not name"
  [ "$status" -eq 1 ] && grep -qx "$same" "$work/compare.log" &&
    grep -qxF "$line" "$work/compare.log" &&
    { [ -z "$rebuilt_line" ] || grep -qxF "$rebuilt_line" "$work/compare.log"; } ||
    { cat "$work/compare.log"; fail "compare, $name: status $status, not 1 with '$line'"; }
  ! grep -q "^the same bytes" "$work/compare.log" ||
    { cat "$work/compare.log"; fail "compare, $name: says the same bytes"; }
done << CASES
commit@s/^Commit: .*/Commit: $other/@Commit: recorded | '$commit'@Commit: rebuilt  | '$other'
script@s#^Command: bash [^ ]*#Command: bash tests/other.sh#@Command: recorded | 'bash release-tools/build.sh'@Command: rebuilt  | 'bash tests/other.sh /root/out/dist'
tree@s/^Tree: clean$/Tree: the working tree, not the commit: 1 change(s) that git status shows\n ?? NOTES.txt/@Tree: recorded | 'clean'@Tree: rebuilt  | 'the working tree, not the commit: 1 change(s) that git status shows / ?? NOTES.txt'
environment@s/umask 022/umask 002/@the rebuild's record differs in Environment, which decide the bytes@
folder@s#/root/out/dist#/root/out/rebuilt#@@
point@s/^Debian: 12.11/Debian: 12.12/@@
debian@s/^Debian: 12.11 (bookworm)/Debian: 13.1 (trixie)/@Debian: recorded | '12 (bookworm), $(dpkg --print-architecture)'@Debian: rebuilt  | '13 (trixie), $(dpkg --print-architecture)'
CASES
echo "compare: the same bytes from another commit, tree, build script, environment or Debian" \
  "differ; from another output folder or point release they are the same"

# A rebuilt zip with a fourth member whose name, padded, would pass for a
# verdict on a row of its own, and is longer than diffoscope can unpack:
# compare names it quoted after "| ", cut to the screen (120 columns with
# no terminal; 80 under a terminal of 80), and says why diffoscope's
# report is missing. A short extra name is told before diffoscope runs.
long=$work/long-name
status=0
run "$work/long.log" /usr/bin/python3 "$tools/libexec/rebuild.py" compare "$work/good" "$long" ||
  status=$?
COLUMNS=80 script -qec "$(printf '%q ' /usr/bin/python3 "$tools/libexec/rebuild.py" compare \
  "$work/good" "$long")" /dev/null < /dev/null | tr -d '\r' > "$work/long-80.log" || true
/usr/bin/python3 - "$tools/libexec" "$status" "$work/long.log" 120 "$work/long-80.log" 80 << 'PY' ||
import sys
sys.path.insert(0, sys.argv[1])
import room
status, cases = int(sys.argv[2]), list(zip(sys.argv[3::2], sys.argv[4::2]))
problems = [] if status == 1 else [f"status {status}, not 1"]
for path, width in cases:
    lines = open(path, encoding="utf-8").read().splitlines()
    what = f"{width} columns"
    # The lines that hold the name: each a row, the name after the mark.
    named = [line for line in lines if "x   " in line]
    wanted = ["  | 'x   ", "  341 bytes: | 'x   "]
    if len(named) != 3 or not all(any(line.startswith(w) for w in wanted) for line in named):
        problems.append(f"{what}: the name not shown quoted after the mark: {named}")
    if any(room.text_width(line) > int(width) for line in named):
        problems.append(f"{what}: a line of the name wider than the screen")
    if sum(line.endswith("...: only in the rebuild") for line in named) != 2:
        problems.append(f"{what}: the name is not named only in the rebuild, cut")
    for line in ("DIFFERENT: qm2-9.9.9.9.zip",
                 "rebuild: the rebuilt zip's members are not the published release's 3: "
                 "1 more, 0 missing"):
        if line not in lines:
            problems.append(f"{what}: no '{line}'")
    if not any(line.startswith("rebuild: no report of the difference: diffoscope cannot "
                               "unpack a member whose name is longer than 255 bytes")
               for line in lines):
        problems.append(f"{what}: no word why diffoscope's report is missing")
    if any("the same bytes" in line for line in lines) or any("| " in line for line in lines
                                                             if "diffoscope's report" in line):
        problems.append(f"{what}: the name's verdict or a report shown")
for problem in problems:
    print(f"FAIL: {problem}")
sys.exit(1 if problems else 0)
PY
  { cat "$work/long.log" "$work/long-80.log"; fail "compare, a long member name"; }
# (Not in run's bound of memory: the room that diffoscope runs in sets
# bounds of its own, above it.)
status=0
timeout 300 /usr/bin/python3 "$tools/libexec/rebuild.py" compare "$work/good" \
  "$work/extra-member" > "$work/extra.log" 2>&1 < /dev/null || status=$?
[ "$status" -eq 1 ] && grep -qxF "  | 'notes.txt': only in the rebuild" "$work/extra.log" &&
  ! grep -q "Traceback" "$work/extra.log" &&
  [ "$(grep -nxF "rebuild: the rebuilt zip's members are not the published release's 3: 1 more, 0 missing" \
    "$work/extra.log" | cut -d: -f1)" -lt "$(grep -n "^rebuild: diffoscope\|^rebuild: no report" \
    "$work/extra.log" | head -1 | cut -d: -f1)" ] ||
  { cat "$work/extra.log"; fail "compare, an extra member: not told before diffoscope"; }
echo "compare: a rebuilt member's name quoted after '| ' and cut to the screen, its members" \
  "told apart before diffoscope, and why diffoscope cannot unpack a name too long"

# diffoscope itself on that name, where a room can be made: it stops on
# the name with Python's status 1, its status for a difference too; the
# rebuild says its report is missing and quotes the error, marked.
probe=(unshare --user true)
[ "$(id -u)" -ne 0 ] || probe=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${probe[@]}")
if command -v diffoscope > /dev/null && "${probe[@]}" 2> /dev/null; then
  mkdir "$work/crash"
  /usr/bin/python3 - "$tools/libexec" "$work/good/$zip" "$long/$zip" "$work/crash/report.html" \
    > "$work/crash.log" 2>&1 << 'PY' || { cat "$work/crash.log"; fail "diffoscope's crash: the run failed"; }
import sys
sys.path.insert(0, sys.argv[1])
import rebuild
import zipfile
names = [zipfile.ZipFile(path).namelist() for path in sys.argv[2:4]]
# As if this machine took longer names: diffoscope is given the zip.
rebuild.NAME_BOUND = 1 << 20
rebuild.report(*sys.argv[2:5], *names)
PY
  grep -qx "rebuild: diffoscope ended with status 1, on an error: its report is incomplete or missing" \
    "$work/crash.log" &&
    grep -q "^  its last error: | \"OSError: \[Errno 36\] File name too long: " "$work/crash.log" ||
    { cat "$work/crash.log"; fail "diffoscope's crash: no reason said"; }
  echo "compare: diffoscope stopped by a name it cannot unpack is said, its error quoted"
  # diffoscope's own time-out (made 3 s here) ends its report early, with
  # its status for a difference: the rebuild says the report is cut short.
  /usr/bin/python3 - "$tools/libexec" "$work/slow" > "$work/slow.log" 2>&1 << 'PY' ||
import os, random, sys, zipfile
sys.path.insert(0, sys.argv[1])
import rebuild
rebuild.DIFFOSCOPE_SECONDS = 3
bodies = [random.Random(n).randbytes(2 << 20) for n in range(40)]
zips = []
for side in ("published", "rebuilt"):
    os.makedirs(os.path.join(sys.argv[2], side))
    zips.append(os.path.join(sys.argv[2], side, "qm2-9.9.9.9.zip"))
    with zipfile.ZipFile(zips[-1], "w", zipfile.ZIP_DEFLATED) as archive:
        for n, body in enumerate(bodies):
            archive.writestr(f"m{n}.bin", body[:-1] + (b"r" if side == "rebuilt" else b"p"))
names = [f"m{n}.bin" for n in range(40)]
rebuild.report(*zips, os.path.join(sys.argv[2], "report.html"), names, names)
PY
    { cat "$work/slow.log"; fail "diffoscope's own time-out: the run failed"; }
  grep -qx "rebuild: diffoscope's report is incomplete: it stopped at its own time-out (3 s)" \
    "$work/slow.log" || { cat "$work/slow.log"; fail "diffoscope's own time-out: not said"; }
  echo "compare: diffoscope's report cut short by its own time-out is said"
else
  echo "skipped: diffoscope's crash (no diffoscope, or no room on this machine)"
fi
