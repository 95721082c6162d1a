#!/usr/bin/env bash
# Proves the README's two commands on a clean Debian: makes a Debian root of
# the given release with debootstrap, from Debian's packages, puts a fresh
# clone of this work (its last commit) in it, and runs inside, as root, as on
# a new machine, `bash scripts/demo.sh` and then `bash scripts/test.sh`.
#
#   bash scripts/debian-root.sh 12|13 [options]
#     --leave-emulated-32bit   where 32-bit programs run emulated, leave the
#                              32-bit launchers' end-to-end cases to the
#                              machine's own run (CI does; they take minutes
#                              each there)
#     --timeout MINUTES        stop it all after this long (default 80)
#     --store DIR              where the roots are kept (default
#                              /var/tmp/qm2-debian, or $QM2_DEBIAN_STORE)
#     --fresh                  make the release's base root anew
#     --command COMMAND        run COMMAND in the clone instead of the two
#   Exit status: 0 passed; 2 a wrong option; 1 any other failure.
#
# The archive is the mirror of this machine's own apt sources (it says
# which), or $QM2_DEBIAN_MIRROR with $QM2_DEBIAN_SECURITY
# (scripts/debian-archive.sh); where neither names one it stops, before
# anything is made, saying so.
# The base root (debootstrap's result) and the packages downloaded into it
# are kept in the store between runs; each run works in a copy of the base,
# first brings its packages up to date, and removes the copy at the end. The
# run lives in a mount and process namespace of its own: whatever happens (a
# failure, the time-out, an interrupt), its mounts go and its processes end
# with it. The machine's binfmt_misc (where qemu-i386 may be registered) is
# shown to the root read-only, so that the suite inside sees the machine's
# 32-bit support as it is and cannot change it.
set -euo pipefail
# All of it in braces: bash reads the whole before it runs any, so that a
# checkout that changes this file during a run does not change the run.
{
# Paths given on the command line are the caller's, from where it stood.
here=$(pwd)
self=$(realpath "$0")
cd "$(dirname "$self")/.."
source=$(pwd)

# The usage: the header's block from the command line to the first bare "#".
usage() {
  awk '/^#   bash scripts\/debian-root\.sh / { on = 1 } on && /^#$/ { exit } on' "$self" |
    sed 's/^# \{0,1\}//' >&2
  exit 2
}
say() { echo "debian-root: $*"; }
die() { echo "debian-root: $*" >&2; exit 1; }

args=("$@")
release=${1:-}
case $release in
12 | bookworm) release=12 codename=bookworm ;;
13 | trixie) release=13 codename=trixie ;;
*) usage ;;
esac
shift
leave32=0 minutes=80 fresh=0 command=""
store=${QM2_DEBIAN_STORE:-/var/tmp/qm2-debian}
while [ $# -gt 0 ]; do
  case $1 in
  --leave-emulated-32bit) leave32=1 ;;
  --timeout) minutes=${2:?}; shift ;;
  --store) store=${2:?}; shift ;;
  --fresh) fresh=1 ;;
  --command) command=${2:?}; shift ;;
  *) usage ;;
  esac
  shift
done

archive=$(bash scripts/debian-archive.sh) || exit 1
read -r mirror security mirror_from <<< "$archive"

# Root, for debootstrap, chroot and the mounts.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo > /dev/null || die "needs root: run it as root (there is no sudo here)"
  exec sudo -- env ${QM2_DEBIAN_STORE:+QM2_DEBIAN_STORE="$QM2_DEBIAN_STORE"} \
    ${QM2_DEBIAN_MIRROR:+QM2_DEBIAN_MIRROR="$QM2_DEBIAN_MIRROR"} \
    ${QM2_DEBIAN_SECURITY:+QM2_DEBIAN_SECURITY="$QM2_DEBIAN_SECURITY"} \
    ${APT_CONFIG:+APT_CONFIG="$APT_CONFIG"} \
    bash "$source/scripts/debian-root.sh" "${args[@]}"
fi
command -v unshare > /dev/null || die "needs unshare (Debian's util-linux)"
say "Debian's archive: $mirror, security updates: $security (from $mirror_from)"
bash scripts/setup.sh root

store=$(cd "$here" && realpath -m "$store")
base=$store/$codename/base
debs=$store/$codename/debs
run=$store/$codename/run
mkdir -p "$store/$codename" "$debs"
# One run of a release at a time: a second would remove the first's copy.
exec 9> "$store/$codename/lock"
flock -n 9 || die "another run of Debian $release is using $store/$codename"

# Disk: the base (0.4 GB) and the downloads (1 GB) once, and the run's copy
# with the suite's packages and builds (5 GB, the downloads linked in), with
# room to spare.
need=8
[ -f "$base/.complete" ] && [ "$fresh" -eq 0 ] && need=6
have=$(($(df --output=avail -k "$store" | tail -n 1) / 1024 / 1024))
[ "$have" -ge "$need" ] ||
  die "needs $need GB free in $store, has $have GB (--store DIR puts it elsewhere)"

# The archive.
wget -q -T 30 -t 2 -O /dev/null "$mirror/dists/$codename/Release" ||
  die "cannot reach Debian's archive at $mirror (dists/$codename/Release)"

clone_note=""
[ -z "$(git -C "$source" status --porcelain)" ] ||
  clone_note=" (uncommitted changes are not in it)"

if [ "$fresh" -eq 1 ] || [ ! -f "$base/.complete" ]; then
  rm -rf "$base"
  say "making a Debian $release ($codename) root with debootstrap in $base"
  started=$SECONDS
  # git as on a modder's machine, which cloned the sources with it.
  debootstrap --variant=minbase --include=git,ca-certificates "$codename" "$base" "$mirror" \
    > "$store/$codename/debootstrap.log" 2>&1 ||
    { tail -n 20 "$store/$codename/debootstrap.log" >&2; die "debootstrap failed"; }
  # debootstrap's own downloads join the kept ones.
  find "$base/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec mv -f -t "$debs" {} +
  touch "$base/.complete"
  say "made in $((SECONDS - started)) s"
fi

# What a run leaves: its mounts and processes go with its namespace; here
# the check that they did, the downloads kept, and the copy removed.
namespace=""
cleanup() {
  local status=$? pid left
  trap - EXIT INT TERM
  if [ -n "$namespace" ] && kill -0 "$namespace" 2> /dev/null; then
    kill -KILL "$namespace" 2> /dev/null || true
    wait "$namespace" 2> /dev/null || true
  fi
  for _ in $(seq 50); do
    left=""
    for pid in /proc/[0-9]*; do
      [[ "$(readlink "$pid/root" 2> /dev/null)" == "$run"* ]] && left+=" ${pid#/proc/}"
    done
    [ -z "$left" ] && break
    sleep 0.2
  done
  [ -z "$left" ] || { echo "debian-root: processes still in the root:$left" >&2; status=1; }
  if grep -q " $run/" /proc/self/mounts; then
    echo "debian-root: mounts still in the root:" >&2
    grep " $run/" /proc/self/mounts >&2
    status=1
  elif [ -d "$run" ]; then
    find "$run/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -links 1 \
      -exec mv -f -t "$debs" {} + 2> /dev/null || true
    rm -rf "$run"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "debian-root: interrupted" >&2; exit 130' INT TERM

rm -rf "$run"
say "copying the base to $run"
cp -a "$base" "$run"
find "$run/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -delete
find "$debs" -maxdepth 1 -name '*.deb' -exec cp -l -t "$run/var/cache/apt/archives" {} +
# A Debian machine's sources: the release, its updates and its security
# updates, from this run's mirror (the base may have been made from another).
# An archive named by hand may be a frozen one (Debian's snapshot archive of
# a date), whose lists are past their Valid-Until: apt takes them all the same.
options=""
[ "$mirror_from" != QM2_DEBIAN_MIRROR ] || options="[check-valid-until=no] "
printf 'deb %s%s %s main\ndeb %s%s %s-updates main\ndeb %s%s %s-security main\n' \
  "$options" "$mirror" "$codename" "$options" "$mirror" "$codename" \
  "$options" "$security" "$codename" > "$run/etc/apt/sources.list"
git clone -q --no-hardlinks "$source" "$run/root/qm2"
say "a fresh clone of $(git -C "$run/root/qm2" rev-parse --short HEAD) in /root/qm2$clone_note"
rm -f "$run/etc/resolv.conf"
cat /etc/resolv.conf > "$run/etc/resolv.conf"

e2e_32bit=auto
if [ "$leave32" -eq 1 ] && [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  e2e_32bit=off
  say "32-bit programs run emulated on this machine: this run leaves the 32-bit launchers'" \
    "end-to-end cases (x86, msvc) to the machine's own run"
fi

# Inside a new mount and PID namespace: the root's mounts, then the suite,
# as a new machine's root user would run it. The namespace's first process
# is killed with unshare (--kill-child), and the rest with it.
inside=$(cat << 'INSIDE'
set -euo pipefail
r=$1
mount -t proc proc "$r/proc"
mount -t sysfs -o ro sysfs "$r/sys"
# A /dev of its own: the machine's few character devices that programs
# use, its own terminals and shared memory.
mount -t tmpfs -o mode=755,nosuid tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"
ln -s /proc/self/fd/1 "$r/dev/stdout"
ln -s /proc/self/fd/2 "$r/dev/stderr"
# binfmt_misc has one superblock for the whole machine: mounted with -o ro,
# it would turn the machine's own mount read-only too. This mount alone is
# made read-only instead (a bind remount).
if mount -t binfmt_misc binfmt_misc "$r/proc/sys/fs/binfmt_misc"; then
  mount -o remount,bind,ro "$r/proc/sys/fs/binfmt_misc"
else
  echo "debian-root: this kernel has no binfmt_misc: 32-bit programs run natively or not at all"
fi
shift
exec chroot "$r" /usr/bin/env -i HOME=/root TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
INSIDE
)
script=$(cat << SCRIPT
set -eo pipefail
export DEBIAN_FRONTEND=noninteractive
echo "debian-root: bringing the root's packages up to date"
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 dist-upgrade -y -qq < /dev/null > /dev/null
cd /root/qm2
status=0
if [ -n "\$1" ]; then
  echo "debian-root: in Debian \$(cat /etc/debian_version): \$1"
  started=\$(date +%s)
  bash -c "\$1" || status=\$?
  echo "debian-root: in Debian $release, the command took \$(( \$(date +%s) - started )) s," \
    "status \$status"
else
  echo "debian-root: in Debian \$(cat /etc/debian_version): bash scripts/demo.sh"
  started=\$(date +%s)
  bash scripts/demo.sh || status=\$?
  echo "debian-root: in Debian $release, bash scripts/demo.sh took \$(( \$(date +%s) - started )) s," \
    "status \$status"
  echo "debian-root: in Debian \$(cat /etc/debian_version): bash scripts/test.sh"
  export QM2_E2E_32BIT=$e2e_32bit
  started=\$(date +%s)
  bash scripts/test.sh 2>&1 | tee /root/test.log || status=\$?
  echo "debian-root: in Debian $release, bash scripts/test.sh took \$(( \$(date +%s) - started )) s:" \
    "\$(grep -E '^[0-9]+% tests passed' /root/test.log || echo 'no test count')"
fi
[ -z "\$(git status --porcelain)" ] || { echo "debian-root: the commands left git status unclean:"; git status --short; status=1; }
exit \$status
SCRIPT
)
say "running in a namespace of its own, for at most $minutes min"
started=$SECONDS
unshare --mount --pid --fork --kill-child bash -c "$inside" inside "$run" \
  bash -c "$script" script "$command" < /dev/null &
namespace=$!
# The time-out: unshare killed takes the namespace with it. (unshare itself
# ignores SIGTERM and SIGINT, and the namespace's first process ignores
# every signal it has no handler for, so the stop is SIGKILL.)
deadline=$((SECONDS + minutes * 60))
while kill -0 "$namespace" 2> /dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 2; done
timed_out=0
if kill -0 "$namespace" 2> /dev/null; then
  timed_out=1
  kill -KILL "$namespace"
fi
status=0
# (The braces keep the shell's note of a killed job out of the output.)
{ wait "$namespace"; } 2> /dev/null || status=$?
namespace=""
[ "$timed_out" -eq 0 ] || die "Debian $release ($codename): stopped after $minutes min"
[ "$status" -eq 0 ] || die "Debian $release ($codename): failed (status $status)"
if [ -n "$command" ]; then
  say "Debian $release ($codename): the command passed in $(((SECONDS - started) / 60)) min"
else
  say "Debian $release ($codename): both commands passed in $(((SECONDS - started) / 60)) min"
fi
exit 0
}
