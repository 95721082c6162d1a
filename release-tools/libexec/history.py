#!/usr/bin/env python3
"""The log's history: what every commit that HEAD reaches, every parent of
every merge included, did to releases/ and keys/allowed_signers, read once.
The rules of the history live here, and only here:

- An entry's SHA256SUMS and record enter the log once and never change; a
  signature file is only ever added. A commit that changes, renames or
  removes one (against any of its parents), or adds other bytes under a
  name the log already held, rewrites the entry: the commit is named, and no
  signature of that entry counts.
- The first commit whose keys/allowed_signers lists a team key is the root
  of trust. Every later change of the file (a commit whose file is none of
  its parents', against each parent that descends from the root) carries git's SSH commit signature by a team key that the
  parent lists, unretired. An unsigned change is named, and the keys whose
  lines it brought or changed count for nothing. A second commit that lists
  team keys with no root among its ancestors is a second root: refused.
- A line with valid-before retires its key, in that commit and every commit
  after it: a commit that lists a retired key without valid-before is
  refused, and the key counts for nothing. A retired key's signature counts
  only if it is in the tree of every commit whose file retires the key and
  of each parent that commit retired it against: a signature from a branch
  older than the retirement, one added with the retirement, or one added
  while the key was un-retired, brings nothing.
- A committed valid-before or valid-after later than its commit's own date
  is refused: the commit is the order, and a date to come makes the by-hand
  check (which reads the dates) and verify.sh disagree.
"""
import datetime
import re
import tempfile
import os

from keys import PRINCIPAL, Key, fingerprint
from published import Refused, run
from repo import KEYS, LOG, checked_clone, git, git_bytes


def read_lines(text):
    """{body: [Key]} of an allowed_signers text as committed in some commit:
    the lines that hold a key (a line that holds none keys nothing)."""
    found = {}
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            try:
                key = Key(number, line)
            except Refused:
                continue
            found.setdefault(key.body, []).append(key)
    return found


def option_time(value):
    """The UTC datetime of an allowed_signers date (YYYYMMDD[HHMM[SS]][Z]),
    or None when it is none."""
    found = re.fullmatch(r"(\d{8})(?:(\d{4})(\d{2})?)?Z?", value)
    if not found:
        return None
    text = found.group(1) + (found.group(2) or "0000") + (found.group(3) or "00")
    try:
        return datetime.datetime.strptime(text, "%Y%m%d%H%M%S").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def team_bodies(lines, retired_too=False):
    """The key bodies listed for the team, usable, (un)retired."""
    return {body for body, keys in lines.items()
            if any(k.problem(PRINCIPAL) is None and (retired_too or not k.retired)
                   for k in keys)}


def commit_signer(commit, team):
    """The fingerprint of the key among team ({body: Key}) whose git SSH
    signature the commit carries over its own bytes, or None with why not.
    The signature is checked here, with ssh-keygen on the signed payload (the
    commit without its gpgsig header), so that no setting of git's and no
    committer e-mail decides it."""
    status, raw = git_bytes("cat-file", "commit", commit)
    if status != 0:
        return None, "it cannot be read"
    header, _, message = raw.partition(b"\n\n")
    payload, signature, in_signature = [], [], False
    for line in header.split(b"\n"):
        if line.startswith(b"gpgsig "):
            in_signature = True
            signature.append(line[len(b"gpgsig "):])
        elif in_signature and line.startswith(b" "):
            signature.append(line[1:])
        else:
            in_signature = False
            payload.append(line)
    if not signature:
        return None, "it carries no signature"
    if not signature[0].startswith(b"-----BEGIN SSH SIGNATURE-----"):
        return None, "its signature is no SSH signature"
    if not team:
        return None, "its parent lists no current team key"
    with tempfile.TemporaryDirectory() as work:
        allowed, sig = os.path.join(work, "allowed_signers"), os.path.join(work, "sig")
        with open(allowed, "w") as f:
            f.write("".join(f'{PRINCIPAL} namespaces="git" {key.public()}\n'
                            for key in team.values()))
        with open(sig, "wb") as f:
            f.write(b"\n".join(signature) + b"\n")
        status, output = run("ssh-keygen", "-Y", "verify", "-f", allowed, "-I", PRINCIPAL,
                             "-n", "git", "-s", sig,
                             stdin=b"\n".join(payload) + b"\n\n" + message)
    found = re.search(r'^Good "git" signature for ' + re.escape(PRINCIPAL) +
                      r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
    if status != 0 or not found:
        return None, "its signature is by no team key that its parent lists, unretired"
    return found.group(1), None


class History:
    """HEAD's history of the log and the keys, and what its rules decide."""

    def __init__(self):
        checked_clone()
        status, listing = git("rev-list", "--topo-order", "--reverse", "--parents",
                              "--timestamp", "HEAD")
        if status != 0:
            raise Refused("git cannot list the history of HEAD")
        self.order, self.parents, self.time = [], {}, {}
        for line in listing.splitlines():
            words = line.split()
            if len(words) < 2 or not all(re.fullmatch(r"[0-9a-f]{40}", w) for w in words[1:]):
                raise Refused(f"git listed the history in a form not expected: {line!r}")
            self.order.append(words[1])
            self.time[words[1]] = datetime.datetime.fromtimestamp(int(words[0]),
                                                                  datetime.timezone.utc)
            self.parents[words[1]] = words[2:]
        self.head = self.order[-1] if self.order else None
        paths = self._objects(self.order)
        self.log_tree = {c: paths[f"{c}:{LOG}"] for c in self.order}
        self.keys_blob = {c: paths[f"{c}:{KEYS}"] for c in self.order}
        self._files = {}
        self._lines = {None: {}}
        self.problems = []
        self._entries()
        self._keys()

    @staticmethod
    def _objects(commits):
        """{COMMIT:PATH: object id or None} for the log and the keys of each commit."""
        names = [f"{c}:{path}" for c in commits for path in (LOG, KEYS)]
        status, output = git_bytes("cat-file", "--batch-check=%(objectname) %(objecttype)",
                                   stdin="".join(n + "\n" for n in names).encode())
        rows = output.decode("utf-8", "replace").split("\n")
        if status != 0 or len(rows) < len(names):
            raise Refused("git cannot read the history's trees")
        found = {}
        for name, row in zip(names, rows):
            words = row.split()
            found[name] = words[0] if len(words) == 2 and words[1] in ("tree", "blob") else None
        return found

    def files(self, commit):
        """{path under releases/: blob id} of a commit."""
        tree = self.log_tree.get(commit)
        if tree is None:
            return {}
        if tree not in self._files:
            status, output = git("ls-tree", "-r", "-z", "--full-tree", tree)
            if status != 0:
                raise Refused(f"git cannot read the tree {tree}")
            found = {}
            for row in output.split("\0"):
                if row:
                    meta, _, path = row.partition("\t")
                    found[f"{LOG}/{path}"] = meta.split()[2]
            self._files[tree] = found
        return self._files[tree]

    def lines(self, commit):
        """{body: [Key]} of keys/allowed_signers in a commit."""
        blob = self.keys_blob.get(commit)
        if blob not in self._lines:
            status, data = git_bytes("cat-file", "blob", blob)
            self._lines[blob] = read_lines(data.decode("utf-8", "replace") if status == 0 else "")
        return self._lines[blob]

    def _entries(self):
        """Marks each entry that a commit rewrote: {release: problem}."""
        self.rewritten = {}
        first = {}

        def rewritten(path, commit):
            release = path.split("/")[1]
            self.rewritten.setdefault(release, f"{path} was rewritten in commit {commit}: an "
                                      "entry of the log never changes")
        for commit in self.order:
            files = self.files(commit)
            for parent in self.parents[commit]:
                if self.log_tree[parent] == self.log_tree[commit]:
                    continue
                for path, blob in self.files(parent).items():
                    if files.get(path) != blob:
                        rewritten(path, commit)
            for path, blob in files.items():
                if first.setdefault(path, blob) != blob:
                    rewritten(path, commit)
        self.problems.extend(self.rewritten[r] for r in sorted(self.rewritten))

    def _keys(self):
        """The root of trust, the key changes and their signatures, retirement."""
        self.tainted = {}        # body: why the key counts for nothing
        self.retiring = {}       # body: [commits whose file retires it]
        self.roots = []
        self.team_ever = set()
        descends = {}            # commit: whether the root is among it and its ancestors
        retired_above = {}       # commit: bodies retired in it or an ancestor

        def taint(body, why):
            self.tainted.setdefault(body, why)
        for commit in self.order:
            parents = self.parents[commit]
            lines = self.lines(commit)
            team = team_bodies(lines)
            self.team_ever |= team_bodies(lines, retired_too=True)
            retired = {body for body, keys in lines.items() if any(k.retired for k in keys)}
            unretired = {body for body, keys in lines.items() if any(not k.retired for k in keys)}
            for body in retired:
                self.retiring.setdefault(body, []).append(commit)
            above = set().union(*(retired_above[p] for p in parents)) if parents else set()
            for body in sorted(above & unretired):
                problem = (f"commit {commit} lists the retired key {fingerprint_of(lines, body)} "
                           "without valid-before: a retirement is never taken back")
                self.problems.append(problem)
                taint(body, problem)
            retired_above[commit] = above | retired
            rooted = any(descends[p] for p in parents)
            if team and not rooted:
                self.roots.append(commit)
                rooted = True
            descends[commit] = rooted
            self._dates(commit, lines, parents)
            # A merge that takes one side's file whole changes nothing: that
            # side's own commits were checked. Otherwise the commit changes
            # the file, against each parent under the root.
            if any(self.keys_blob[p] == self.keys_blob[commit] for p in parents):
                continue
            for parent in parents:
                if not descends[parent]:
                    continue
                before = self.lines(parent)
                signers = {body: next(k for k in before[body] if k.problem(PRINCIPAL) is None)
                           for body in team_bodies(before) if body not in self.tainted}
                print_of, why = commit_signer(commit, signers)
                if print_of:
                    continue
                problem = (f"commit {commit} changes {KEYS} without a signature by a team key "
                           f"that its parent {parent[:12]} lists: {why}")
                self.problems.append(problem)
                changed = {body for body in set(lines) | set(before)
                           if sorted(k.line for k in lines.get(body, [])) !=
                           sorted(k.line for k in before.get(body, []))}
                for body in changed:
                    taint(body, f"its line was brought or changed by {problem}")
        if len(self.roots) > 1:
            self.problems.append(
                f"the history has {len(self.roots)} first team keys (commits "
                f"{', '.join(self.roots)}): one root of trust only")
        self.root = self.roots[0] if self.roots else None

    def _dates(self, commit, lines, parents):
        """Refuses, in the commit that brings it, a date later than the commit's."""
        before = set()
        for parent in parents:
            before |= {k.line for keys in self.lines(parent).values() for k in keys}
        for body, keys in lines.items():
            for key in keys:
                if key.line in before:
                    continue
                for option in ("valid-before", "valid-after"):
                    value = key.options.get(option)
                    when = option_time(value) if value is not None else None
                    if value is not None and (when is None or when > self.time[commit]):
                        problem = (f"commit {commit} gives {KEYS} line {key.number} "
                                   f'{option}="{value}", later than its own date '
                                   f"({self.time[commit]:%Y-%m-%d %H:%M} UTC), or no date: "
                                   "the commit is the order")
                        self.problems.append(problem)
                        self.tainted.setdefault(body, problem)

    def root_prints(self):
        """The fingerprints of the root of trust's team keys, sorted."""
        if self.root is None:
            return []
        return sorted(fingerprint(self.lines(self.root)[body][0].public())
                      for body in team_bodies(self.lines(self.root)))

    def signature_problem(self, path, body):
        """Why the logged signature at path, made by the key body, counts for
        nothing by the history's rules, or None."""
        release = path.split("/")[1]
        if release in self.rewritten:
            return self.rewritten[release]
        if body in self.tainted:
            return self.tainted[body]
        blob = self.files(self.head).get(path)
        for commit in self.retiring.get(body, []):
            before = [p for p in self.parents[commit]
                      if body not in {b for b, keys in self.lines(p).items()
                                      if any(k.retired for k in keys)}]
            for where in [commit] + before:
                if self.files(where).get(path) != blob:
                    return (f"the key was retired in commit {commit} before the signature was "
                            f"in the log there (commit {where[:12]} lacks it): it counts for "
                            "nothing")
        return None


def fingerprint_of(lines, body):
    try:
        return fingerprint(lines[body][0].public())
    except Refused:
        return body[:20] + "..."
