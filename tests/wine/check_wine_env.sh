#!/usr/bin/env bash
# The Wine environment's start and stop, around two environments at once:
# their programs run with the address space's randomisation off (or, where
# the kernel refuses that, the start says so and goes on), neither
# hands TMPDIR to Wine (Debian's Wine 10 aborts with it where
# /run/user/<uid> is missing), the stop of one ends its processes and removes
# its server's socket folder while the other's live on, and a start whose
# server fails says so in the server's words and leaves nothing running.
#   check_wine_env.sh <work folder>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
work=$(realpath -m "${1:?work folder}")
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
a=$work/a b=$work/b broken=$work/broken refused=$work/refused
trap 'for d in "$a" "$b" "$broken" "$refused"; do bash "$here/wine-env.sh" stop "$d" 2>/dev/null || true; done' EXIT

# The processes that hold anything of folder $1: a working folder, an open
# file, or a Wine prefix in it.
holders() {
  local p
  for p in /proc/[0-9]*; do
    { readlink "$p/cwd"; find "$p/fd" -mindepth 1 -maxdepth 1 -exec readlink {} + 2>/dev/null
      tr '\0' '\n' < "$p/environ" | sed -n 's/^WINEPREFIX=//p'; } 2>/dev/null |
      grep -q "^$1/" && echo "${p#/proc/} $(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)"
  done
  return 0
}

# The caller's TMPDIR names a folder that is not there: nothing of it may
# reach Wine.
export TMPDIR=$work/no-such-folder
bash "$here/wine-env.sh" start "$a" > /dev/null 2> "$work/a.err" || { cat "$work/a.err" >&2; exit 1; }
bash "$here/wine-env.sh" start "$b" > /dev/null
for d in "$a" "$b"; do
  server=$(cat "$d/server.pid")
  ! tr '\0' '\n' < "/proc/$server/environ" | grep -q '^TMPDIR=' ||
    fail "the server of $d was given TMPDIR"
  [ -S "$(cat "$d/server.dir")/socket" ] || fail "no socket in $(cat "$d/server.dir")"
done
# Every Windows program of the environment runs with the address space's
# randomisation off: the keeper, which the start ran, and those that Wine
# started for it (the desktop, the services). Otherwise Debian 12's Wine
# now and then dies at a program's start with "failed to map the shared
# user data".
if setarch --addr-no-randomize true 2>/dev/null; then
  programs=0
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null < "$p/environ" | grep -qxF "WINEPREFIX=$a/prefix" || continue
    command=$(tr '\0' ' ' 2>/dev/null < "$p/cmdline") || continue
    case $command in [A-Z]:\\*) ;; *) continue ;; esac
    personality=$(cat "$p/personality" 2>/dev/null) || continue
    (((0x$personality & 0x0040000) != 0)) ||
      fail "${p#/proc/} ($command) runs with the address space randomised (personality $personality)"
    programs=$((programs + 1))
  done
  [ "$programs" -ge 2 ] || fail "found $programs of the environment's programs, not the keeper and the desktop"
  echo "$programs programs of the environment, all with the address space's randomisation off"
else
  grep -q "randomisation cannot be switched off" "$work/a.err" ||
    fail "the kernel refuses to switch randomisation off, and the start did not say so"
  echo "the kernel refuses to switch randomisation off, and the start says so"
fi

a_dir=$(cat "$a/server.dir") b_dir=$(cat "$b/server.dir")
[ "$a_dir" != "$b_dir" ] || fail "both prefixes share the socket folder $a_dir"
echo "two environments, their servers in $a_dir and $b_dir"

bash "$here/wine-env.sh" stop "$a"
left=$(holders "$a")
[ -z "$left" ] || fail "processes of the stopped environment still run: $left"
[ ! -e "$a_dir" ] || fail "the stopped server's folder $a_dir is still there"
case ${a_dir%/*} in
*/wine-??????) [ ! -e "${a_dir%/*}" ] || fail "the folder made for the server, ${a_dir%/*}, is left" ;;
esac
# A second stop finds nothing to do, and makes nothing anew.
bash "$here/wine-env.sh" stop "$a"
[ ! -e "$a_dir" ] || fail "a second stop made the server's folder $a_dir anew"
kill -0 "$(cat "$b/server.pid")" 2>/dev/null || fail "the other environment's server was stopped"
kill -0 "$(cat "$b/keeper.pid")" 2>/dev/null || fail "the other environment's keeper was stopped"
[ -S "$b_dir/socket" ] || fail "the other environment's socket $b_dir/socket was removed"
echo "stopped one: nothing of it left, the other untouched"
bash "$here/wine-env.sh" stop "$b"
[ -z "$(holders "$b")" ] || fail "processes of the second environment still run"
[ ! -e "$b_dir" ] || fail "the second server's folder $b_dir is still there"

# A server that aborts at its start, as Debian's Wine 10 did with TMPDIR set.
mkdir -p "$work/bin"
cat > "$work/bin/wineserver" <<'SERVER'
#!/bin/sh
echo "free(): invalid pointer" >&2
kill -ABRT $$
SERVER
chmod +x "$work/bin/wineserver"
status=0
WINESERVER=$work/bin/wineserver bash "$here/wine-env.sh" start "$broken" \
  > "$work/broken.out" 2> "$work/broken.err" || status=$?
[ "$status" -ne 0 ] || fail "the start with a failing server succeeded"
grep -q "free(): invalid pointer" "$work/broken.err" ||
  fail "the start did not give the server's words: $(cat "$work/broken.err")"
left=$(holders "$broken")
[ -z "$left" ] || fail "a failed start left processes running: $left"
echo "a failed start (status $status) said:"
sed 's/^/  /' "$work/broken.err"

# A kernel that refuses to switch randomisation off, as a container's
# system-call filter may: a stand-in setarch fails as the refused call
# makes it fail. The start goes on with the plain loader, and says so.
mkdir -p "$work/refusing"
cat > "$work/refusing/setarch" <<'SETARCH'
#!/bin/sh
echo "setarch: failed to set personality to x86_64: Operation not permitted" >&2
exit 1
SETARCH
chmod +x "$work/refusing/setarch"
PATH=$work/refusing:$PATH bash "$here/wine-env.sh" start "$refused" \
  > /dev/null 2> "$work/refused.err" || fail "the start failed where randomisation stays on: $(cat "$work/refused.err")"
grep -q "randomisation cannot be switched off" "$work/refused.err" ||
  fail "the start where randomisation stays on did not say so: $(cat "$work/refused.err")"
# shellcheck disable=SC1091
(source "$refused/env" && [ "$WINE" = "$QM2_WINE_LOADER" ]) ||
  fail "where randomisation stays on, WINE is not the loader: $(grep -E 'WINE=|LOADER=' "$refused/env")"
echo "where the kernel refuses, the start goes on with the plain loader and says:"
sed 's/^/  /' "$work/refused.err"
bash "$here/wine-env.sh" stop "$refused"
