#!/usr/bin/env bash
# Checks a built qm2.exe as a file: a GUI executable for the given
# architecture that imports only from KERNEL32 and USER32, hardened (ASLR,
# DEP, terminal-server aware, high-entropy ASLR on 64-bit) with its base
# relocations kept, and that a second build from the same sources with the
# same toolchain file reproduces byte for byte.
#   check_exe.sh <qm2.exe> <i386 | x86-64> <source dir> <toolchain file>
set -euo pipefail
# objdump's output is read below: in its own words, not a translation.
export LC_ALL=C
exe=$1
arch=$2
src=$3
toolchain=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

case $arch in
i386) objdump=i686-w64-mingw32-objdump format=pei-i386 magic="010b\s+\(PE32\)" ;;
x86-64) objdump=x86_64-w64-mingw32-objdump format=pei-x86-64 magic="020b\s+\(PE32\+\)" ;;
*) fail "unknown architecture $arch" ;;
esac

headers=$($objdump -p "$exe")
grep -q "file format $format\$" <<<"$headers" || fail "not a $format image"
grep -qE "^Magic\s+$magic" <<<"$headers" || fail "not the optional header of $format"
grep -qE "^Subsystem\s+00000002\s+\(Windows GUI\)" <<<"$headers" || fail "not the GUI subsystem"
dlls=$(grep -E "^\s*DLL Name:" <<<"$headers" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll USER32.dll " ] || fail "imports from: $dlls"
echo "$format GUI, imports: $dlls"

# The hardening flags, read back from the optional header.
field() { awk -v name="$1" '$1 == name {print $2; exit}' <<<"$headers"; }
dll_characteristics=$((16#$(field DllCharacteristics)))
wanted=$((0x0040 | 0x0100 | 0x8000)) # DYNAMIC_BASE, NX_COMPAT, TERMINAL_SERVER_AWARE
[ "$arch" = x86-64 ] && wanted=$((wanted | 0x0020)) # HIGH_ENTROPY_VA
[ $((dll_characteristics & wanted)) -eq $wanted ] ||
  fail "$(printf 'DllCharacteristics 0x%04x lacks 0x%04x' $dll_characteristics \
    $((wanted & ~dll_characteristics)))"
printf 'DllCharacteristics 0x%04x holds 0x%04x\n' $dll_characteristics $wanted

# ASLR moves the image only if its base relocations are there: the file
# header must not say they were stripped, and the relocation directory (data
# directory entry 5) must have a size.
characteristics=$(($(field Characteristics)))
[ $((characteristics & 0x0001)) -eq 0 ] ||
  fail "$(printf 'Characteristics 0x%04x: relocations stripped' $characteristics)"
relocations=$(awk '$1 == "Entry" && $2 == "5" {print $4; exit}' <<<"$headers")
[ -n "$relocations" ] && [ $((16#$relocations)) -gt 0 ] ||
  fail "no base relocation directory (entry 5: '$relocations')"
echo "base relocations kept: $((16#$relocations)) bytes"

# A second build in a fresh folder, elsewhere, must give the same bytes.
second=$(mktemp -d)
trap 'rm -rf "$second"' EXIT
cmake -S "$src" -B "$second" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  > "$second/configure.log" 2>&1 || { cat "$second/configure.log" >&2; fail "configure failed"; }
cmake --build "$second" --target qm2 > "$second/build.log" 2>&1 ||
  { cat "$second/build.log" >&2; fail "second build failed"; }
cmp "$exe" "$second/qm2.exe" || fail "a second build differs"
echo "reproducible: $(stat -c %s "$exe") bytes, identical in a second build"
