#!/usr/bin/env bash
# The clean Debian root's choice of archive (scripts/debian-archive.sh),
# which needs no root to check: from apt sources in both forms, with
# options, disabled entries and other vendors' sources, none, and the
# override. (What release-tools/rebuild.sh refuses before it makes a root is
# checked with real releases in check_release.sh.)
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
snapshot=https://snapshot.debian.org/archive
got=$(QM2_DEBIAN_MIRROR=$snapshot/debian/20261213T000000Z/ \
  QM2_DEBIAN_SECURITY=$snapshot/debian-security/20261213T000000Z/ \
  bash "$src/scripts/debian-archive.sh" "$work/deb822")
[ "$got" = "$snapshot/debian/20261213T000000Z $snapshot/debian-security/20261213T000000Z QM2_DEBIAN_MIRROR" ] ||
  fail "archive, a snapshot with QM2_DEBIAN_SECURITY: got '$got'"
echo "archive: deb822 and one-line sources, disabled and other vendors' entries, none, the override, a snapshot"
