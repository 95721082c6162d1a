#!/usr/bin/env python3
"""Benchmark of reading the release log's history: verify and check-log on
histories of N commits made by git fast-import on a root of trust (the team
key alone, in a commit it signs), plain (each commit changes a file outside
the log) or touching (each adds a file under releases/ and edits
keys/allowed_signers; the files go a hundred to a folder, as a log's entries
are folders of a few files). Prints a table of wall time and peak memory; asserts
nothing.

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
ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "LC_ALL": "C"}


def git(repo, *args, stdin=None):
    subprocess.run(["git", "-C", repo, *args], input=stdin, check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, **ENV})


def make(work, count, touching):
    """A repository: the signed root, then count commits by fast-import."""
    repo = os.path.join(work, f"{'touching' if touching else 'plain'}-{count}")
    key = os.path.join(work, "team")
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    with open(key + ".pub") as f:
        team = "quillmarsh-mod-team namespaces=\"file\" " + " ".join(f.read().split()[:2])
    os.makedirs(os.path.join(repo, "keys"))
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "keys", "allowed_signers"), "w") as f:
        f.write(team + "\n")
    git(repo, "add", "-A")
    git(repo, "-c", "user.name=bench", "-c", "user.email=bench@invalid", "-c", "gpg.format=ssh",
        "-c", f"user.signingkey={key}", "commit", "-q", "-S", "-m", "the team's key")
    stream = []
    for i in range(count):
        files = [(f"notes/{i % 100}.txt", f"{i}\n")]
        if touching:
            files = [(f"releases/bench-{i // 100}/{i % 100}", f"{i}\n"),
                     ("keys/allowed_signers", f"{team}\n# change {i}\n")]
        stream.append(f"commit refs/heads/main\ncommitter bench <bench@invalid> {1900000000 + i} +0000\n"
                      f"data 2\nc\n" + ("from refs/heads/main^0\n" if i == 0 else ""))
        for path, data in files:
            stream.append(f"M 100644 inline {path}\ndata {len(data)}\n{data}")
        stream.append("\n")
    git(repo, "fast-import", "--quiet", "--force", stdin="".join(stream).encode())
    git(repo, "reset", "-q", "--hard", "main")
    return repo


def measure(repo, work, verb):
    """(seconds, peak MB) of one run of a verb on repo."""
    page = os.path.join(work, "page")
    os.makedirs(page, exist_ok=True)
    open(os.path.join(page, "qm2-1.0.0.1.zip"), "wb").close()
    args = [sys.executable, TOOL, "--repo", repo, verb] + ([page] if verb == "verify" else [])
    env = {**os.environ, "XDG_CONFIG_HOME": os.path.join(work, "config")}
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, _, usage = os.wait4(child.pid, 0)
    return time.monotonic() - start, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="2000,20000")
    args = parser.parse_args()
    print(f"{'commits':>8} {'history':<9} {'verify s':>9} {'verify MB':>10} "
          f"{'check-log s':>12} {'check-log MB':>13}")
    with tempfile.TemporaryDirectory() as work:
        for count in (int(n) for n in args.sizes.split(",")):
            for touching in (False, True):
                repo = make(work, count, touching)
                v_time, v_mem = measure(repo, work, "verify")
                c_time, c_mem = measure(repo, work, "check-log")
                print(f"{count:>8} {'touching' if touching else 'plain':<9} {v_time:>9.1f} "
                      f"{v_mem:>10.0f} {c_time:>12.1f} {c_mem:>13.0f}", flush=True)


if __name__ == "__main__":
    main()
