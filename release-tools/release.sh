#!/usr/bin/env bash
# The team's release, made where a rebuilder can follow: the last commit
# built in a clean Debian root brought up to date from the archive, in the
# same sealed build that a rebuild runs, and, with --sign KEY, signed and
# written into the log.
#
#   bash release-tools/release.sh [--sign KEY] [--debian 12|13] [--as-root]
#                                 [--timeout MINUTES] [--cache DIR] OUT
#
# The root is made as rebuild.sh makes it: as the user who runs it, in a user
# namespace of its own, where the machine allows it (what it lacks is named
# with the command that adds it); as root when run as root or with
# --as-root (through sudo). In it, a fresh clone of HEAD is built by
# bash release-tools/build.sh /root/out/dist, as an unprivileged user with no
# network; the release (qm2-<release>.zip, its build record, SHA256SUMS) comes
# out to OUT/dist. With --sign KEY (checked before anything is built) it is
# signed as the key's signer, once Debian's archive is seen to offer every
# recorded version, and written into releases/<release>/ for a commit of its
# own, as sign.sh does. It ends by printing what is left, a line each: unsigned,
# the command that signs and logs it (or logs it unsigned); then the entry's
# commit of its own signed by a team key (git commit -S), the push, and the
# files of OUT/dist to upload to the release page, never a key file.
# OUT and KEY are the caller's, from where they stand.
tools=$(dirname "$(realpath "$0")")
for program in mmdebstrap newuidmap newgidmap gpg bwrap ssh-keygen git /usr/bin/python3; do
  command -v "$program" > /dev/null && continue
  bash "$tools/../scripts/setup.sh" rebuild || exit
  break
done
/usr/bin/python3 -I -c 'import seccomp' 2> /dev/null || bash "$tools/../scripts/setup.sh" rebuild || exit
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release.py" "$@"
