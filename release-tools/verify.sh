#!/usr/bin/env bash
# Checks a downloaded release against the repository's log of releases.
#
#   bash release-tools/verify.sh DIR [--since COMMIT] [--team-key SHA256:FP]
#                                    [--threshold N]
#
# DIR holds the zip as downloaded (qm2-<release>.zip), and may hold the
# page's SHA256SUMS, build record and signatures too. The log is a chain of
# signed commits read from the player's trust root (libexec/history.py): a
# commit is trusted when it is the trust root or a team key that its nearest
# trusted ancestors list signs it; the log is the newest trusted commit on
# HEAD's first-parent line; the release is VERIFIED when the log's entry
# names the download's bytes and holds enough signatures that ssh-keygen
# verifies with the log's keys (a retired key's at the time of the first
# trusted commit that held it). The trust root is kept in
# $XDG_CONFIG_HOME/qm2/trust-root (else ~/.config/qm2/trust-root) and moves
# forward to the log after every VERIFIED; the first one is --since's commit
# (from the mod's page), --team-key's root commit, or else the root commit
# seen for the first time. A history that does not descend from it is NOT
# VERIFIED. By default the team and a rebuilder (by a key that is no team
# key) must have signed; --threshold N asks for N good signatures by
# distinct keys of distinct signers instead. Signatures or keys that came
# with the download count for nothing. A shallow clone or one with grafts is
# refused; GIT_DIR and the like are ignored. It ends with VERIFIED (status 0)
# or NOT VERIFIED (status 1).
# DIR is the caller's, from where it stands.
tools=$(dirname "$(realpath "$0")")
command -v ssh-keygen > /dev/null && [ -x /usr/bin/python3 ] || bash "$tools/../scripts/setup.sh" sign || exit
exec /usr/bin/python3 -E -s -S -B "$tools/libexec/release_files.py" verify "$@"
