#!/usr/bin/env bash
# Checks a downloaded release against the repository's log of releases.
#
#   bash release-tools/verify.sh DIR [--threshold N] [--team-key SHA256:FP]
#
# DIR holds the zip as downloaded (qm2-<release>.zip), and may hold the
# page's SHA256SUMS, build record and signatures too. The zip, and those
# files where present, must be the ones logged in releases/<release>/ of
# this checkout, or it says NOT VERIFIED first and names no signature. The
# log is read as the history HEAD reaches (release-tools/libexec/history.py):
# an entry rewritten by any commit counts for nothing; the root of trust is
# the first team key, alone in its commit and signed by it; keys count when
# every change that brought or retired them is signed by a team key listed
# before it; a retired key's signature counts when it was in the log before
# the commit that first retired the key. --team-key SHA256:FP (from the
# mod's page) refuses a history whose root key is another; unpinned, the
# root key verified against is recorded in $XDG_CONFIG_HOME/qm2/root-key
# (else ~/.config/qm2/root-key), and a later history with another root is
# refused until --team-key names it. A logged signature that does not verify or count is
# named and left out. By default the team and a rebuilder (by a key that is
# no team key) must have signed; --threshold N asks for N good signatures by
# distinct keys of distinct signers instead. Signatures or keys that came
# with the download count for nothing. A shallow clone or one with grafts is
# refused; GIT_DIR and the like are ignored. It ends with VERIFIED (status 0)
# or NOT VERIFIED (status 1).
# DIR is the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")")
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" verify "$@"
