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
     '                if meta[4] != "A":\n                    rewritten(path, commit)',
     '                if False:\n                    rewritten(path, commit)'),
    ("an unsigned key change passes", "history.py",
     "            if print_of:\n                continue", "            if True:\n                continue"),
    ("the keys an unsigned change brought still count", "history.py",
     "            self.tainted.setdefault(body, why)", "            pass"),
    ("a retired team key signs key changes", "history.py",
     "for body in team_bodies(before) if body not in self.tainted}",
     "for body in team_bodies(before, retired_too=True) if body not in self.tainted}"),
    ("a key change's signature taken whatever ssh-keygen says", "history.py",
     "    if status != 0 or not found:\n        return None, \"its signature is by no team key",
     "    if False:\n        return None, \"its signature is by no team key"),
    ("a merge's key change checked against its first parent only", "history.py",
     "            checks.extend((commit, p) for p in rooted)",
     "            checks.extend((commit, p) for p in rooted[:1])"),
    ("a merge's key change checked against its first two parents only", "history.py",
     "            checks.extend((commit, p) for p in rooted)",
     "            checks.extend((commit, p) for p in rooted[:2])"),
    ("a retired key's signature counts wherever it entered", "history.py",
     "        where = [(c, p) for c in self.first_retired.get(body, [])",
     "        where = [(c, p) for c in []"),
    ("every commit that lists a retirement taken as the first (an innocent merge)", "history.py",
     "            for body in retired - set().union(", "            for body in retired | set().union("),
    ("un-retiring goes unmarked", "history.py",
     "            for body in sorted(above & unretired):", "            for body in []:"),
    ("un-retiring seen only when every line of the key lacks valid-before", "history.py",
     "if any(not k.retired for k in keys)}", "if all(not k.retired for k in keys)}"),
    ("a second root of trust taken", "history.py",
     "                if lists_team(lines):", "                if lists_team(lines) and not self.roots:"),
    ("a root that lists other keys taken", "history.py",
     "        if count != 1 or len(team) != 1:", "        if len(team) < 1:"),
    ("an unsigned root taken", "history.py",
     "            if print_of:\n                return", "            if True:\n                return"),
    ("a merge descends from the root only when all its parents do", "history.py",
     "            descends[commit] = bool(rooted)",
     "            descends[commit] = len(rooted) == len(parents)"),
    ("a merge that changes nothing read against all its parents", "history.py",
     "            if len(p) > 1 and log_tree[c] == log_tree[p[0]] and keys_blob[c] == keys_blob[p[0]]:",
     "            if False:"),
    ("keys count in a history without a team key", "history.py",
     "        if self.root is None:\n            return f\"no commit", "        if False:\n            return f\"no commit"),
    ("a second root of trust not refused by verify", "log.py",
     "    if len(history.roots) > 1:", "    if False:"),
    ("the pinned team key not compared", "log.py",
     "        if team_key != root:", "        if False:"),
    ("a refused root taken by verify", "log.py",
     "    if history.root_problem:\n        raise", "    if False:\n        raise"),
    ("the remembered root not compared", "log.py",
     "    if before != root:", "    if False:"),
    ("the default threshold without the team", "log.py",
     "        enough = team is not None and bool(others)",
     "        enough = bool(others) and len(set(good.values())) >= 2"),
    ("a team key counts as the rebuilder", "log.py",
     "and body != team and body not in history.team_ever}", "and body != team}"),
    ("any signer that is no team key counts as the rebuilder", "log.py",
     "if REBUILDER.fullmatch(signer)\n                  and body", "if body"),
    ("one key under two names counts twice", "log.py",
     "    distinct = len(set(good.values()))", "    distinct = len(good)"),
    ("a bad signature in the log is fatal", "log.py",
     '            say(f"{signature_name(signer)}: {error}: not counted", "verify")\n            continue',
     '            failures.append(str(error))\n            continue'),
    ("a forged page hears about signatures", "log.py",
     "    if failures:\n        say(f\"{release}: NOT VERIFIED: the download",
     "    if False:\n        say(f\"{release}: NOT VERIFIED: the download"),
    ("a download with two zips, the first checked", "log.py",
     "    if len(zips) != 1:", "    if not zips:"),
    ("a download's record not compared with the log's", "log.py",
     "    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):",
     "    for name, data in ((SUMS, entry.sums),):"),
    ("a name with a blank taken", "log.py",
     "        if ODD_NAME.search(name):", "        if False:"),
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
    ("--threshold 0 accepted", "release_files.py",
     "    if args.threshold is not None and args.threshold < 1:",
     "    if args.threshold is not None and args.threshold < 0:"),
    ("the principal not checked", "keys.py",
     "        if principal and principal not in self.principals:", "        if False:"),
    ("valid-before not read as retirement", "keys.py",
     '        self.retired = "valid-before" in self.options', "        self.retired = False"),
    ("option names read with regard to case", "keys.py",
     "text[at:at + len(n)].lower() == n", "text[at:at + len(n)] == n"),
    ("namespaces not split at commas (a quoted list)", "keys.py",
     '        return None if value is None else value.split(",")',
     '        return None if value is None else [value]'),
    ("a signature checked against the file without its dates", "keys.py",
     "    print_of, said = ssh_verify([key.line for key in keys], signer, sums, signature)",
     "    print_of, said = ssh_verify([key.unretired_line() for key in usable], signer, sums, signature)"),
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
