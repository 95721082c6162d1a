#!/usr/bin/env bash
# Makes the README's pictures from real screenshots under Wine, on a private
# X server (Xvfb):
#   docs/error-window.png  the fake game's error window, "BF2 Error" with its
#                          "&Continue" button, as the launcher finds it (taken
#                          with no launcher running, so nothing presses it)
#   docs/failed-box.png    the launcher's own "Failed." box, for a game that
#                          is not there
# Installs what it needs (the X tools and ImageMagick) when it is missing.
#
#   bash scripts/screenshots.sh [OUT_DIR]     (default docs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-docs}")

bash scripts/setup.sh shots
bash scripts/build-windows.sh > /dev/null
build=$root/build/release
arch=windows
# Where 32-bit programs run emulated, the same launcher built for 64-bit
# Windows shows the same box, sooner.
[ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ] || arch=windows64

env_dir=$build/shots-env
work=$build/shots
rm -rf "$work"
mkdir -p "$work" "$out"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash tests/wine/wine-env.sh stop "$env_dir"
}
trap cleanup EXIT
bash tests/wine/wine-env.sh start "$env_dir" > /dev/null
# The hand-made prefix has no font folder; Wine's own fonts (Marlett for the
# caption's buttons, Tahoma for text) make the windows look as they do in a
# prefix that Wine made itself.
mkdir -p "$env_dir/prefix/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/* "$env_dir/prefix/drive_c/windows/Fonts/"
# shellcheck disable=SC1091
source "$env_dir/env"

# The X window of the visible top-level window titled $1, once it is there.
window_id() {
  local id
  for _ in $(seq 600); do
    id=$(xwininfo -root -tree 2>/dev/null | grep -F " \"$1\": " | awk '{ print $1; exit }') ||
      true
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  echo "screenshots: no window titled '$1'" >&2
  return 1
}

# Saves window $1 as PNG $2 once it has been painted: two captures half a
# second apart agree, and they are not one plain colour (a window that is
# mapped but not yet painted is all black).
capture() {
  local id=$1 png=$2 last="" now colours=0 changes=0
  for _ in $(seq 600); do
    xwd -silent -id "$id" > "$work/shot.xwd"
    now=$(sha256sum < "$work/shot.xwd")
    colours=$(/usr/bin/identify -format '%k' "xwd:$work/shot.xwd")
    [ "$now" != "$last" ] || [ "$colours" -le 1 ] || break
    [ "$now" = "$last" ] || changes=$((changes + 1))
    last=$now
    sleep 0.5
  done
  [ "$now" = "$last" ] && [ "$colours" -gt 1 ] || {
    echo "screenshots: window $id not painted in 5 minutes (last capture: $colours colours," \
      "$changes changes; kept in $work/shot.xwd)" >&2
    return 1
  }
  /usr/bin/convert "xwd:$work/shot.xwd" -strip "png:$png"
  echo "wrote $png ($(/usr/bin/identify -format '%wx%h' "$png") px)"
}

# The game's error window, kept open, with no launcher to press its button.
FAKEGAME_MODE=stay FAKEGAME_LAYOUT=first FAKEGAME_HOLD=600000 \
  "$WINE" "$build/windows64/tests/e2e/fakegame.exe" > "$work/game.out" 2>&1 &
pids+=($!)
capture "$(window_id "BF2 Error")" "$out/error-window.png"
kill "${pids[0]}"

# The launcher given a game that is not there, as a player might type it.
cp "$build/$arch/qm2.exe" "$work/qm2.exe"
"$WINE" "$work/qm2.exe" 'C:\Games\BF2\BF2.exe' +modPath mods/qm2 > "$work/qm2.out" 2>&1 &
pids+=($!)
capture "$(window_id "Failed.")" "$out/failed-box.png"
