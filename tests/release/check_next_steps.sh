#!/usr/bin/env bash
# What release.sh prints last: the commands that log and publish the release
# it made, read from a release folder made without a build (make_entry.py),
# in a path with a blank and beside a key pair and another file, unsigned
# and signed. Unsigned, it names sign.sh and the unsigned log on that very
# folder; in both cases the entry's commit signed by a team key, the push,
# and exactly the release's files to upload (the zip, the record, SHA256SUMS
# and the signatures there), never the key or the other file; every line
# marked as the release's. No root, no build, no network.
#
#   check_next_steps.sh <source dir>
set -euo pipefail
export LC_ALL=C
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dist="$work/out dir/dist"
/usr/bin/python3 -B "$src/tests/release/make_entry.py" "$dist" 0.2.2.74-9 \
  0123456789abcdef0123456789abcdef01234567
ssh-keygen -q -t ed25519 -N '' -C team -f "$dist/team"
echo notes > "$dist/notes.txt"

/usr/bin/python3 -B - "$src" "$dist" << 'PYTHON'
import contextlib
import io
import os
import shlex
import sys

src, dist = sys.argv[1:3]
sys.path.insert(0, os.path.join(src, "release-tools", "libexec"))
import release

name = "0.2.2.74-9"
base = [f"qm2-{name}.zip", f"qm2-{name}-build.txt", "SHA256SUMS"]
signatures = ["SHA256SUMS.quillmarsh-mod-team.sig", "SHA256SUMS.rebuilder-one.sig"]
commit = ["git", "add", f"releases/{name}", "&&", "git", "commit", "-S", "-m", f"Log {name}"]
failed = []


def command(lines, start):
    """The argv of each line's command that begins with start."""
    return [shlex.split(line[line.index(start):]) for line in lines if start in line]


# (case, signatures in dist, signed, the log commands it must print or not)
for case, signed_files, signed in (("unsigned", [], False),
                                   ("signed", signatures, True)):
    for file in signed_files:
        with open(os.path.join(dist, file), "wb") as f:
            f.write(b"-----BEGIN SSH SIGNATURE-----\n")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        release.say_next_steps(dist, signed)
    lines = printed.getvalue().splitlines()
    problems = []
    if not lines or any(not line.startswith("release: ") for line in lines):
        problems.append("a line is not marked 'release: '")
    logs = {"sign.sh": (command(lines, "bash release-tools/sign.sh"),
                        ["bash", "release-tools/sign.sh", "KEY", dist]),
            "the unsigned log": (command(lines, "python3 release-tools/libexec/release_files.py"),
                                 ["python3", "release-tools/libexec/release_files.py", "log",
                                  dist])}
    for what, (found, wanted) in logs.items():
        if found != ([] if signed else [wanted]):
            problems.append(f"{what}: {found}")
    if command(lines, "git add") != [commit]:
        problems.append(f"the entry's commit: {command(lines, 'git add')}")
    if command(lines, "git push") != [["git", "push"]]:
        problems.append("no git push")
    uploads = [line[len("release: "):].strip() for line in lines
               if line.startswith("release:   ")]
    if uploads != [os.path.join(dist, file) for file in base + signed_files]:
        problems.append(f"uploads {uploads}")
    # The commit, the push, then the page: the first line that names each.
    order = [next((i for i, line in enumerate(lines) if text in line), -1)
             for text in ("git add", "git push", "upload", base[0])]
    if -1 in order or order != sorted(order):
        problems.append("not in the order commit, push, upload")
    if not any("never a key file" in line for line in lines):
        problems.append("no word against uploading a key")
    if problems:
        failed.append(f"{case}: " + "; ".join(problems) + "\n" + "\n".join(lines))
    else:
        print(f"{case}: {len(lines)} lines, {len(uploads)} files to upload")
if failed:
    sys.exit("FAIL: " + "\nFAIL: ".join(failed))
PYTHON
