#!/usr/bin/env python3
"""The release's verbs on the published files, the keys and the log: one
command each. What they read and decide lives beside this file: published.py
(SHA256SUMS, the build record, a release folder), repo.py (git and the
commits), keys.py (keys/allowed_signers and signatures), history.py (the chain of
signed commits from a trust root, and the log's commit), log.py (releases/,
check-log and a download's check against the log).

    release_files.py verify DIR [--threshold N] [--team-key SHA256:FP]
                                [--since COMMIT]
        checks a downloaded release against its entry in the log and counts
        the log's good signatures (release-tools/verify.sh), from the
        player's trust root: the one remembered in the user's configuration
        folder, --since's commit, or --team-key's root commit, whichever is
        newest; it moves forward to the log after every VERIFIED
    release_files.py may-sign KEY
        refuses a key that cannot sign now, before anything is built
    release_files.py sign KEY DIST [--unconfirmed]
        signs DIST/SHA256SUMS after every check a rebuild makes, once a
        rebuilder is seen able to follow the record: its Command the one a
        rebuild runs, every version it names offered by Debian's archive
        (release-tools/sign.sh); --unconfirmed signs without those two
    release_files.py log DIST
        adds DIST's release and its signatures to releases/<version>/
    release_files.py check-log
        checks every entry of releases/ at HEAD, the keys, and the history
    release_files.py fingerprints
        the principals and fingerprints of the keys in keys/allowed_signers

Exit status: 0 done; 1 refused or not verified; 2 wrong use.
"""
import argparse
import os
import re
import sys

import repo
from archive import confirmable
from keys import current_keys, fingerprint, may_sign, sign
from log import check_log, log_release, verify
from published import Refused, escaped
from repo import KEYS, LOG


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1], add_help=False,
                                     allow_abbrev=False)
    parser.add_argument("verb", choices=("verify", "may-sign", "sign", "log", "check-log",
                                         "fingerprints"))
    parser.add_argument("paths", nargs="*")
    parser.add_argument("--threshold", type=int)
    parser.add_argument("--unconfirmed", action="store_true")
    parser.add_argument("--team-key")
    parser.add_argument("--since")
    parser.add_argument("--repo", help="the git checkout whose keys and log count (default: "
                        "the one these scripts are in)")
    args = parser.parse_args()
    if args.repo:
        repo.SOURCES = os.path.realpath(args.repo)
    wanted = {"verify": 1, "may-sign": 1, "sign": 2, "log": 1, "check-log": 0,
              "fingerprints": 0}
    if len(args.paths) != wanted[args.verb]:
        parser.print_usage(sys.stderr)
        return 2
    if args.verb in ("verify", "log") and not os.path.isdir(args.paths[0]):
        print(f"{args.verb}: {args.paths[0]} is not a folder", file=sys.stderr)
        return 2
    if args.team_key is not None and not re.fullmatch(r"SHA256:[A-Za-z0-9+/]{43}", args.team_key):
        print("verify: --team-key takes a key's fingerprint, SHA256:... as the mod's page "
              "gives it", file=sys.stderr)
        return 2
    if args.since is not None and not re.fullmatch(r"[0-9a-f]{40}", args.since):
        print("verify: --since takes a commit's full id, 40 of 0-9a-f, as the mod's page gives "
              "it (an abbreviation could name another commit, or a ref)", file=sys.stderr)
        return 2
    if args.threshold is not None and args.threshold < 1:
        print("verify: --threshold must be 1 or more", file=sys.stderr)
        return 2
    try:
        if args.verb == "verify":
            return verify(args.paths[0], args.threshold, args.team_key, args.since)
        if args.verb == "may-sign":
            signer, print_of = may_sign(args.paths[0])
            print(f"release: will sign as {signer} with {print_of}, a key in {KEYS}")
            return 0
        if args.verb == "sign":
            if args.unconfirmed:
                print("release: signs without seeing that a rebuilder can follow the record "
                      "(--unconfirmed): its Command and versions are not checked")
            target, signer, print_of = sign(*args.paths, offered=None if args.unconfirmed
                                            else confirmable)
            print(f"signed:  {os.path.abspath(target)}, by {signer} with {print_of}")
            return 0
        if args.verb == "log":
            name, written = log_release(args.paths[0])
            print(f"log: {LOG}/{name}/: wrote {', '.join(written) or 'nothing new'}")
            return 0
        if args.verb == "check-log":
            for name, entry, signers in check_log():
                print(f"check-log: {LOG}/{name}/: commit {entry.fields['Commit']}, "
                      f"signed by {', '.join(signers) or 'nobody yet'}")
            return 0
        for key in current_keys():
            note = key.problem() or ("retired" if key.retired else "")
            print(escaped(f"{','.join(key.principals)} {fingerprint(key.public())}"
                          + (f" ({note})" if note else "")))
        return 0
    except Refused as error:
        verb = "release" if args.verb in ("may-sign", "sign") else args.verb
        # A refusal may list its causes a line each (the versions the
        # archive lacks): each line is escaped, the line ends kept.
        print(f"{verb}: " + "\n".join(escaped(line) for line in str(error).split("\n")),
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
