#!/usr/bin/python3
"""A mutation pass over the trust code: each fault of the table below (a
small change that would tell a player something wrong) is committed in a
scratch clone of the sources, and the record's and the log's tests run
against it, since they test the committed code. Prints one row a fault:
what was changed and which test caught it, or MISSED. Slow (a minute or
two a fault): not run by CTest.

    /usr/bin/python3 tests/release/mutate.py SOURCES [NAME...]
"""
import os
import subprocess
import sys
import tempfile
import time

LIBEXEC = "release-tools/libexec/"
# (name, file, text, replacement): the text must stand once in the file.
FAULTS = [
    ("an entry's rewrite goes unmarked", "history.py",
     '            release = path.split("/")[1]\n            self.rewritten',
     '            return\n            self.rewritten'),
    ("a commit's change against its parents unread (only first-seen bytes)", "history.py",
     "                    if files.get(path) != blob:\n                        rewritten(path, commit)",
     "                    pass"),
    ("an unsigned key change passes", "history.py",
     "                if print_of:\n                    continue", "                if True:\n                    continue"),
    ("the keys an unsigned change brought still count", "history.py",
     "            self.tainted.setdefault(body, why)", "            pass"),
    ("a retired team key signs key changes", "history.py",
     "for body in team_bodies(before) if body not in self.tainted}",
     "for body in team_bodies(before, retired_too=True) if body not in self.tainted}"),
    ("a key change's signature taken whatever ssh-keygen says", "history.py",
     "    if status != 0 or not found:\n        return None, \"its signature is by no team key",
     "    if False:\n        return None, \"its signature is by no team key"),
    ("a merge's key change checked against its first parent only", "history.py",
     "            for parent in parents:\n                if not descends[parent]:",
     "            for parent in parents[:1]:\n                if not descends[parent]:"),
    ("a retired key's signature added with its retirement counts", "history.py",
     "            for where in [commit] + before:", "            for where in [commit]:"),
    ("a retired key's signature counts wherever it entered", "history.py",
     "        for commit in self.retiring.get(body, []):", "        for commit in []:"),
    ("un-retiring goes unmarked", "history.py",
     "            for body in sorted(above & unretired):", "            for body in []:"),
    ("a date later than its commit passes", "history.py",
     "if value is not None and (when is None or when > self.time[commit]):", "if False:"),
    ("a second root of trust taken", "history.py",
     "            if team and not rooted:", "            if team and not self.roots:"),
    ("a second root of trust not refused by verify", "log.py",
     "    if len(history.roots) > 1:", "    if False:"),
    ("the pinned team key not compared", "log.py",
     "        if team_key not in prints:", "        if False:"),
    ("the default threshold without the team", "log.py",
     "        enough = team is not None and bool(others)",
     "        enough = bool(others) and len(set(good.values())) >= 2"),
    ("a team key counts as the rebuilder", "log.py",
     "and body != team and body not in history.team_ever}", "and body != team}"),
    ("one key under two names counts twice", "log.py",
     "    distinct = len(set(good.values()))", "    distinct = len(good)"),
    ("a bad signature in the log is fatal", "log.py",
     '            say(f"{signature_name(signer)}: {error}: not counted", "verify")\n            continue',
     '            failures.append(str(error))\n            continue'),
    ("a forged page hears about signatures", "log.py",
     "    if failures:\n        say(f\"{release}: NOT VERIFIED: the download",
     "    if False:\n        say(f\"{release}: NOT VERIFIED: the download"),
    ("a key removed from the file still counts", "log.py",
     "    keys = current_keys()\n    for key in keys:\n        if key.problem():",
     "    keys = [k for c in history.order for ks in history.lines(c).values() for k in ks]\n"
     "    for key in keys:\n        if key.problem():"),
    ("check-log takes lines verify.sh does not use", "log.py",
     "    problems = [key.problem() for key in keys if key.problem()]", "    problems = []"),
    ("check-log ignores the history's rules", "log.py",
     "    problems += history.problems", "    pass"),
    ("check-log takes a changed tree", "log.py",
     '            if entry.fields["Tree"] != ("clean", []):\n                raise Refused("its record\'s tree',
     '            if False:\n                raise Refused("its record\'s tree'),
    ("the log takes a second signature by one signer", "log.py",
     "                if f.read() != signature:", "                if False:"),
    ("the principal not checked", "keys.py",
     "        if principal and principal not in self.principals:", "        if False:"),
    ("valid-before not read as retirement", "keys.py",
     '        self.retired = "valid-before" in self.options', "        self.retired = False"),
    ("a record's commit off HEAD's history taken", "repo.py",
     '    status, _ = git("merge-base", "--is-ancestor", commit, "HEAD")\n    if status != 0:',
     '    status, _ = git("merge-base", "--is-ancestor", commit, "HEAD")\n    if False:'),
    ("a shallow clone taken", "repo.py",
     '    if status != 0 or shallow.strip() != "false":', "    if False:"),
    ("grafts taken", "repo.py",
     "    if status != 0 or os.path.lexists(path):", "    if False:"),
    ("the caller's GIT_* variables kept", "repo.py",
     'if not name.startswith("GIT_")}', "if True}"),
    ("replace refs believed", "repo.py",
     '{"GIT_NO_REPLACE_OBJECTS": "1", ', "{"),
    ("git's standard error read as a value", "repo.py",
     "    return done.returncode, done.stdout\n", "    return done.returncode, done.stdout + done.stderr\n"),
]
# The quickest first: check_fields.sh takes seconds.
TESTS = ("check_fields.sh", "check_history.sh", "check_log.sh")


def main():
    if len(sys.argv) < 2 or not os.path.exists(os.path.join(sys.argv[1], ".git")):
        print("usage: mutate.py SOURCES [FAULT...] (SOURCES: a git checkout; FAULT: a name in "
              "the table, for those alone)", file=sys.stderr)
        return 2
    sources = os.path.realpath(sys.argv[1])
    wanted = set(sys.argv[2:])
    rows = []
    for name, path, text, replacement in FAULTS:
        if wanted and name not in wanted:
            continue
        with tempfile.TemporaryDirectory() as work:
            clone = os.path.join(work, "src")
            subprocess.run(["git", "clone", "-q", sources, clone], check=True)
            target = os.path.join(clone, LIBEXEC, path)
            with open(target) as f:
                code = f.read()
            if code.count(text) != 1:
                rows.append((name, "NOT APPLIED (text not found once)", 0))
                print(f"{name}: NOT APPLIED", flush=True)
                continue
            with open(target, "w") as f:
                f.write(code.replace(text, replacement))
            subprocess.run(["git", "-C", clone, "-c", "user.name=mutation", "-c",
                            "user.email=mutation@invalid", "commit", "-qam", name], check=True)
            caught, start = "MISSED", time.time()
            for test in TESTS:
                done = subprocess.run(["bash", os.path.join(clone, "tests/release", test), clone],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    last = [line for line in done.stderr.splitlines() if line.startswith("FAIL")]
                    caught = f"{test}: {(last or ['status %d' % done.returncode])[-1][:110]}"
                    break
            rows.append((name, caught, time.time() - start))
            print(f"{name}: {caught}", flush=True)
    print("\n| fault | caught by |\n|---|---|")
    for name, caught, _ in rows:
        print(f"| {name} | {caught} |")
    missed = sum(1 for _, caught, _ in rows if caught.startswith(("MISSED", "NOT")))
    print(f"\n{len(rows) - missed} of {len(rows)} faults caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
