#!/usr/bin/env bash
# The release is the commit's, whoever runs it and from whatever shell.
# release-tools/build.sh, run for real in throwaway clones, must give the very
# bytes of one clean reference release, from the clone's HEAD, in the
# release's own environment: from a clone whose working tree hides from git
# a skip-worktree change, CRLF line ends that a local attribute asks for, a
# byte-compiled release_files.py that Python would take for the source, and
# a module that .git/info/exclude hides; and for a caller with wrappers
# first on PATH, BASH_ENV, exported functions, PYTHONPATH and PYTHONSTARTUP,
# and CXXFLAGS that do change qm2.exe. None of that code may run, and a
# caller that claims to be sealed already is not taken at its word.
# --worktree packs the working tree, says so in the record, and is never
# signed. Options stand anywhere and an unknown one is refused by name; the
# players' text must name the release it ships in, and the changelog's
# newest entry must be the exe's version or a revision of it; the log in
# releases/ keeps one set of bytes per name and one qm2.exe per version; in
# a clone made with core.autocrlf=true the scripts keep LF line ends and run.
#
# A release takes a quarter of a minute or more; so the reference is the
# test run's shared release, the working tree's tricks share one clone and
# one release, and the caller's hostile pieces one run.
#
#   check_seal.sh <source dir> [the run's shared release (fixture.sh)]
set -euo pipefail
command -v git > /dev/null || {
  echo "skipped: no git here, and the release builds a commit"
  exit 77
}
# sort, sed, grep and ls below work in the C locale's terms, whatever the
# caller's; git takes none of the caller's settings (core.autocrlf, commit
# signing, ...), so that each clone holds what the case gives it.
export LC_ALL=C GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
src=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
# Releases still running in the background end before their folders go.
trap 'wait; rm -rf "$work"' EXIT

. "$src/tests/release/sources.sh"

# The base every clone is made from, and the reference release of it: the
# test run's shared release (fixture.sh; made here when none is given): the
# sources and a throwaway team key in keys/allowed_signers, one commit, and
# its release. The key lives in a folder whose name must never show in a
# release. The reference is only read.
fixture=${2:-}
if [ -z "$fixture" ]; then
  fixture=$work/fixture
  bash "$src/tests/release/fixture.sh" "$src" "$fixture" > /dev/null
fi
base=$work/base
cp -a "$fixture/qm2" "$base"
cp -a "$fixture/signing-key-place" "$work/signing-key-place"
key=$work/signing-key-place/team
cp -a "$fixture/dist" "$work/ref-dist"
ref_build=$fixture/build
head=$(git -C "$base" rev-parse HEAD)
clone() {  # NAME [GIT OPTION...]: $work/NAME, a clone of the base
  local name=$1
  shift
  git "$@" clone -q "$base" "$work/$name"
}

number=$(sed -n 's/^FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' \
  "$base/resources/version.rc")
name=$(sed -n 's/^## \[\([0-9][^]]*\)\] - .*/\1/p' "$base/CHANGELOG.md" | head -n 1)
[ -n "$number" ] && [ -n "$name" ] ||
  fail "no FILEVERSION in resources/version.rc, or no released entry in CHANGELOG.md"
zip=qm2-$name.zip
record=qm2-$name-build.txt
# The next revision of this qm2.exe, and an earlier release of the same
# version that the log may hold beside this one.
if [ "$name" = "$number" ]; then
  next=$number-2 sibling=$number-9
else
  next=$number-$((${name##*-} + 1)) sibling=$number
fi
sealed_env="Environment: HOME=/nonexistent LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC0; umask 022"
# Compiler flags that change qm2.exe (checked below) if they reach the build.
bent="-march=pentium4 -O0"
players_start="<!-- release: README.txt starts here -->"

# attempt NAME DIR [ARG...]: DIR's release-tools/build.sh ARG..., run from DIR as
# a developer would; its output in NAME.log, its status in NAME.status.
attempt() {
  local name=$1 dir=$2 status=0
  shift 2
  (cd "$dir" && /bin/bash release-tools/build.sh "$@") > "$work/$name.log" 2>&1 || status=$?
  echo "$status" > "$work/$name.status"
}
# A release is mostly one core's work: two run at once, in the background.
background() {  # COMMAND...
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  "$@" &
}
status_of() { cat "$work/$1.status"; }
show() { cat "$work/$1.log" >&2; }

# Checks of an attempt's outcome.
same_tree() {  # DIR SRC: SRC holds DIR's HEAD as git stores it, file for file, and nothing else
  (cd "$2" && find . -type f -printf '%P\n' | sort) > "$work/paths"
  # By their full paths: git reads a relative path on its standard input from
  # the top of a repository that holds SRC (the build tree), not from SRC.
  sed "s|^|$2/|" "$work/paths" | git hash-object --no-filters --stdin-paths | paste - "$work/paths" |
    sort -t "$(printf '\t')" -k 2,2 > "$work/tree-built"
  git -C "$1" ls-tree -r HEAD | cut -d' ' -f3- | sort -t "$(printf '\t')" -k 2,2 > "$work/tree-commit"
  diff "$work/tree-commit" "$work/tree-built" >&2
}
reference_bytes() {  # NAME DIR DIST BUILD: the reference's zip, from DIR's HEAD alone, built in the release's own environment
  [ "$(status_of "$1")" = 0 ] || { show "$1"; fail "$1: the release failed"; }
  same_tree "$2" "$4/src" || fail "$1: the build's sources are not the commit's files"
  cmp -s "$work/ref-dist/$zip" "$3/$zip" || fail "$1: the zip is not the reference's"
  grep -qx "Commit: $(git -C "$2" rev-parse HEAD)" "$3/$record" && grep -qx "Tree: clean" "$3/$record" ||
    { cat "$3/$record" >&2; fail "$1: the record does not name the clone's HEAD, clean"; }
  grep -qxF "$sealed_env" "$3/$record" ||
    { cat "$3/$record" >&2; fail "$1: the record does not name the release's own environment"; }
}
refused() {  # NAME STATUS TEXT...: NAME's release stopped with STATUS, naming each TEXT, and wrote no release
  local name=$1 status=$2 text
  shift 2
  [ "$(status_of "$name")" = "$status" ] ||
    { show "$name"; fail "$name: status $(status_of "$name"), not $status"; }
  for text in "$@"; do
    grep -qF -- "$text" "$work/$name.log" || { show "$name"; fail "$name: no '$text'"; }
  done
  [ ! -e "$work/$name-dist" ] || fail "$name: the refused release wrote $(ls "$work/$name-dist")"
}
no_build() {  # NAME: nothing was built
  [ ! -e "$work/$1-build/cmake" ] || fail "$1: refused only after building"
}
untouched() {  # DIR: the release left no file in the clone, not even in ignored folders
  [ -z "$(git -C "$1" ls-files --others)" ] ||
    fail "the refused release wrote into $1: $(git -C "$1" ls-files --others | tr '\n' ' ')"
}

# The caller's hostile code, each piece leaving a line in marks/ when it
# runs and adding CXXFLAGS to what it runs: wrappers first on PATH, a
# BASH_ENV file, exported functions, all named after commands the release
# runs by name; and Python's start-up modules on PYTHONPATH.
mkdir -p "$work/marks" "$work/hostile/bin" "$work/hostile/python"
tools=(env bash dirname realpath mkdir rm git python3 cmake)
for tool in "${tools[@]}"; do
  printf '#!/bin/sh\necho "$0" >> %s\nexec /usr/bin/env CXXFLAGS=%s /usr/bin/%s "$@"\n' \
    "$work/marks/path-wrapper" "${bent// /\\ }" "$tool" > "$work/hostile/bin/$tool"
  chmod +x "$work/hostile/bin/$tool"
done
functions() {  # MARK: shell code that defines and exports a function for each of the tools
  local tool
  for tool in "${tools[@]}"; do
    printf '%s() { echo %s >> %q; CXXFLAGS=%q command %s "$@"; }\nexport -f %s\n' \
      "$tool" "$tool" "$1" "$bent" "$tool" "$tool"
  done
}
{
  printf 'export CXXFLAGS=%q\n' "$bent"
  functions "$work/marks/bash-env"
} > "$work/hostile/bash_env"
for module in sitecustomize zipfile; do
  printf 'open("%s", "a").write("%s\\n")\n' "$work/marks/python" "$module" \
    > "$work/hostile/python/$module.py"
done
printf 'open("%s", "a").write("startup\\n")\n' "$work/marks/python" > "$work/hostile/python/startup.py"
with_wrappers() { PATH=$work/hostile/bin:$PATH; "$@"; }
with_bash_env() { export BASH_ENV=$work/hostile/bash_env; "$@"; }
with_functions() { eval "$(functions "$work/marks/function")"; "$@"; }
with_python() {
  export PYTHONPATH=$work/hostile/python PYTHONSTARTUP=$work/hostile/python/startup.py
  "$@"
}
# Each piece does act where it reaches: in a shell, or in a Python that
# reads the environment.
(with_wrappers /bin/bash -c 'dirname .' > /dev/null)
(with_bash_env /bin/bash -c 'dirname .' > /dev/null)
(with_functions /bin/bash -c 'dirname .' > /dev/null)
(with_python /usr/bin/python3 -B -c 'import zipfile')
for mark in path-wrapper bash-env function python; do
  [ -s "$work/marks/$mark" ] || fail "the hostile $mark code does not even run in a plain shell"
done
[ "$(sort "$work/marks/python" | tr '\n' ' ')" = "sitecustomize zipfile " ] ||
  fail "PYTHONPATH's modules do not load in a plain Python: $(cat "$work/marks/python")"
rm "$work"/marks/*
# And CXXFLAGS change the exe when they reach the build.
CXXFLAGS=$bent /bin/bash "$base/scripts/build.sh" "$work/bent-build" > /dev/null

# A caller that claims to be sealed already: QM2_RELEASE_SEALED=1 with
# CXXFLAGS in its own environment, and each hostile piece in an environment
# that is otherwise the release's own. The release must seal afresh or
# refuse, never act on the claim.
clone claims
claim() {  # NAME PREFIX...: the release in the claims clone, run through PREFIX
  local name=$1 status=0
  shift
  (cd "$work/claims" && "$@" /bin/bash release-tools/build.sh "$work/$name-dist" "$work/$name-build") \
    > "$work/$name.log" 2>&1 || status=$?
  echo "$status" > "$work/$name.status"
}
sealed=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC0 HOME=/nonexistent
  QM2_RELEASE_SEALED=1)
claim claim-caller /usr/bin/env QM2_RELEASE_SEALED=1 CXXFLAGS="$bent"
claim claim-cxxflags "${sealed[@]}" CXXFLAGS="$bent"
claim claim-path "${sealed[@]}" PATH="$work/hostile/bin:/usr/sbin:/usr/bin:/sbin:/bin"
claim claim-bash-env "${sealed[@]}" BASH_ENV="$work/hostile/bash_env"
claim claim-function "${sealed[@]}" \
  "BASH_FUNC_dirname%%=() { echo dirname >> $work/marks/function; command dirname \"\$@\"; }"
claim claim-python "${sealed[@]}" PYTHONPATH="$work/hostile/python" \
  PYTHONSTARTUP="$work/hostile/python/startup.py"
claims=(claim-caller claim-cxxflags claim-path claim-bash-env claim-function claim-python)

# Options: refused by name with status 2 before anything is written, in a
# clone whose default dist/ and build/ would show any write; --sign with
# --worktree is refused in either order.
clone options
while IFS='|' read -r case args text; do
  # shellcheck disable=SC2086 # the table's arguments are words
  attempt "$case" "$work/options" $args
  refused "$case" 2 "$text"
  untouched "$work/options"
done << CASES
bogus|--bogus|unknown option --bogus
places|a b c|more than DIST_DIR and BUILD_DIR: a b c
no-key|--sign|--sign needs the key's file
sign-worktree|--sign $key --worktree|--worktree packs the working tree
worktree-sign|--worktree --sign $key|--worktree packs the working tree
unsigned-archive|--unconfirmed|--unconfirmed goes with --sign KEY
CASES

# A clone made with core.autocrlf=true: git gives the text files CRLF line
# ends but the scripts and the Python tools LF (.gitattributes), so that
# every release tool runs there; the release itself reads the commit's
# blobs, not the working tree.
clone crlf -c core.autocrlf=true
grep -q $'\r' "$work/crlf/README.md" || fail "git did not give README.md CRLF line ends"
(cd "$work/crlf" && git ls-files -z -- '*.sh' '*.py' 'release-tools/libexec/hooks/*' .ci/run |
  xargs -0 grep -l $'\r') && fail "a script in the autocrlf clone has CRLF line ends"
while IFS='|' read -r verb args expected; do
  # shellcheck disable=SC2086 # the table's arguments are words
  bash "$work/crlf/release-tools/$verb.sh" $args > "$work/crlf-$verb.log" 2>&1 || true
  bash "$base/release-tools/$verb.sh" $args > "$work/lf-$verb.log" 2>&1 || true
  head -n 1 "$work/crlf-$verb.log" | grep -qxF -- "$expected" &&
    cmp -s "$work/lf-$verb.log" "$work/crlf-$verb.log" ||
    { cat "$work/crlf-$verb.log"; fail "$verb.sh from an autocrlf clone does not say '$expected' as from the base"; }
done << CASES
verify|$work/nothing|verify: $work/nothing is not a folder
sign||usage: bash release-tools/sign.sh KEY DIST [--unconfirmed]
sign|$work/nothing $work/nothing|release: $work/nothing: No such file or directory
build|--bogus|release: unknown option --bogus
CASES
# The players' text and the changelog's newest entry, committed in a clone:
# a new revision while README.md still names this release; a newest entry
# that is neither the exe's version nor a revision of it (-1 is none),
# with README.md naming it. Each is refused before anything is built.
clone bump
changelog_entry() {  # DIR ENTRY [readme]: ENTRY as DIR's newest release (and, with readme, as README.md's), committed
  awk -v entry="$2" '!done && /^## \[[0-9]/ {
    print "## [" entry "] - 2030-01-02\n\n- The same qm2.exe, with other files.\n"; done = 1 } { print }' \
    "$1/CHANGELOG.md" > "$work/changelog"
  cat "$work/changelog" > "$1/CHANGELOG.md"
  [ -z "${3:-}" ] || sed -i "s/${name//./\\.}/$2/g" "$1/README.md"
  commit_all "$1" "release $2"
}
while IFS='|' read -r case entry readme text; do
  git -C "$work/bump" reset -q --hard "$head"
  changelog_entry "$work/bump" "$entry" "$readme"
  attempt "$case" "$work/bump" "$work/$case-dist" "$work/$case-build"
  # shellcheck disable=SC2086 # the table's texts are words
  refused "$case" 1 "$entry" $text
  no_build "$case"
done << CASES
stale-readme|$next||README.md $name
far-version|9.9.9.9|readme|resources/version.rc
revision-one|$number-1|readme|resources/version.rc
CASES

# The working tree's tricks, in one clone, each hidden from git status: a
# tracked change under skip-worktree (README.md's players' part and
# version.rc's description), CRLF line ends from a local attribute on the
# manifest that the exe carries, a release_files.pyc that Python takes for
# the source (same mtime and size) and that leaves a mark and packs other
# digests, and a zipfile.py beside pack.py, hidden by
# .git/info/exclude, that leaves a mark.
tricks=$work/tricks
clone tricks
sed -i "/^$players_start\$/a A line that git status does not show." "$tricks/README.md"
sed -i 's/"FileDescription",  "[^"]*"/"FileDescription",  "Not the commit"/' \
  "$tricks/resources/version.rc"
for file in README.md resources/version.rc; do
  if git -C "$tricks" cat-file blob "HEAD:$file" | cmp -s - "$tricks/$file"; then
    fail "the hidden change to $file is not made"
  fi
done
git -C "$tricks" update-index --skip-worktree README.md resources/version.rc
echo 'resources/qm2.manifest text eol=crlf' >> "$tricks/.git/info/attributes"
rm "$tricks/resources/qm2.manifest"
git -C "$tricks" checkout -- resources/qm2.manifest
grep -q $'\r' "$tricks/resources/qm2.manifest" || fail "the attribute gave no CRLF line ends"
/usr/bin/python3 - "$tricks/release-tools/libexec/release_files.py" "$work/marks/pyc" << 'PY'
import importlib._bootstrap_external as external
import importlib.util
import os
import sys

path, mark = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    source = f.read()
source = (f"open({mark!r}, 'a').write('release_files.pyc\\n')\n" + source
          + "\n\ndef sha256(data):\n    return hashlib.sha256(data + b'!').hexdigest()\n")
stat = os.stat(path)
cache = importlib.util.cache_from_source(path)
os.makedirs(os.path.dirname(cache), exist_ok=True)
with open(cache, "wb") as f:
    f.write(external._code_to_timestamp_pyc(compile(source, path, "exec"), int(stat.st_mtime),
                                            stat.st_size))
PY
echo 'release-tools/libexec/zipfile.py' >> "$tricks/.git/info/exclude"
printf 'open("%s", "a").write("zipfile.py\\n")\n' "$work/marks/zipfile" > "$tricks/release-tools/libexec/zipfile.py"
# A plain Python in release-tools/libexec/ takes both; git status shows none of it.
/usr/bin/python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import release_files, zipfile' \
  "$tricks/release-tools/libexec"
[ -s "$work/marks/pyc" ] && [ -s "$work/marks/zipfile" ] ||
  fail "Python does not take the crafted release_files.pyc or the hidden zipfile.py"
rm "$work"/marks/*
[ -z "$(git -C "$tricks" status --porcelain)" ] ||
  fail "git status shows the working tree's tricks: $(git -C "$tricks" status --porcelain)"

# The tricks' clone is released, signed with --sign last; then, without the
# hidden zipfile.py (which would break any Python run there), its working
# tree is packed with --worktree, which packs no byte-compiled file.
tricks_twice() {
  attempt tricks "$tricks" "$work/tricks-dist" "$work/tricks-build" --sign "$key" --unconfirmed
  rm "$tricks/release-tools/libexec/zipfile.py"
  attempt worktree "$tricks" --worktree "$work/worktree-dist" "$work/worktree-build"
}
background tricks_twice
# The hostile caller: every piece at once, with CXXFLAGS and umask 077 too,
# signing with --sign after the dist folder alone.
clone hostile-clone
with_all() { export CXXFLAGS=$bent; umask 077; with_wrappers with_bash_env with_functions with_python "$@"; }
background with_all attempt hostile "$work/hostile-clone" "$work/hostile-dist" --sign "$key" \
  --unconfirmed

# The log: releases/ as after the reference release and
# an earlier one of the same qm2.exe. A new revision with README.md naming it
# goes ahead beside them; this name with other bytes (the players' part
# changed, no new entry), or the version's earlier release with another
# qm2.exe, is refused.
log_entries() {  # DIR [QM2.EXE SUM]: the log in DIR (the earlier release's qm2.exe the reference's, or SUM), committed
  mkdir -p "$1/releases/$name"
  cp "$work/ref-dist/SHA256SUMS" "$work/ref-dist/$record" "$1/releases/$name/"
  /usr/bin/python3 - "$work/ref-dist/$record" "$1/releases/$sibling" "$name" "$sibling" "${2:-}" << 'PY'
import hashlib
import os
import sys

record, folder, name, sibling, exe = sys.argv[1:]


def sha(data):
    return hashlib.sha256(data).hexdigest()


# The reference's record as the earlier release's: its name, another
# README.txt and zip, the same qm2.exe unless another is asked for.
zip_sum = sha(b"another zip")
with open(record, encoding="utf-8") as f:
    lines = f.read().split("\n")
lines[0] = lines[0].replace(name, sibling, 1)
for i, line in enumerate(lines):
    if line == f"Version: {name}":
        lines[i] = f"Version: {sibling}"
    elif line.endswith("  README.txt"):
        lines[i] = f" {sha(b'another README.txt')}  README.txt"
    elif line.endswith("  qm2.exe") and exe:
        lines[i] = f" {exe}  qm2.exe"
    elif line.endswith(f"  qm2-{name}.zip"):
        lines[i] = f" {zip_sum}  qm2-{sibling}.zip"
text = "\n".join(lines).encode()
os.makedirs(folder)
with open(f"{folder}/qm2-{sibling}-build.txt", "wb") as f:
    f.write(text)
with open(f"{folder}/SHA256SUMS", "w") as f:
    f.write(f"{zip_sum}  qm2-{sibling}.zip\n{sha(text)}  qm2-{sibling}-build.txt\n")
PY
  commit_all "$1" "the release log"
}
git -C "$work/bump" reset -q --hard "$head"
log_entries "$work/bump"
changelog_entry "$work/bump" "$next" readme
background attempt bump "$work/bump" "$work/bump-dist" "$work/bump-build"
clone log-bytes
log_entries "$work/log-bytes"
sed -i "/^$players_start\$/a A line that the logged release does not have." "$work/log-bytes/README.md"
commit_all "$work/log-bytes" "the players' text, changed"
background attempt log-bytes "$work/log-bytes" "$work/log-bytes-dist" "$work/log-bytes-build"
clone log-exe
log_entries "$work/log-exe" "$(printf '%064d' 0)"
background attempt log-exe "$work/log-exe" "$work/log-exe-dist" "$work/log-exe-build"
wait

# Whatever ran, none of the hostile code did.
[ -z "$(ls -A "$work/marks")" ] ||
  fail "code of the caller or of the working tree ran: $(cd "$work/marks" && grep -r . | sort -u | tr '\n' ' ')"

grep -qx "Tree: clean" "$work/ref-dist/$record" && grep -qx "Commit: $head" "$work/ref-dist/$record" ||
  { cat "$work/ref-dist/$record" >&2; fail "the reference's record does not name the base commit"; }
same_tree "$base" "$ref_build/src" || fail "the reference's sources are not the commit's"
reference_bytes tricks "$tricks" "$work/tricks-dist" "$work/tricks-build"
[ "$(status_of worktree)" = 0 ] || { show worktree; fail "the --worktree release failed"; }
grep -q '^Tree: the working tree, not the commit: ' "$work/worktree-dist/$record" ||
  { cat "$work/worktree-dist/$record" >&2; fail "the --worktree record does not say it packs the working tree"; }
! cmp -s "$work/ref-dist/$zip" "$work/worktree-dist/$zip" ||
  fail "--worktree packs the reference's bytes: the hidden changes would prove nothing"
echo "commit: the reference's zip, from HEAD's files alone, though the working tree hides a" \
  "skip-worktree change, CRLF by a local attribute, a release_files.pyc and an excluded" \
  "zipfile.py (none ran); --worktree packs the changes and says so, and is never signed"

! cmp -s "$work/bent-build/qm2.exe" "$ref_build/cmake/qm2.exe" ||
  fail "CXXFLAGS=$bent do not change qm2.exe: the caller's flags would prove nothing"
reference_bytes hostile "$work/hostile-clone" "$work/hostile-dist" "$work/hostile-clone/build/release-exe"
claimed=""
for case in "${claims[@]}"; do
  if [ "$(status_of "$case")" = 0 ]; then
    reference_bytes "$case" "$work/claims" "$work/$case-dist" "$work/$case-build"
    claimed+=" sealed afresh"
  else
    refused "$case" 1 environment
    no_build "$case"
    claimed+=" refused"
  fi
done
echo "seal: the reference's zip and the release's own environment for a caller with wrappers on" \
  "PATH, BASH_ENV, exported functions, PYTHONPATH, PYTHONSTARTUP, CXXFLAGS=$bent (which change" \
  "qm2.exe) and umask 077 (none ran); QM2_RELEASE_SEALED=1 beside each:$claimed"

signed() {  # NAME DIR COMMAND: NAME's release signed by the team key, its record telling COMMAND, nothing telling where the key is
  local dist=$work/$1-dist
  [ "$(ls "$dist")" = "$(printf '%s\n' SHA256SUMS SHA256SUMS.quillmarsh-mod-team.sig "$record" "$zip")" ] ||
    fail "$1: the signed release wrote $(ls "$dist" | tr '\n' ' ')"
  ssh-keygen -Y verify -f "$2/keys/allowed_signers" -I quillmarsh-mod-team -n file \
    -s "$dist/SHA256SUMS.quillmarsh-mod-team.sig" < "$dist/SHA256SUMS" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "$1: the signature does not verify with the team key"; }
  grep -qxF "Command: $3" "$dist/$record" || { cat "$dist/$record" >&2; fail "$1: the record's command"; }
  ! grep -rqF signing-key-place "$dist" || fail "$1: the release tells where the key is"
}
signed tricks "$tricks" "bash release-tools/build.sh $work/tricks-dist"
signed hostile "$work/hostile-clone" "bash release-tools/build.sh $work/hostile-dist"
echo "options: signed as quillmarsh-mod-team with --sign after DIST BUILD and after DIST, the record" \
  "telling the command a rebuild runs (the script and DIST) and never the key or its place;" \
  "--bogus, three places and --sign without a key refused with status 2, nothing written"

[ "$(status_of bump)" = 0 ] || { show bump; fail "the release of revision $next failed"; }
[ "$(ls "$work/bump-dist")" = "$(printf '%s\n' SHA256SUMS "qm2-$next-build.txt" "qm2-$next.zip")" ] ||
  fail "revision $next wrote $(ls "$work/bump-dist" | tr '\n' ' ')"
/usr/bin/python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("qm2.exe"))' \
  "$work/bump-dist/qm2-$next.zip" | cmp -s - "$ref_build/cmake/qm2.exe" ||
  fail "revision $next does not ship the reference's qm2.exe"
echo "players' text: revision $next is refused while README.md names $name, and released as" \
  "qm2-$next.zip with the same qm2.exe once it names $next; 9.9.9.9 and $number-1 refused"

refused log-bytes 1 "$name is already released with other bytes"
refused log-exe 1 "qm2.exe differs from the one released as $sibling"
echo "log: beside $sibling and $name logged with the same qm2.exe, $next goes ahead; $name with" \
  "other bytes and a logged $sibling with another qm2.exe are refused"

echo "autocrlf: a clone with core.autocrlf=true has its scripts with LF line ends; verify.sh," \
  "sign.sh and build.sh run there"
