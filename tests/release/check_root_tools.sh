#!/usr/bin/env bash
# The clean Debian root's two choices that need no root to check:
# - which archive it takes (scripts/debian-archive.sh), from apt sources in
#   both forms, with options, disabled entries and other vendors' sources;
# - what scripts/rebuild.sh refuses to rebuild, before it needs root: files
#   that do not match their sums, a signature that does not verify, and a
#   record without a clean, known commit of a Debian release it can make.
#
#   check_root_tools.sh <source dir>
set -euo pipefail
export LC_ALL=C
src=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Archive: each case is a folder like /etc/apt and the line it must give.
archive_case() {  # NAME EXPECTED, with the case's files already in $work/NAME
  local got
  got=$(env -u QM2_DEBIAN_MIRROR bash "$src/scripts/debian-archive.sh" "$work/$1")
  [ "$got" = "$2" ] || fail "archive, $1: got '$got', not '$2'"
}
mkdir -p "$work/deb822/sources.list.d" "$work/one-line/sources.list.d" "$work/none" \
  "$work/other-vendor"
cat > "$work/deb822/sources.list.d/a-vendor.sources" << 'SOURCES'
Types: deb
URIs: https://packages.example.com/apt
Suites: stable-tools
Components: main

Types: deb
URIs: http://disabled.example.org/debian
Suites: bookworm
Enabled: no
SOURCES
cat > "$work/deb822/sources.list.d/debian.sources" << 'SOURCES'
# The release and its updates.
Types: deb deb-src
URIs: http://mirror.example.net/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://mirror.example.net/debian-security
Suites: bookworm-security
Components: main
SOURCES
archive_case deb822 \
  "http://mirror.example.net/debian http://mirror.example.net/debian-security this machine's apt sources"
cat > "$work/one-line/sources.list" << 'SOURCES'
# deb http://commented.example.org/debian bookworm main
deb-src http://src-only.example.org/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://ftp.example.org/debian/ trixie main
deb http://security.example.org/debian-security trixie-security main
SOURCES
archive_case one-line \
  "http://ftp.example.org/debian http://security.example.org/debian-security this machine's apt sources"
archive_case none "http://deb.debian.org/debian http://deb.debian.org/debian-security Debian's own"
echo "deb http://archive.example.com/ubuntu noble main" > "$work/other-vendor/sources.list"
archive_case other-vendor \
  "http://deb.debian.org/debian http://deb.debian.org/debian-security Debian's own"
got=$(QM2_DEBIAN_MIRROR=http://override.example.org/debian/ \
  bash "$src/scripts/debian-archive.sh" "$work/deb822")
[ "$got" = "http://override.example.org/debian http://override.example.org/debian-security QM2_DEBIAN_MIRROR" ] ||
  fail "archive, QM2_DEBIAN_MIRROR: got '$got'"
echo "archive: deb822 and one-line sources, disabled and other vendors' entries, none, the override"

# Rebuild: a published folder as release.sh writes it (only what the checks
# read), then each fault, which must be refused before anything is built.
commit=$(git -C "$src" rev-parse HEAD 2> /dev/null) || {
  echo "not a git checkout: the rebuild's checks need one of its commits"
  exit 0
}
published() {  # NAME [RECORD FIELD=VALUE...]: a folder $work/NAME
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  echo "a zip" > "$dir/qm2-0.2.2.74.zip"
  printf '%s\n' "qm2 0.2.2.74: how this release was built" "" "Version: 0.2.2.74" \
    "Commit: $commit" "Tree: clean" "Debian: 12.15 (bookworm), amd64" > "$dir/qm2-0.2.2.74-build.txt"
  for field in "$@"; do
    sed -i "s|^${field%%=*}: .*|${field%%=*}: ${field#*=}|" "$dir/qm2-0.2.2.74-build.txt"
  done
  (cd "$dir" && sha256sum qm2-0.2.2.74.zip qm2-0.2.2.74-build.txt > SHA256SUMS)
}
rebuild_case() {  # NAME EXPECTED-STATUS TEXT: runs the check on $work/NAME
  local status=0
  bash "$src/scripts/rebuild.sh" "$work/$1" --check > "$work/$1.log" 2>&1 || status=$?
  [ "$status" -eq "$2" ] && grep -q "$3" "$work/$1.log" ||
    { cat "$work/$1.log"; fail "rebuild, $1: status $status, not $2 with '$3'"; }
}
published good
rebuild_case good 0 "checked: it would rebuild commit $commit in a clean Debian 12 root"
published changed
echo "another zip" > "$work/changed/qm2-0.2.2.74.zip"
rebuild_case changed 1 "do not match their SHA256SUMS"
published signed
ssh-keygen -q -t ed25519 -N '' -C team -f "$work/team"
ssh-keygen -q -t ed25519 -N '' -C forger -f "$work/forger"
ssh-keygen -q -Y sign -f "$work/forger" -n file "$work/signed/SHA256SUMS"
printf 'quillmarsh-mod-team namespaces="file" %s\n' "$(cut -d' ' -f1,2 "$work/team.pub")" \
  > "$work/signed/allowed_signers"
rebuild_case signed 1 "SHA256SUMS.sig does not verify"
published dirty "Tree=1 uncommitted change(s), not in the commit:"
rebuild_case dirty 1 "the tree had uncommitted changes"
published no-commit "Commit=none (not built from a git checkout)"
rebuild_case no-commit 1 "names no commit"
published unknown "Commit=$(printf '%040d' 0)"
rebuild_case unknown 1 "is not in this repository"
published old-debian "Debian=11.11 (bullseye), amd64"
rebuild_case old-debian 1 "is not one that scripts/debian-root.sh makes"
echo "rebuild: refuses changed files, a bad signature, a dirty tree, no commit, an unknown" \
  "commit and a Debian it cannot make; takes a good release"
