#!/usr/bin/env bash
# The clean Debian root's choice of archive (scripts/debian-archive.sh),
# which needs no root to check: from apt sources in both forms, with
# options, disabled entries and other vendors' sources, the override, and
# sources that name none (a message, no guess, and neither the root nor the
# release tools go ahead). The root's hooks that bound what a rebuild
# fetches and what its package cache takes, on fixture roots and a
# stand-in for apt: the recorded versions' download, with what they
# depend on, within the bound or refused with the total, the bound and the
# largest files (and apt failing, or saying what is no download, refused
# too); only the debs of installed packages kept for the cache. (What
# release-tools/rebuild.sh refuses before it makes a root is checked with
# real releases in check_release.sh.)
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

# The download bound (hooks/extract-check-versions ROOT BYTES), against a
# stand-in for apt first on PATH: apt-cache madison offers each version of
# the table "NAME VERSION SIZE [DEPENDENCY...]", and apt-get --print-uris
# lists NAME and its dependencies (each once), as apt does, from an empty
# cache (Dir::Cache::Archives must be asked for, and empty). Each call goes
# to $work/calls.
hooks=$src/release-tools/libexec/hooks
mkdir -p "$work/apt-bin"
cat > "$work/apt-bin/apt-cache" << 'STAND_IN'
#!/bin/sh
echo "apt-cache $*" >> "$STAND_IN_CALLS"
awk -v n="$2" '$1 == n { printf "%10s | %s | http://mirror.invalid/debian bookworm/main amd64 Packages\n", $1, $2 }' \
  "$STAND_IN_TABLE"
STAND_IN
cat > "$work/apt-bin/apt-get" << 'STAND_IN'
#!/bin/sh
echo "apt-get $*" >> "$STAND_IN_CALLS"
[ -z "${STAND_IN_FAILS:-}" ] || { echo "E: $STAND_IN_FAILS" >&2; exit 100; }
[ -z "${STAND_IN_SAYS:-}" ] || echo "$STAND_IN_SAYS"
archives=
for word; do
  case $word in
    Dir::Cache::Archives=*) archives=${word#*=} ;;
    *=*) names="${names:-} ${word%%=*}" ;;
  esac
done
[ -d "$archives" ] && [ -z "$(ls -A "$archives")" ] || { echo "E: not an empty cache" >&2; exit 100; }
# shellcheck disable=SC2086
awk -v names="$names" 'BEGIN { split(names, asked, " ") }
  { size[$1] = $3; deps[$1] = ""; for (i = 4; i <= NF; i++) deps[$1] = deps[$1] " " $i }
  function add(n,   d, i, k) { if (n in seen) return; seen[n] = 1; order[++count] = n
    k = split(deps[n], d, " "); for (i = 1; i <= k; i++) add(d[i]) }
  END { for (i in asked) add(asked[i])
    for (i = 1; i <= count; i++) printf "%c%s%c %s_1_amd64.deb %s MD5Sum:0\n", 39, order[i], 39, order[i], size[order[i]] }' \
  "$STAND_IN_TABLE"
STAND_IN
chmod +x "$work/apt-bin/apt-cache" "$work/apt-bin/apt-get"
cat > "$work/apt-table" << 'TABLE'
make 1 400000
cmake 1 9000000 libcurl
libcurl 1 500000
meta 1 2000 huge-a huge-b
huge-a 1 3000000000
huge-b 1 90000000 libcurl
TABLE
export STAND_IN_CALLS=$work/calls STAND_IN_TABLE=$work/apt-table
bound=$((200 << 20))
# Runs the hook on a fixture root listing the NAME VERSION lines given;
# sets status, and gives what it wrote in $work/bytes/root.
bytes_case() {  # LINES [BYTES]
  rm -rf "$work/bytes" && mkdir -p "$work/bytes/root"
  printf '%b' "$1" > "$work/bytes/root/recorded-packages.txt"
  : > "$work/calls"
  status=0
  PATH=$work/apt-bin:$PATH MMDEBSTRAP_APT_CONFIG=/dev/null \
    sh "$hooks/extract-check-versions" "$work/bytes" ${2+"$2"} > "$work/bytes.out" 2>&1 || status=$?
}
too_large() { cat "$work/bytes/root/too-large.txt" 2> /dev/null || true; }
# Within the bound, the dependencies counted once: 0, nothing said.
bytes_case 'make 1\ncmake 1\n' "$bound"
[ "$status" -eq 0 ] && [ ! -s "$work/bytes/root/too-large.txt" ] ||
  fail "bytes, within the bound: status $status: $(too_large) $(cat "$work/bytes.out")"
grep -q "^apt-get install --print-uris .* make=1 cmake=1$" "$work/calls" ||
  fail "bytes, within the bound: apt-get was not asked for the recorded versions: $(cat "$work/calls")"
# A page's extra package of a few KB whose dependencies are large: its
# download is counted, not its own size alone; the sum of all the files,
# the bound and the largest three are named (sizes past 2 GiB counted
# whole), and the status is 3.
bytes_case 'make 1\ncmake 1\nmeta 1\n' "$bound"
expected="  installing them downloads 3099902000 bytes (2956.3 MiB, 6 files with what they depend on),"
expected+=" more than the 200.0 MiB a rebuild fetches; the largest: huge-a_1_amd64.deb (2861.0 MiB),"
expected+=" huge-b_1_amd64.deb (85.8 MiB), cmake_1_amd64.deb (8.6 MiB)"
[ "$status" -eq 3 ] && [ "$(too_large)" = "$expected" ] ||
  fail "bytes, a small package with large dependencies: status $status, said:
$(too_large)"
# The same list exactly at its total passes: the bound is the most taken.
bytes_case 'make 1\ncmake 1\nmeta 1\n' 3099902000
[ "$status" -eq 0 ] || fail "bytes, exactly the bound: status $status: $(too_large)"
# apt failing to work out the install, or printing what is no download,
# is refused, named; a version the archive lacks stops before apt-get is
# asked; without BYTES (the archive check before signing) apt-get is
# never asked.
STAND_IN_FAILS="Unable to correct problems, you have held broken packages." bytes_case 'make 1\n' "$bound"
[ "$status" -eq 3 ] && too_large | grep -qF "apt cannot tell what installing the recorded versions downloads (status 100): E: Unable to correct problems" ||
  fail "bytes, apt failing: status $status: $(too_large)"
STAND_IN_SAYS="N: a note, not a download" bytes_case 'make 1\n' "$bound"
[ "$status" -eq 3 ] && too_large | grep -qF "apt gave a line that names no download: N: a note" ||
  fail "bytes, a line that is no download: status $status: $(too_large)"
bytes_case 'make 2\nmeta 1\n' "$bound"
[ "$status" -eq 1 ] && ! grep -q '^apt-get' "$work/calls" &&
  grep -qx '  make: recorded 2, the archive has 1' "$work/bytes/root/lacking.txt" ||
  fail "bytes, a version lacking: status $status, calls: $(cat "$work/calls")"
bytes_case 'meta 1\n'
[ "$status" -eq 0 ] && ! grep -q '^apt-get' "$work/calls" ||
  fail "bytes, no bound given: status $status, calls: $(cat "$work/calls")"
for bad in -1 12MiB ''; do
  bytes_case 'make 1\n' "$bad"
  [ "$status" -eq 2 ] || fail "bytes, a bound of '$bad': status $status, not 2"
done
echo "download bound: within it 0, past it status 3 with the total, the bound and the largest" \
  "files (a small package's large dependencies counted), apt's failure or an odd line refused," \
  "a lacking version or no bound asks apt-get nothing"

# What the package cache takes (hooks/customize-keep-installed ROOT): a
# fixture root whose dpkg record installs make and libc6 (an epoch) and
# keeps only the configuration of gone; in its cache the debs of both
# installed versions, another version of make, gone's deb, a stranger's
# deb, a half-downloaded file, a link named as an installed deb, and apt's
# lock.
keep=$work/keep
mkdir -p "$keep/var/lib/dpkg/updates" "$keep/var/lib/dpkg/info" "$keep/root" \
  "$keep/var/cache/apt/archives/partial"
cat > "$keep/var/lib/dpkg/status" << 'STATUS'
Package: make
Status: install ok installed
Architecture: amd64
Version: 4.3-4.1
Description: make

Package: libc6
Status: install ok installed
Architecture: amd64
Multi-Arch: same
Version: 1:2.36-9
Description: libc

Package: gone
Status: deinstall ok config-files
Architecture: all
Version: 1.0
Description: gone
STATUS
touch "$keep/var/lib/dpkg/available"
archives=$keep/var/cache/apt/archives
for name in make_4.3-4.1_amd64.deb libc6_1%3a2.36-9_amd64.deb make_4.3-4.2_amd64.deb \
  gone_1.0_all.deb huge_6.6-6_amd64.deb partial/huge_6.6-7_amd64.deb lock .hidden.deb; do
  echo "$name" > "$archives/$name"
done
ln -s /etc/passwd "$archives/tzdata_1_all.deb"
status=0
sh "$hooks/customize-keep-installed" "$keep" > "$work/keep.out" 2>&1 || status=$?
left=$(cd "$archives" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$status" -eq 0 ] &&
  [ "$left" = "./libc6_1%3a2.36-9_amd64.deb ./lock ./make_4.3-4.1_amd64.deb ./partial " ] &&
  grep -qx "rebuild: the package cache takes the 2 debs of installed packages (left out: 6 other files)" \
    "$work/keep.out" ||
  fail "package cache: status $status, left: $left; said: $(cat "$work/keep.out")"
[ -f /etc/passwd ] || fail "package cache: the link's target went"
echo "package cache: only the debs of installed packages at their versions kept; another" \
  "version, a removed package's, a stranger's, a partial download, a link and a hidden file left out"
