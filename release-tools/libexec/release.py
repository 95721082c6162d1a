#!/usr/bin/env python3
"""The team's release: the checkout's last commit built in a clean Debian
root, in the same sealed build a rebuilder's rebuild runs, and, asked to,
signed and logged.

    release.py [--sign KEY] [--debian 12|13] [--as-root] [--timeout MINUTES]
               [--cache DIR] OUT
        builds HEAD with bash release-tools/build.sh in a clean root of
        Debian 12 (or 13) brought up to date from the archive; the release
        goes to OUT/dist; with --sign KEY it is signed as the key's signer
        and written into releases/<release>/ (release-tools/release.sh)

The root is made as a rebuild makes it (rebuild.py): without root where the
machine allows it, as root otherwise. Exit status: 0 done; 1 refused or
failed; 2 wrong use.
"""
import argparse
import os
import sys

import archive
import keys
import log
import rebuild
import repo
from published import ROOTS, Refused, Release, say

# What runs in the root: the release's own build script, with the output
# folder as its only argument, as a rebuild runs it.
COMMAND = "bash release-tools/build.sh /root/out/dist"


def release(args):
    status, head = repo.git("rev-parse", "--verify", "-q", "HEAD^{commit}")
    if status != 0:
        raise Refused(f"no commit in {repo.SOURCES}: commit the sources first")
    commit = head.strip()
    _, changed = repo.git("status", "--porcelain", "--untracked-files=no")
    if changed.strip():
        say(f"builds commit {commit[:12]}; the working tree's uncommitted changes are not in "
            "it", "release")
    if args.sign:
        signer, print_of = keys.may_sign(args.sign)
        say(f"will sign as {signer} with {print_of}", "release")
    out = os.path.realpath(args.out)
    status = rebuild.in_root(args.debian, commit, COMMAND, out, None, args.as_root,
                             args.timeout or 60, args.cache)
    if status != 0:
        raise Refused(f"the release in a clean Debian {args.debian} root failed (status "
                      f"{status})")
    dist = os.path.join(out, "dist")
    made = Release(dist)
    say(f"{dist}: {made.zip_name} {made.digest}, its record and SHA256SUMS", "release")
    if not args.sign:
        say("sign and log it with bash release-tools/sign.sh KEY " + dist, "release")
        return 0
    target, signer, print_of = keys.sign(args.sign, dist, archive.confirmable)
    say(f"signed: {target}, by {signer} with {print_of}", "release")
    name, written = log.log_release(dist)
    say(f"{repo.LOG}/{name}/: wrote {', '.join(written) or 'nothing new'}; commit it on its "
        f"own (git add {repo.LOG}/{name} && git commit -m 'Log {name}') and push it before "
        "the files go on the release page", "release")
    return 0


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1], add_help=False,
                                     allow_abbrev=False)
    parser.add_argument("out")
    parser.add_argument("--sign")
    parser.add_argument("--debian", default="12", choices=ROOTS)
    parser.add_argument("--as-root", action="store_true")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--cache")
    args = parser.parse_args()
    if args.timeout is not None and args.timeout <= 0:
        parser.print_usage(sys.stderr)
        return 2
    try:
        return release(args)
    except Refused as error:
        print(f"release: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("release: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
