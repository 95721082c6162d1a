#!/usr/bin/env bash
# Rebuilds a published release independently, compares it byte for byte,
# and, asked to, signs it when the bytes are the same.
#
#   bash release-tools/rebuild.sh DIR [--check] [--todays-versions] [--sign KEY]
#                                     [--as-root] [--timeout MINUTES] [--cache DIR]
#
# DIR holds the release as published: the zip, its build record
# (qm2-<release>-build.txt) and SHA256SUMS. It checks them first: the files
# against SHA256SUMS, the record's sums against the zip; the record must
# name a clean commit in this checkout's history, a Debian release that a
# clean root is made of (12 or 13), and a build script that commit holds; it
# says whether SHA256SUMS is the one logged in releases/<release>/, and
# refuses one that differs. --check stops there.
#
# Then, in a clean Debian root of the recorded release, made by Debian's
# mmdebstrap, with every package of the record at its recorded version and
# a fresh clone of the recorded commit, it runs the commit's own build
# script, as the record's Command names it (exactly `bash
# release-tools/build.sh /root/out/NAME`, or scripts/release.sh before the
# move; anything else is refused before a root is made). The build runs
# sealed: as a user made for it, without capabilities, in namespaces of its
# own (bubblewrap) with loopback alone, seeing nothing of the machine; its
# output is read as regular files only, and a link or FIFO is refused and
# named. The root is made as the user who starts it, in a user namespace
# of its own; where the machine does not allow that (no user namespaces, no
# subordinate ids, no newuidmap), it says what is missing and how to add it. As root it runs as root; --as-root asks for
# that through sudo. When the archive lacks a recorded version, it stops
# before building, lists each such package, and exits with status 4;
# --todays-versions rebuilds with the archive's versions and compares anyway.
# The downloaded packages are kept for the next rebuild in --cache DIR
# (default ~/.cache/qm2-rebuild/<codename>).
#
# It says `the same bytes`, or `DIFFERENT` with the members that differ, and
# checks that the rebuild used the recorded version of every package. On a
# difference it keeps the rebuilt files, says where, and shows diffoscope's
# report of the two zips, which it also writes as HTML beside them.
#
# --sign KEY (a rebuilder's key in keys/allowed_signers, checked before the
# rebuild) signs the published SHA256SUMS after the same bytes, and never
# after a difference, as DIR/SHA256SUMS.<signer>.sig, and adds the signature
# to releases/<release>/ for a commit of its own.
# DIR is the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")")
# mmdebstrap, its id maps, bubblewrap, diffoscope, ssh-keygen, git, Python and its
# seccomp binding (the room's filter), when missing.
for program in mmdebstrap newuidmap newgidmap bwrap setpriv gpg diffoscope zipinfo xxd ssh-keygen git /usr/bin/python3; do
  command -v "$program" > /dev/null && continue
  bash "$tools/../scripts/setup.sh" rebuild || exit
  break
done
/usr/bin/python3 -I -c 'import seccomp' 2> /dev/null || bash "$tools/../scripts/setup.sh" rebuild || exit
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/rebuild.py" rebuild "$@"
