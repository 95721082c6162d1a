#!/usr/bin/env bash
# A Wine environment of its own for the end-to-end tests: an X display
# (Xvfb), a Wine prefix made by hand, and the variables that point at them.
#
#   wine-env.sh start DIR   makes DIR/prefix, starts Xvfb, writes DIR/env
#   wine-env.sh stop DIR    ends the prefix's processes and the X server
#   source DIR/env          sets WINEPREFIX, DISPLAY, WINE (the loader, by
#                           wine.sh), the locale and qemu's 32-bit address
#                           space, and unsets TMPDIR
#
# The start returns once the prefix's server runs to stay and a keeper
# program's window exists; DIR/server.pid and DIR/keeper.pid name the two
# processes, which must live until the stop. When it cannot start, it says
# why, with what the server and the keeper wrote, and leaves nothing running.
#
# The stop ends this prefix's processes alone, and removes the server's
# socket folder, which Wine makes outside the prefix (DIR/server.dir).
#
# With QM2_WINE_DISPLAY set (say to ":0"), start uses that X display, a
# person's own, in place of a private Xvfb, so that the windows can be
# watched; its windows are then left to the display's window manager.
#
# The prefix is 64-bit with the 32-bit system beside it. It is not made by
# wineboot: the system folders get hard links to Wine's own DLLs and
# programs, which Wine loads as built-in, and the update at first start is
# switched off. That takes a second where wineboot takes minutes, and far
# longer where 32-bit programs run emulated.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
cmd=${1:?start or stop}
dir=$(realpath -m "${2:?directory}")
# The caller's choice of server, before an earlier env file is read.
wineserver=${WINESERVER:-}

wine_libs() {  # the folder of Wine's PE files for an architecture: the fullest
  local arch=$1 best="" most=0 n d
  for d in /usr/lib/*/wine/"$arch"-windows /usr/lib/wine/"$arch"-windows; do
    [ -d "$d" ] || continue
    n=$(find "$d" -maxdepth 1 -type f | wc -l)
    if [ "$n" -gt "$most" ]; then best=$d; most=$n; fi
  done
  [ -n "$best" ] || { echo "wine-env: no $arch Wine DLLs (is Wine installed?)" >&2; exit 1; }
  echo "$best"
}

link_dir() {  # hard links where the file system allows, copies elsewhere
  local from=$1 to=$2
  mkdir -p "$to"
  cp -al "$from"/. "$to"/ 2>/dev/null || cp -a "$from"/. "$to"/
}

# Whether process $1 lives (a zombie does not) and its command line matches
# the pattern $2, so that a number reused by another process does not count.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  case ${stat%% *} in Z | X | x) return 1 ;; esac
  tr '\0' ' ' 2>/dev/null < "/proc/$1/cmdline" | grep -q -- "$2"
}

# Waits up to $3 tenths of a second for process $1 ($2 as for alive) to end.
await_end() {
  local _
  for _ in $(seq "$3"); do alive "$1" "$2" || return 0; sleep 0.1; done
}

# The process of the server that serves this prefix: its environment holds
# the prefix.
server_pid() {
  local pid
  for pid in $(pgrep wineserver); do
    tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      alive "$pid" wineserver && { echo "$pid"; return 0; }
  done
  return 1
}

stop_env() {
  local pid server_dir=""
  # The prefix's server, if one runs, ends its programs and itself. Only
  # then: with none running, `wineserver -k` would make the socket folder
  # that the prefix names anew.
  if [ -f "$dir/env" ]; then
    # shellcheck disable=SC1091
    source "$dir/env"
    if pid=$(server_pid); then
      server_dir=$(readlink "/proc/$pid/cwd") || true
      { timeout 30 "$WINESERVER" -k >/dev/null 2>&1; } 2>/dev/null || true
      await_end "$pid" wineserver 100
    fi
  fi
  # What is left of the two, if their numbers still name them.
  if [ -f "$dir/keeper.pid" ]; then
    pid=$(cat "$dir/keeper.pid")
    if alive "$pid" notepad; then kill "$pid" 2>/dev/null || true; fi
    rm -f "$dir/keeper.pid"
  fi
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    if alive "$pid" wineserver; then kill "$pid" 2>/dev/null || true; fi
    # The server removes its socket as it ends; its folder goes after it.
    await_end "$pid" wineserver 100
    rm -f "$dir/server.pid"
  fi
  # The server's own folder (server-<device>-<inode> of the prefix), and
  # the one Debian's Wine makes for it alone (wine-XXXXXX) once empty; the
  # upstream layout's shared .wine-<uid> stays.
  [ ! -f "$dir/server.dir" ] || server_dir=$(cat "$dir/server.dir")
  if [ -n "$server_dir" ]; then
    case $server_dir in
    */server-*)
      rm -rf "$server_dir"
      case ${server_dir%/*} in */wine-??????) rmdir "${server_dir%/*}" 2>/dev/null || true ;; esac
      ;;
    esac
    rm -f "$dir/server.dir"
  fi
  if [ -f "$dir/xvfb.pid" ]; then
    pid=$(cat "$dir/xvfb.pid")
    if alive "$pid" Xvfb; then kill "$pid" 2>/dev/null || true; fi
    await_end "$pid" Xvfb 50
    rm -f "$dir/xvfb.pid"
  fi
}

# A failed start: why, in the words of the programs that failed, then
# everything it started ended.
fail_start() {
  local log
  echo "wine-env: $1" >&2
  for log in wineserver.log keeper.log reg.log; do
    [ -s "$dir/$log" ] || continue
    echo "wine-env: $log says:" >&2
    tail -n 20 "$dir/$log" | sed 's/^/  /' >&2
  done
  exit 1
}

case "$cmd" in
start)
  stop_env  # whatever an earlier start left in DIR
  rm -rf "$dir"
  mkdir -p "$dir/prefix/drive_c/windows"
  # Whatever way the start ends but success, nothing it started stays.
  trap 'status=$?; [ "$status" -eq 0 ] || stop_env; exit "$status"' EXIT
  prefix=$dir/prefix
  echo disable > "$prefix/.update-timestamp"
  libs64=$(wine_libs x86_64)
  libs32=$(wine_libs i386)
  link_dir "$libs64" "$prefix/drive_c/windows/system32"
  link_dir "$libs32" "$prefix/drive_c/windows/syswow64"

  if [ -n "${QM2_WINE_DISPLAY:-}" ]; then
    display=$QM2_WINE_DISPLAY
  else
    # Xvfb picks a free display and writes its number to fd 3.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/xvfb.pid"
    for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
    [ -s "$dir/display" ] || { cat "$dir/xvfb.log" >&2; fail_start "Xvfb did not start"; }
    display=":$(cat "$dir/display")"
  fi

  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
  # Programs start with the address space's randomisation off, through
  # wine.sh. Debian 12's 64-bit loader (Wine 8) is an executable fixed at
  # 0x7d000000 with no preloader to hold the space above it, so the kernel
  # puts its heap (brk) after it, at a random offset. That offset was at
  # most 32 MiB, which ends below the shared user data at 0x7ffe0000; Linux
  # 6.9 and later take it from 1 GiB. About once in five thousand starts
  # the heap then begins in the 150 KiB or so below 0x7ffe0000 that it
  # fills before Wine maps that page, or on the page itself: the program
  # dies at its start with "failed to map the shared user data: c0000018",
  # and the CreateProcess that started it fails with 1359. Without randomisation the heap begins right after the
  # loader, 48 MiB below. (Debian 13's loader is position-independent and
  # sits far from there.) The setting passes to every process a program
  # starts. Where the kernel refuses it (a container's system-call filter
  # may), programs start as they are, and the start says so.
  loader=$wine
  if setarch --addr-no-randomize true 2>/dev/null; then
    wine=$here/wine.sh
  else
    echo "wine-env: address space randomisation cannot be switched off here;" \
      "a 64-bit Wine program may then fail at its start with" \
      "\"failed to map the shared user data\"" >&2
  fi
  # The server itself, not Debian's wrapper, which would add -p0; or the
  # one WINESERVER names, as for Wine's own loader.
  server=${wineserver:-$(dirname "$loader")/wineserver64}
  [ -x "$server" ] || server=$(dirname "$loader")/wineserver
  [ -x "$server" ] || server=$(command -v wineserver)
  # Wine takes its ANSI code page from the locale (ru_RU gives 1251, ja_JP
  # 932), and the tests write their paths in code page 1252, which C.UTF-8
  # gives. C.UTF-8 comes with the C library, so no locale need be made.
  # Of Wine's own messages only its errors are written (a normal run writes
  # none), so that a program's stderr tells what went wrong.
  # TMPDIR is left to Wine's default: Debian's Wine 10 aborts every Wine
  # process when TMPDIR is set and /run/user/<uid> does not exist (root
  # through sudo, a container, a chroot).
  # QEMU_RESERVED_VA matters only where qemu-i386 runs the 32-bit programs.
  # Debian 12's qemu (7.2) ends a 32-bit program's address space at
  # 0xfffff000 and hands out the space a program asks for from the top down,
  # so the blocks it gives 32-bit Wine in place of the low ones that the
  # libraries already hold all sit 4 KiB below a 64 KiB boundary. Wine keeps
  # such a block when it reaches past 0x7fff0000, the end of a 32-bit
  # program's space; once the libraries below 0x40000000 take enough pages
  # (a few more packages installed, a longer /etc/ld.so.cache), one block
  # straddles that end, and its first page lies in the shared user data at
  # 0x7ffe0000: every 32-bit program then dies at its start with "failed to
  # map the shared user data". An address space that ends on a 64 KiB
  # boundary keeps every such block whole on one side. Where the space
  # already ends on one (newer qemu), or 32-bit programs run natively, the
  # variable changes nothing.
  cat > "$dir/env" <<ENV
export WINEPREFIX='$prefix'
export WINEARCH=win64
export WINEDEBUG=-all,err+all
export WINEDLLOVERRIDES='mscoree,mshtml='
export DISPLAY='$display'
unset TMPDIR
export QM2_WINE_LOADER='$loader'
export WINE='$wine'
export WINESERVER='$server'
export LC_ALL=C.UTF-8
export LANG=C.UTF-8
export LANGUAGE=''
export QEMU_RESERVED_VA=0xffff0000
ENV
  # shellcheck disable=SC1091
  source "$dir/env"
  # The server runs to stay (-p) until the stop, from before the first
  # program: one that the wrapper starts quits as soon as its last client
  # has gone, and the next program would then start another. Without -f it
  # returns once it takes connections.
  # (Its words go to its log; the braces keep the shell's own note of a
  # server killed by a signal out of the way.)
  { "$WINESERVER" -p </dev/null >"$dir/wineserver.log" 2>&1; } 2>/dev/null ||
    fail_start "the server ($WINESERVER) did not start (status $?)"
  server_pid > "$dir/server.pid" || fail_start "the server ($WINESERVER) is not running"
  # The server works in its socket's folder.
  readlink "/proc/$(cat "$dir/server.pid")/cwd" > "$dir/server.dir" ||
    fail_start "the server ended at its start"
  # No window manager on Xvfb: without this, Wine waits 2 s each time a
  # managed window hides. A crash ends the process instead of asking.
  if [ -f "$dir/xvfb.pid" ]; then
    timeout 120 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
      >>"$dir/reg.log" 2>&1 || fail_start "Wine's reg did not run"
  fi
  timeout 120 "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
    /d 0 /f >>"$dir/reg.log" 2>&1 || fail_start "Wine's reg did not run"
  # A 64-bit GUI program that lives as long as the environment. It starts
  # Wine's desktop process natively and keeps it running between tests. Were
  # a 32-bit program the first to need the desktop where 32-bit programs run
  # emulated, the desktop would run emulated too, and every window in the
  # environment would wait on it.
  # Named in full, the loader runs it in its own process; a bare name would
  # go through start.exe, which ends once it has started the program.
  "$WINE" 'C:\windows\system32\notepad.exe' </dev/null >"$dir/keeper.log" 2>&1 &
  echo $! > "$dir/keeper.pid"
  # Ready once the keeper's window exists, as Wine's debugger lists the
  # prefix's windows (a window needs the desktop, so that runs too).
  deadline=$((SECONDS + 120))
  until timeout 60 "$WINE" winedbg --command "info wnd" 2>/dev/null |
      awk '$2 == "Notepad" { found = 1 } END { exit !found }'; do
    alive "$(cat "$dir/keeper.pid")" notepad || fail_start "the keeper (notepad) ended at its start"
    [ "$SECONDS" -lt "$deadline" ] || fail_start "the keeper's window did not appear in 120 s"
    sleep 0.1
  done
  alive "$(cat "$dir/keeper.pid")" notepad || fail_start "the keeper (notepad) is gone"
  alive "$(cat "$dir/server.pid")" wineserver || fail_start "the server started for the prefix is gone"
  [ "$(server_pid)" = "$(cat "$dir/server.pid")" ] ||
    fail_start "the prefix's server is not the one started for it"
  echo "wine-env: prefix $prefix, display $DISPLAY, server $(cat "$dir/server.pid")," \
    "keeper $(cat "$dir/keeper.pid")"
  ;;
stop)
  stop_env
  ;;
*)
  echo "usage: wine-env.sh start|stop DIR" >&2
  exit 2
  ;;
esac
