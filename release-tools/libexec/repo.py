#!/usr/bin/env python3
"""The repository the release tools stand in: git without the caller's or
the system's settings, the checkout a release is made from, and the checks
that a record names a commit of this history that a clean root can build.
"""
import os
import re
import subprocess

from published import ROOTS, TEXT_BYTES, Refused, record_debian, run

# The keys, and the log of every published release, in the repository: a
# key change and a release are each a commit.
KEYS = "keys/allowed_signers"
LOG = "releases"
SOURCES = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# git, whatever the caller's or the system's configuration says: every GIT_*
# variable of the caller dropped (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE...
# would point git at another repository), no replaced objects, no global or
# system settings, no search for a repository above the checkout.
GIT_ENV = {"GIT_NO_REPLACE_OBJECTS": "1", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_CONFIG_GLOBAL": os.devnull, "GIT_ATTR_NOSYSTEM": "1",
           "GIT_TERMINAL_PROMPT": "0"}
# The release's own build scripts, which a record's Command may name: the
# one since the release tools moved, and the one before.
BUILD_SCRIPTS = ("release-tools/build.sh", "scripts/release.sh")
# The output folder, the Command's only argument: a folder of its own in
# /root/out, which the clean root copies out.
OUTPUT = re.compile(r"/root/out/[A-Za-z0-9_][A-Za-z0-9_.-]*")
USAGE = (" (bash release-tools/build.sh /root/out/NAME, or bash scripts/release.sh "
         "/root/out/NAME for a release made before the move)")


def git_env(src):
    """The environment git runs in for the checkout src."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}
    env.update(GIT_ENV)
    env["GIT_CEILING_DIRECTORIES"] = os.path.dirname(os.path.realpath(src))
    return env


def git_bytes(*args, src=None, stdin=None):
    """(status, standard output as bytes) of git in src (the sources by
    default). Standard error is kept apart: git's hints and warnings never
    become part of a value."""
    src = src or SOURCES
    try:
        done = subprocess.run(["git", "-C", src, *args], input=stdin, capture_output=True,
                              check=False, env=git_env(src))
    except OSError:
        return None, b""
    return done.returncode, done.stdout


def git(*args, src=None):
    """(status, standard output) of git in src (the sources by default)."""
    status, output = git_bytes(*args, src=src)
    return status, output.decode("utf-8", "replace")


def git_blob(rev_path, src=None, limit=TEXT_BYTES):
    """The bytes git holds for REV:PATH, as committed (no filter, no line-end
    conversion), or None. A blob of more than limit bytes is refused by its
    size, never read."""
    status, size = git("cat-file", "-s", rev_path, src=src)
    if status != 0:
        return None
    if int(size) > limit:
        raise Refused(f"{rev_path}: {int(size)} bytes, more than the {limit} such a file may "
                      "have: not read")
    status, data = git_bytes("cat-file", "blob", rev_path, src=src)
    return data if status == 0 else None


def checked_clone():
    """Refuses a checkout whose history git would not show whole or as
    committed: a shallow clone, or one with grafts."""
    status, top = git("rev-parse", "--show-toplevel")
    if status != 0 or os.path.realpath(top.strip()) != os.path.realpath(SOURCES):
        raise Refused(f"{SOURCES} is not the top of a git checkout: the log is read from the "
                      "clone these scripts stand in (git clone the repository)")
    status, shallow = git("rev-parse", "--is-shallow-repository")
    if status != 0 or shallow.strip() != "false":
        raise Refused(f"{SOURCES} is a shallow clone: the log's rules need its whole history; "
                      f"complete it with: git -C {SOURCES} fetch --unshallow")
    status, grafts = git("rev-parse", "--git-path", "info/grafts")
    path = os.path.join(SOURCES, grafts.strip()) if status == 0 else ""
    if status != 0 or os.path.lexists(path):
        raise Refused(f"{SOURCES} has grafts ({path or 'info/grafts'}), which rewrite the "
                      "history git shows: remove the file, or take a fresh clone")


def commit_of(src):
    """(commit, the paths that git status names) of the checkout src is, or
    (None, None) when src is not the top of a git work tree."""
    status, top = git("rev-parse", "--show-toplevel", src=src)
    if status != 0 or os.path.realpath(top.strip()) != os.path.realpath(src):
        return None, None
    status, head = git("rev-parse", "--verify", "-q", "HEAD", src=src)
    changed, listing = git("status", "--porcelain", "--untracked-files=all", src=src)
    if status != 0 or changed != 0:
        return None, None
    return head.strip(), [line for line in listing.splitlines() if line]



def check_commit(commit):
    """Refuses a record's Commit that is not a commit in this repository's
    history, naming what it is instead."""
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Refused(f"the record names no commit ({commit!r}): it cannot be rebuilt")
    status, kind = git("cat-file", "-t", commit)
    if status != 0:
        raise Refused(f"commit {commit} is not in this repository: fetch it (git fetch, or "
                      "git pull) first, or it is no commit of these sources")
    if kind.strip() != "commit":
        raise Refused(f"the record's Commit {commit} is a {kind.strip()} of this repository, "
                      "not a commit")
    status, _ = git("merge-base", "--is-ancestor", commit, "HEAD")
    if status != 0:
        raise Refused(f"commit {commit} is not in the history of this checkout's HEAD: check "
                      "out the branch that holds it")


def command_words(command):
    """(script, its arguments) of a record's Command, "bash SCRIPT ARG...":
    SCRIPT one of the release's own build scripts, with at least one
    argument. Anything else is refused with the cause: a rebuild runs no
    other script of the commit."""
    words = command.split(" ")
    if len(words) < 2 or words[0] != "bash" or not words[1]:
        raise Refused(f"the record's Command {command!r} names no script of the sources that a "
                      "rebuild can run" + USAGE)
    if words[1] not in BUILD_SCRIPTS:
        raise Refused(f"the record's Command names {words[1]!r}, which is not one of the "
                      "release's build scripts" + USAGE)
    if len(words) < 3:
        raise Refused(f"the record's Command gives {words[1]} 0 arguments, not the output "
                      "folder alone" + USAGE)
    return words[1], words[2:]


def build_command(command):
    """(script, output folder) of a record's Command, which must be exactly
    "bash SCRIPT OUT": SCRIPT one of the release's own build scripts, OUT a
    folder of its own in /root/out, and nothing else. Anything else is
    refused with the cause: a rebuild runs nothing else that the record
    adds."""
    script, arguments = command_words(command)
    if len(arguments) != 1:
        raise Refused(f"the record's Command gives {script} {len(arguments)} arguments, not "
                      "the output folder alone" + USAGE)
    if not OUTPUT.fullmatch(arguments[0]):
        raise Refused(f"the record's Command gives {script} the output folder "
                      f"{arguments[0]!r}, which is not a folder of its own in /root/out" + USAGE)
    return script, arguments[0]


def build_script(fields):
    """The script that made the release, as the record's Command names it:
    one of the release's own build scripts, which a rebuild runs from the
    recorded commit. What follows it is checked by build_command, for the
    rebuild that runs it (a release built outside a clean root names its own
    folders there)."""
    return command_words(fields["Command"])[0]


def check(release):
    """The checks that a release's record can be rebuilt here: a clean
    commit of this repository and a Debian that a clean root is made of.
    Returns the Debian release's number."""
    fields = release.fields
    check_commit(fields["Commit"])
    if fields["Tree"] != ("clean", []):
        raise Refused("the record says the tree was not the commit alone "
                      f"({fields['Tree'][0]}): its commit does not make it")
    debian = record_debian(fields)
    if debian is None or debian[0] not in ROOTS:
        raise Refused(f"the record's Debian release '{fields['Debian']}' is not one that "
                      f"a clean root is made of here (Debian {' or '.join(ROOTS)})")
    script = build_script(fields)
    if git("cat-file", "-e", f"{fields['Commit']}:{script}")[0] != 0:
        raise Refused(f"the record's Command names {script}, which commit "
                      f"{fields['Commit'][:12]} does not hold")
    status, arch = run("dpkg", "--print-architecture")
    if status == 0 and arch.strip() != debian[2]:
        raise Refused(f"the record's architecture {debian[2]} is not this machine's "
                      f"({arch.strip()})")
    return debian[0]

