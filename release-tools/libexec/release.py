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
machine allows it, as root otherwise. It ends by printing the commands that
log and publish what it made: unsigned, sign.sh's (or release_files.py log
to log it unsigned); then, in both cases, the entry committed on its own
signed by a team key (git commit -S) and pushed, and the files in OUT/dist
to upload to the release page, never a key file. Exit status: 0 done; 1
refused or failed; 2 wrong use.
"""
import argparse
import os
import shlex
import sys

import archive
import keys
import log
import rebuild
import repo
from published import ROOTS, SUMS, Refused, Release, say, signature_name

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
    if args.sign:
        target, signer, print_of = keys.sign(args.sign, dist, archive.confirmable)
        say(f"signed: {target}, by {signer} with {print_of}", "release")
        name, written = log.log_release(dist)
        say(f"{repo.LOG}/{name}/: wrote {', '.join(written) or 'nothing new'}", "release")
    say_next_steps(dist, bool(args.sign))
    return 0


def say_next_steps(dist, signed):
    """Prints what is left to do with the release in dist, a command or a
    file a line: unsigned, the command that signs and logs it, or logs it
    unsigned (signed, release() has logged it); then the entry's commit of
    its own, which a team key must sign (the log players check takes an
    entry only from such a commit), the push, and the files of dist for the
    release page: the zip, the record, SHA256SUMS and the signatures that
    dist holds now, by name, never whatever else lies there (a key)."""
    made = Release(dist)
    name = made.release
    folder = shlex.quote(dist)
    if not signed:
        say(f"sign and log it: bash release-tools/sign.sh KEY {folder}", "release")
        say(f"or log it unsigned: python3 release-tools/libexec/release_files.py log {folder}",
            "release")
    say(f"commit the entry on its own, signed by a team key: git add {repo.LOG}/{name} && "
        f"git commit -S -m 'Log {name}'", "release")
    say("push it before the files go on the release page: git push", "release")
    say("then upload these to the release page, and never a key file:", "release")
    for file in [made.zip_name, made.record_name, SUMS,
                 *sorted(signature_name(signer) for signer in made.signatures())]:
        say("  " + os.path.join(dist, file), "release")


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
