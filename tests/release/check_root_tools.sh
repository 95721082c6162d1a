#!/usr/bin/env bash
# The clean Debian root's choice of archive (scripts/debian-archive.sh),
# which needs no root to check: from apt sources in both forms, with
# options, disabled entries and other vendors' sources, the override, and
# sources that name none (a message, no guess, and neither the root nor the
# release tools go ahead). (What release-tools/rebuild.sh refuses before it
# makes a root is checked with real releases in check_release.sh.)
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
# Sources that name no Debian archive (none, another vendor's only): no
# archive is guessed; the script fails, naming the two settings.
for case in none other-vendor; do
  if env -u QM2_DEBIAN_MIRROR bash "$src/scripts/debian-archive.sh" "$work/$case" \
    > "$work/$case.out" 2> "$work/$case.err"; then
    fail "archive, $case: named '$(cat "$work/$case.out")'"
  fi
  [ ! -s "$work/$case.out" ] && grep -q "QM2_DEBIAN_MIRROR to the archive's URL" "$work/$case.err" &&
    grep -q "QM2_DEBIAN_SECURITY" "$work/$case.err" ||
    { cat "$work/$case.out" "$work/$case.err"; fail "archive, $case: not the message naming both settings"; }
done
got=$(QM2_DEBIAN_MIRROR=http://override.example.org/debian/ \
  bash "$src/scripts/debian-archive.sh" "$work/deb822")
[ "$got" = "http://override.example.org/debian http://override.example.org/debian-security QM2_DEBIAN_MIRROR" ] ||
  fail "archive, QM2_DEBIAN_MIRROR: got '$got'"
got=$(env -u QM2_DEBIAN_MIRROR QM2_DEBIAN_MIRROR=http://override.example.org/debian/ \
  bash "$src/scripts/debian-archive.sh" "$work/none")
[ "$got" = "http://override.example.org/debian http://override.example.org/debian-security QM2_DEBIAN_MIRROR" ] ||
  fail "archive, QM2_DEBIAN_MIRROR with no sources: got '$got'"
snapshot=http://snapshot.example.org/archive
got=$(QM2_DEBIAN_MIRROR=$snapshot/debian/20261213T000000Z/ \
  QM2_DEBIAN_SECURITY=$snapshot/debian-security/20261213T000000Z/ \
  bash "$src/scripts/debian-archive.sh" "$work/deb822")
[ "$got" = "$snapshot/debian/20261213T000000Z $snapshot/debian-security/20261213T000000Z QM2_DEBIAN_MIRROR" ] ||
  fail "archive, a snapshot with QM2_DEBIAN_SECURITY: got '$got'"
# A mirror named without its security source: the folder beside it.
mkdir -p "$work/no-security"
echo "deb http://mirror.example.net/debian trixie main" > "$work/no-security/sources.list"
archive_case no-security \
  "http://mirror.example.net/debian http://mirror.example.net/debian-security this machine's apt sources"

# Through a stand-in apt configuration (APT_CONFIG) whose sources name no
# archive, the Debian root and the release tools stop before anything is
# made, with the same message.
mkdir -p "$work/apt-empty/etc"
printf 'Dir::Etc "%s";\n' "$work/apt-empty/etc" > "$work/apt-empty/apt.conf"
export APT_CONFIG=$work/apt-empty/apt.conf
if env -u QM2_DEBIAN_MIRROR bash "$src/scripts/debian-root.sh" 13 --store "$work/store" --timeout 1 \
  > "$work/root.log" 2>&1; then
  fail "the Debian root went ahead without an archive"
fi
grep -q "no Debian archive: .*QM2_DEBIAN_MIRROR.*QM2_DEBIAN_SECURITY" "$work/root.log" && [ ! -e "$work/store" ] ||
  { cat "$work/root.log"; fail "the Debian root did not stop before its store, naming both settings"; }
if env -u QM2_DEBIAN_MIRROR /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import archive; archive.mirrors()' \
  "$src/release-tools/libexec" > "$work/tools.log" 2>&1; then
  fail "the release tools named an archive without one"
fi
grep -q "no Debian archive: .*QM2_DEBIAN_MIRROR.*QM2_DEBIAN_SECURITY" "$work/tools.log" ||
  { cat "$work/tools.log"; fail "the release tools did not name both settings"; }
unset APT_CONFIG
echo "archive: deb822 and one-line sources, disabled and other vendors' entries, the override, a snapshot," \
  "a mirror without its security source; none named: the message, and the root and the tools stop"
