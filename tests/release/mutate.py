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
    # The chain of trust (history.py).
    ("a commit trusted whatever its signature", "history.py",
     "            if blobs and self.signer(commit, sorted(blobs)):",
     "            if blobs:"),
    ("trust from a parent that does not descend from the trust root", "history.py",
     "            parents = [p for p in self.parents[commit] if p in descends]",
     "            parents = [p for p in self.parents[commit] if p in descends or p in self.index]"),
    ("a commit checked against its own keys file, not its ancestors'", "history.py",
     "                blobs |= {self.keys_blob[p][0]} if p in is_trusted else near[p]",
     "                blobs |= {self.keys_blob[commit][0]}"),
    ("an unsigned parent's keys file taken as a trusted one's", "history.py",
     "                blobs |= {self.keys_blob[p][0]} if p in is_trusted else near[p]",
     "                blobs |= {self.keys_blob[p][0]}"),
    ("no signed commit vouches for an unsigned one below it", "history.py",
     "                near[commit] = frozenset(blobs)", "                near[commit] = frozenset()"),
    ("a commit's signature taken whatever ssh-keygen says", "history.py",
     "        return found.group(1) if status == 0 and found else None",
     "        return found.group(1) if found else \"SHA256:any\""),
    ("a team key's dates not given to ssh-keygen", "history.py",
     "                f.write(\"\".join(f'{PRINCIPAL} {dated(k)}namespaces",
     "                f.write(\"\".join(f'{PRINCIPAL} namespaces"),
    ("any signer of the commit taken, not a team key", "history.py",
     "                if key.problem(PRINCIPAL) is None:", "                if True:"),
    ("the log is HEAD, trusted or not", "history.py",
     "            if commit in marked:\n                return commit, trusted",
     "            if True:\n                return commit, trusted"),
    ("a HEAD off the trust root's line taken", "history.py",
     "        if root not in self.index:\n            raise",
     "        if False:\n            raise"),
    ("a root that lists other keys taken", "history.py",
     "                alone = keys[0] if len(keys) == 1 and", "                alone = keys[0] if keys and"),
    ("an unsigned root taken", "history.py",
     "                if self.signer(commit, [self.keys_blob[commit][0]]):", "                if True:"),
    ("a retired key's signature dated by the first commit, trusted or not, that held it",
     "history.py", "        chain = list(trusted)\n", "        chain = list(self.order)\n"),
    ("a keys file read without its bound", "history.py",
     "        _, data = self.objects.get(blob, KEYS_BYTES) if blob else (None, None)",
     "        _, data = self.objects.get(blob, 1 << 40) if blob else (None, None)"),
    # The verdict and the trust root (log.py).
    ("the trust root never moves forward", "log.py",
     "    tell(remember(at))\n", "    pass\n"),
    ("the trust root kept is not read", "log.py",
     "    kept = stored(\"trust-root\", \"[0-9a-f]{40}\")", "    kept = None"),
    ("an older --since taken over the trust root kept", "log.py",
     "        if history.is_ancestor(root, other):", "        if True:"),
    ("two trust roots that fork taken", "log.py",
     "        elif not history.is_ancestor(other, root):", "        elif False:"),
    ("the pinned team key not compared", "log.py",
     "        mine = [c for c, k in roots if fingerprint(k.public()) == key]",
     "        mine = [c for c, k in roots]"),
    ("several root keys taken unpinned", "log.py",
     "        if len(prints) > 1:", "        if False:"),
    ("a retired key's signature dated by the last trusted commit that held it", "history.py",
     "        return min((t for t in times if t is not None), default=None)",
     "        return max((t for t in times if t is not None), default=None)"),
    ("a retired key's signature dated by the first trusted holder in the history's order",
     "history.py", "        return min((t for t in times if t is not None), default=None)",
     "        return next((t for t in times if t is not None), None)"),
    ("an abbreviated --since taken", "release_files.py",
     'not re.fullmatch(r"[0-9a-f]{40}", args.since)', 'not re.fullmatch(r"[0-9a-f]{7,40}", args.since)'),
    ("a page's signature that cannot be read stops the verdict", "log.py",
     "            except Refused as error:\n                tell(f\"the download's {error}: not counted\")\n                continue",
     "            except OSError as error:\n                tell(f\"the download's {error}: not counted\")\n                continue"),
    ("a retired key's signature checked now only", "log.py",
     "        at = dating(f\"{LOG}/{release}/{signature_name(signer)}\")", "        at = None"),
    ("the keys at HEAD, not the log's", "log.py",
     "    keys = current_keys(at)", "    keys = current_keys()"),
    ("the entry at HEAD, not the log's", "log.py",
     "    logged = log_entry(release, at)", "    logged = log_entry(release)"),
    ("the default threshold without the team", "log.py",
     "        enough = team is not None and bool(others)",
     "        enough = bool(others) and len(set(good.values())) >= 2"),
    ("a team key counts as the rebuilder", "log.py",
     "and body != team and body not in team_keys}", "and body != team}"),
    ("any signer that is no team key counts as the rebuilder", "log.py",
     "if REBUILDER.fullmatch(signer)\n                  and body", "if body"),
    ("one key under two names counts twice", "log.py",
     "    distinct = len(set(good.values()))", "    distinct = len(good)"),
    ("a forged page hears about signatures", "log.py",
     "    if failures:\n        tell(f\"{release}: NOT VERIFIED: the download",
     "    if False:\n        tell(f\"{release}: NOT VERIFIED: the download"),
    ("a download with two zips, the first checked", "log.py",
     "    if len(zips) != 1:", "    if not zips:"),
    ("a download's record not compared with the log's", "log.py",
     "    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):\n        if download",
     "    for name, data in ((SUMS, entry.sums),):\n        if download"),
    ("a name with a blank taken", "log.py",
     "        if ODD_NAME.search(name):", "        if False:"),
    ("verify's lines printed unescaped", "log.py",
     "    say(escaped(text), \"verify\")", "    say(text, \"verify\")"),
    ("check-log takes lines verify.sh does not use", "log.py",
     "    problems = [key.problem() for key in keys if key.problem()]", "    problems = []"),
    ("check-log takes a changed tree", "log.py",
     '            if entry.fields["Tree"] != ("clean", []):\n                raise Refused("its record\'s tree',
     '            if False:\n                raise Refused("its record\'s tree'),
    ("the log keeps a signer's old signature", "log.py",
     "                if f.read() == signature:\n                    continue",
     "                if True:\n                    continue"),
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
     "    print_of, said = ssh_verify([key.line for key in keys], signer, sums, signature, at)",
     "    print_of, said = ssh_verify([f'{k.principals[0]} {k.public()}' for k in usable], signer, sums, signature, at)"),
    ("ssh-keygen in the caller's time zone", "keys.py",
     '    return run("ssh-keygen", *args, stdin=stdin, env={"TZ": "UTC0"})',
     '    return run("ssh-keygen", *args, stdin=stdin)'),
    ("a keys file read past its bounds", "keys.py",
     "    if len(data) > KEYS_BYTES or lines > KEYS_LINES:", "    if False:"),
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
