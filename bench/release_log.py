#!/usr/bin/env python3
"""Benchmark of reading the release log's history: verify and check-log on
histories of N commits made by git fast-import on a root commit (the team
key alone, in a commit it signs). The N commits are unsigned; after each
quarter of them the team key signs an empty commit, which vouches for the
commits below it, and the last of those signed commits logs a release,
signed by the team and by a rebuilder whose key is retired since: its
signature counts as the first trusted commit that held it is dated, so that
verify takes the whole path, the dating included, and ends VERIFIED. The
histories' shapes:

    plain     each commit changes a file outside the log
    touching  each adds a file under releases/ and edits keys/allowed_signers
              (the files go a hundred to a folder, as a log's entries are
              folders of a few files; check-log refuses those folders by
              name, after reading the history)
    octopus   rounds of 80 one-commit branches from the tip, each merged
              back by an octopus merge of 80 parents

Signed commits cost one ssh-keygen each, so there are five whatever N: the
times show the cost of the history itself, which must grow linearly with
N. Prints a table of wall time and peak memory; asserts nothing, but says
on stderr when a run did not take the path it measures.

    release_log.py [--sizes 2000,20000]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "release-tools", "libexec", "release_files.py")
MAKE_ENTRY = os.path.join(ROOT, "tests", "release", "make_entry.py")
ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "LC_ALL": "C",
       "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@invalid",
       "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@invalid"}
RELEASE = "1.0.0.1"
SHAPES = ("plain", "touching", "octopus")
PARENTS = 80
# The rebuilder's key is retired before 2026; the signed commit that logs
# its signature is dated before that.
RETIRED = 'rebuilder-one namespaces="file",valid-before="20260101"'
LOGGED_AT = "2025-06-01T12:00:00Z"


def git(repo, *args, stdin=None, env=None):
    """git's output, stripped."""
    return subprocess.run(["git", "-C", repo, *args], input=stdin, check=True,
                          stdout=subprocess.PIPE, env={**os.environ, **ENV, **(env or {})}
                          ).stdout.decode().strip()


def keypair(work, name):
    key = os.path.join(work, name)
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    with open(key + ".pub") as f:
        return key, " ".join(f.read().split()[:2])


def signed(repo, key, message, date=None):
    """A commit on main, its tree main's, signed by key: one ssh-keygen."""
    commit = git(repo, "-c", "gpg.format=ssh", "-c", f"user.signingkey={key}", "commit-tree",
                 "-S", "-p", "main", "-m", message, "main^{tree}",
                 env={"GIT_COMMITTER_DATE": date} if date else None)
    git(repo, "update-ref", "refs/heads/main", commit)


def data(text):
    raw = text if isinstance(text, bytes) else text.encode()
    return b"data %d\n" % len(raw) + raw + b"\n"


class Stream:
    """A fast-import stream of commits on main, each marked, one second
    after the one before."""

    def __init__(self):
        self.parts, self.mark, self.time = [], 0, 1900000000

    def commit(self, changes, parents, ref="refs/heads/main"):
        """The mark of a commit of changes [(path, bytes)] with parents
        (marks, or None for main as it stands)."""
        self.mark += 1
        self.time += 1
        self.parts.append(b"commit %s\nmark :%d\ncommitter bench <bench@invalid> %d +0000\n"
                          % (ref.encode(), self.mark, self.time) + data("c"))
        if parents is None:
            self.parts.append(b"from refs/heads/main^0\n")
        else:
            self.parts.append(b"from :%d\n" % parents[0])
            self.parts.extend(b"merge :%d\n" % p for p in parents[1:])
        for path, content in changes:
            self.parts.append(b"M 100644 inline %s\n" % path.encode() + data(content))
        self.parts.append(b"\n")
        return self.mark

    def load(self, repo):
        git(repo, "fast-import", "--quiet", "--force", stdin=b"".join(self.parts))
        git(repo, "update-ref", "-d", "refs/heads/branch")  # the octopus's branches
        self.parts = []


def make(work, count, shape):
    """A repository: the signed root, then count commits by fast-import in
    quarters, each followed by a signed commit, the last logging RELEASE."""
    repo = os.path.join(work, f"{shape}-{count}")
    key, team = keypair(work, "team")
    rebuilder, rebuilder_public = keypair(work, "rebuilder")
    team = f'quillmarsh-mod-team namespaces="file" {team}'
    keys = f"{team}\n{RETIRED} {rebuilder_public}\n"
    os.makedirs(os.path.join(repo, "keys"))
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "keys", "allowed_signers"), "w") as f:
        f.write(team + "\n")
    git(repo, "add", "-A")
    git(repo, "-c", "gpg.format=ssh", "-c", f"user.signingkey={key}", "commit", "-q", "-S",
        "-m", "the team's key")
    root = git(repo, "rev-parse", "HEAD")
    stream, made, tip = Stream(), 0, None
    for quarter in range(4):
        while made < count * (quarter + 1) // 4:
            i = made
            first = [("keys/allowed_signers", keys)] if i == 0 else []
            if shape == "plain":
                tip = stream.commit(first + [(f"notes/{i % 100}.txt", f"{i}\n")], [tip] if tip else None)
                made += 1
            elif shape == "touching":
                tip = stream.commit([(f"releases/bench-{i // 100}/{i % 100}", f"{i}\n"),
                                     ("keys/allowed_signers", f"{keys}# change {i}\n")],
                                    [tip] if tip else None)
                made += 1
            else:
                branches = [stream.commit((first if b == 0 else []) +
                                          [(f"notes/{b}.txt", f"{i + b}\n")],
                                          [tip] if tip else None, "refs/heads/branch")
                            for b in range(PARENTS)]
                tip = stream.commit([], branches)
                made += PARENTS + 1
        if quarter == 3:
            # The release's entry, in the last unsigned commit's place.
            dist = os.path.join(work, f"dist-{shape}-{count}")
            subprocess.run([sys.executable, MAKE_ENTRY, dist, RELEASE, root], check=True)
            entry = [(f"releases/{RELEASE}/{name}", open(os.path.join(dist, name), "rb").read())
                     for name in ("SHA256SUMS", f"qm2-{RELEASE}-build.txt")]
            for signer, signing in (("quillmarsh-mod-team", key), ("rebuilder-one", rebuilder)):
                sums = os.path.join(dist, "SHA256SUMS")
                subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", signing, "-n", "file",
                                sums], check=True)
                with open(sums + ".sig", "rb") as f:
                    entry.append((f"releases/{RELEASE}/SHA256SUMS.{signer}.sig", f.read()))
                os.remove(sums + ".sig")
            tip = stream.commit(entry, [tip] if tip else None)
        stream.load(repo)
        signed(repo, key, f"Log {RELEASE}" if quarter == 3 else f"quarter {quarter + 1}",
               LOGGED_AT if quarter == 3 else None)
        tip = None  # main, as the signed commit left it
    git(repo, "reset", "-q", "--hard", "main")
    page = os.path.join(work, f"page-{shape}-{count}")
    os.makedirs(page)
    os.rename(os.path.join(dist, f"qm2-{RELEASE}.zip"), os.path.join(page, f"qm2-{RELEASE}.zip"))
    return repo, page


def measure(repo, page, work, verb):
    """(seconds, peak MB, status, output) of one run of a verb on repo, from a
    player's configuration of its own."""
    args = [sys.executable, TOOL, "--repo", repo, verb] + ([page] if verb == "verify" else [])
    config = tempfile.mkdtemp(dir=work, prefix="config-")
    output = os.path.join(config, "output")
    with open(output, "wb") as f:
        start = time.monotonic()
        child = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT,
                                 env={**os.environ, **ENV, "XDG_CONFIG_HOME": config})
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    with open(output, errors="replace") as f:
        said = f.read()
    return seconds, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status), said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="2000,20000")
    args = parser.parse_args()
    print(f"{'commits':>8} {'history':<9} {'verify s':>9} {'verify MB':>10} "
          f"{'check-log s':>12} {'check-log MB':>13}")
    with tempfile.TemporaryDirectory() as work:
        for count in (int(n) for n in args.sizes.split(",")):
            for shape in SHAPES:
                repo, page = make(work, count, shape)
                v_time, v_mem, v_status, v_said = measure(repo, page, work, "verify")
                c_time, c_mem, c_status, c_said = measure(repo, page, work, "check-log")
                print(f"{count:>8} {shape:<9} {v_time:>9.1f} {v_mem:>10.0f} {c_time:>12.1f} "
                      f"{c_mem:>13.0f}", flush=True)
                if v_status != 0 or "good signature by rebuilder-one" not in v_said:
                    print(f"  verify did not end VERIFIED with the retired key's signature "
                          f"counted:\n{v_said}", file=sys.stderr)
                if c_status != 0 and shape != "touching":
                    print(f"  check-log refused:\n{c_said}", file=sys.stderr)


if __name__ == "__main__":
    main()
