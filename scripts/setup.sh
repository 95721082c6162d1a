#!/usr/bin/env bash
# Installs, from Debian's packages, what one kind of work needs, when it is
# missing. Safe to run again: it installs nothing that is already there.
#
#   setup.sh build   the cross compiler: enough to build qm2.exe and the release
#   setup.sh sign    OpenSSH's ssh-keygen and Python: to sign the release's
#                    checksums, and to check a published release
#   setup.sh PROFILE --list   prints the profile's packages, installs nothing
#   setup.sh demo    the above, the 64-bit cross compiler, Wine and Xvfb: the
#                    demo and the benchmark
#   setup.sh test    everything the tests need (the default)
#   setup.sh shots   the demo's packages, Wine's own fonts and the X tools that
#                    take the README's screenshots
#   setup.sh rebuild what release-tools/rebuild.sh needs: Debian's mmdebstrap
#                    and the id maps that let it make a root without root,
#                    diffoscope, and the above for signing
#   setup.sh root    what scripts/debian-root.sh needs on the machine
set -euo pipefail

profile=${1:-test}

# One package a line, so that lists from different hands merge cleanly.
build_packages=(
  cmake
  make
  python3
  g++-mingw-w64-i686
  binutils-mingw-w64-i686
)
demo_packages=(
  "${build_packages[@]}"
  g++-mingw-w64-x86-64
  wine
  wine32:i386
  wine64
  xvfb
  xauth
  procps
)
sign_packages=(
  openssh-client
  python3
)
# The LLVM packages by their unversioned names: each follows the release's
# default LLVM (14 on Debian 12, 19 on Debian 13), and llvm-config names its
# tools' folder.
test_packages=(
  "${demo_packages[@]}"
  g++
  libgtest-dev
  clang
  libclang-rt-dev
  clang-tidy
  clang-format
  cppcheck
  clang-tools
  lld
  llvm
  python3-pefile
  bubblewrap
  python3-seccomp
  locales
  diffoscope-minimal
  unzip
  xxd
  "${sign_packages[@]}"
)
# release-tools/rebuild.sh: mmdebstrap makes the clean root (as the user, in
# a user namespace whose ids newuidmap and newgidmap map; gpg names the
# archive's key for the root's sources), bubblewrap seals the build inside
# it off from the machine and the network, diffoscope shows a difference
# (with unzip's zipinfo it names the zip's members, with xxd it shows the
# exe's bytes).
rebuild_packages=(
  mmdebstrap
  uidmap
  bubblewrap
  python3-seccomp
  gpg
  diffoscope-minimal
  unzip
  xxd
  git
  "${sign_packages[@]}"
)
# scripts/debian-root.sh, on the machine.
root_packages=(
  debootstrap
  wget
  git
)
shots_packages=(
  "${demo_packages[@]}"
  fonts-wine
  x11-utils
  x11-apps
  imagemagick
)

case "$profile" in
build) packages=("${build_packages[@]}"); wine_needed=0 ;;
sign) packages=("${sign_packages[@]}"); wine_needed=0 ;;
demo) packages=("${demo_packages[@]}"); wine_needed=1 ;;
test) packages=("${test_packages[@]}"); wine_needed=1 ;;
shots) packages=("${shots_packages[@]}"); wine_needed=1 ;;
rebuild) packages=("${rebuild_packages[@]}"); wine_needed=0 ;;
root) packages=("${root_packages[@]}"); wine_needed=0 ;;
*)
  echo "usage: setup.sh [build|sign|demo|test|shots|rebuild|root]" >&2
  exit 2
  ;;
esac

if [ "${2:-}" = --list ]; then
  echo "${packages[*]}"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_install() {
  if printf '%s\n' "$@" | grep -q ':i386$' &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  # Through env: sudo would drop DEBIAN_FRONTEND from the environment.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "$@" < /dev/null > /dev/null
}

if ! command -v apt-get > /dev/null || ! command -v dpkg-query > /dev/null; then
  echo "setup: no apt here (not Debian), so nothing is installed: the README's" \
    "'Other distributions' lists what each command needs" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  # A package held at its version (a rebuild holds the recorded ones) is installed too.
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE "^(install|hold) ok installed$" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  apt_install "${missing[@]}"
fi

[ "$wine_needed" -eq 1 ] || exit 0

# 32-bit Wine needs the kernel to run 32-bit Linux programs. Where it cannot
# (32-bit emulation switched off), qemu's user-mode emulator runs them.
if ! /lib/ld-linux.so.2 --version > /dev/null 2>&1; then
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ ! -e "$binfmt/qemu-i386" ] && [ ! -w "$binfmt/register" ]; then
    echo "setup: 32-bit programs cannot run here, and this system's binfmt_misc is read-only" \
      "(a container or a chroot): register qemu-i386 on the machine itself" \
      "(bash scripts/setup.sh demo there does it)" >&2
    exit 1
  fi
  # The static emulator, which the kernel keeps open once registered (flag
  # F), so that it serves chroots too. Debian 12 has it in qemu-user-static;
  # from Debian 13 on, qemu-user itself is static and qemu-user-static is a
  # transitional package that would also pull qemu-user-binfmt, which
  # registers handlers for every other architecture.
  package=qemu-user-static qemu=/usr/bin/qemu-i386-static
  if apt-cache show qemu-user-static 2>/dev/null | grep -q '^Depends:.*qemu-user\b'; then
    package=qemu-user qemu=/usr/bin/qemu-i386
  fi
  [ -x "$qemu" ] || apt_install "$package"
  if [ ! -e "$binfmt/qemu-i386" ]; then
    echo "setup: running 32-bit programs through qemu-i386" >&2
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-i386:M::$magic:$mask:$qemu:F" | $sudo tee "$binfmt/register" \
      > /dev/null
  fi
  /lib/ld-linux.so.2 --version > /dev/null 2>&1 || { echo "setup: 32-bit programs cannot run" >&2; exit 1; }
fi
