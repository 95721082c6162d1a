#!/usr/bin/env bash
# The sealed room that runs all a commit makes: its walls tried by a
# hostile script on this machine (the keyring, terminal input, escape codes,
# stty under a terminal of its own, a 4 GiB file, a full disk, memory each
# and in all, sockets' queues, open files, io_uring, processes, a room beside
# a full one, read-only places, the time-out), and the pieces of the build's
# room in the root (the output measured before packing, the clone of one
# commit, a tree bomb, git's bounds, the rooms' ids, package names, the
# shown output, what a stopped run leaves), and the room's lines on a
# terminal, a row each.
# No network, no Debian root.
#
#   check_room.sh <source dir>
set -euo pipefail
export LC_ALL=C.UTF-8
src=$(realpath "$1")
python=(/usr/bin/python3 -E -s -B "$src/tests/release/check_room.py" "$src")
status=0
"${python[@]}" pieces || status=1
# The room's lines and compare's on terminals of 80 and 60 columns that
# script(1) gives: a row each, marked.
"${python[@]}" screen || status=1
# The room needs a user namespace for a user who is not root: a chroot (the
# Debian roots' runs) and machines that forbid them have none.
probe=(unshare --user true)
[ "$(id -u)" -ne 0 ] || probe=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${probe[@]}")
if ! "${probe[@]}" 2> /dev/null; then
  echo "skipped: the walls need user namespaces, which this machine (or chroot) gives no user"
  [ "$status" -eq 0 ] && exit 77
  exit 1
fi
"${python[@]}" walls || status=1
# Under a terminal of its own: the room's stty has nothing to act on.
shown=$(script -qec "$(printf '%q ' "${python[@]}" tty)" /dev/null < /dev/null | tr -d '\r')
printf '%s\n' "$shown"
grep -q "^ok:   the terminal still has intr = ^C" <<< "$shown" || status=1
exit "$status"
