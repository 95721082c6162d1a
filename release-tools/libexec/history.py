#!/usr/bin/env python3
"""The log's history: what the commits that HEAD reaches did to releases/
and keys/allowed_signers, read once, in time linear in the history. The
rules of the history live here, and only here:

- A merge takes a parent when it holds that parent's releases/ and
  keys/allowed_signers and each other parent holds the files of its merge
  base with it (or forked from it before any team key): the other sides
  changed nothing that the merge drops. A merge that takes its first parent
  changes nothing: its other parents, and what only they reach, are not
  read. Every other merge is read against each of its parents.
- An entry's SHA256SUMS and record enter the log once and never change; a
  signature file is only ever added. A commit that changes, renames or
  removes one (against a parent), or adds other bytes under a name the log
  already held, rewrites the entry: the commit is named, and no signature of
  that entry counts.
- The root of trust is the first commit whose keys/allowed_signers lists a
  team key. It lists that one key and no other line, and carries that key's
  own git SSH commit signature. Every later commit carries a signature by a
  team key that each rooted parent lists, unretired and valid now, unless
  its keys file is a rooted parent's and every other rooted parent holds the
  file of its merge base with that one; an unsigned change is named, and the
  keys whose lines it brought or changed count for nothing. A commit that lists a team key with
  no root among its ancestors is a second root: refused.
- A line with valid-before retires its key for good: a later commit that
  lists the key without valid-before is refused, and the key counts for
  nothing. A retired key's signature counts only if it was in the log in
  every parent of every commit that first retired the key (one that retires
  it where none of its parents had).
- No committed date decides anything: a key counts where ssh-keygen -Y
  verify takes it now (keys.py), a retired key's old signature excepted.
"""
import os
import re
import tempfile

from keys import PRINCIPAL, Key, fingerprint
from published import Refused, run
from repo import KEYS, LOG, checked_clone, git, git_bytes

EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


def read_lines(text, known=None):
    """({body: [Key]}, number of lines that are neither blank nor comments)
    of an allowed_signers text as committed in some commit (a line that
    holds no key keys nothing). known ({(number, line): Key}) shares one
    Key between the versions of the file that hold the same line."""
    found, count = {}, 0
    known = {} if known is None else known
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            count += 1
            if (number, line) not in known:
                try:
                    known[number, line] = Key(number, line)
                except Refused:
                    known[number, line] = None
            key = known[number, line]
            if key is not None:
                found.setdefault(key.body, []).append(key)
    return found, count


def team_bodies(lines, retired_too=False):
    """The key bodies listed for the team, usable, (un)retired."""
    return {body for body, keys in lines.items()
            if any(k.problem(PRINCIPAL) is None and (retired_too or not k.retired)
                   for k in keys)}


def lists_team(lines):
    """Whether some line, usable or not, names the team's principal."""
    return any(PRINCIPAL in k.principals for keys in lines.values() for k in keys)


def commit_signer(raw, team):
    """The fingerprint of the key among team ({body: Key}) whose git SSH
    signature the commit (its raw bytes) carries, or None with why not.
    The signature is checked here, with ssh-keygen on the signed payload (the
    commit without its gpgsig header), so that no setting of git's and no
    committer e-mail decides it."""
    if raw is None:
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
            # The key's dates go with it: a key ssh-keygen takes only later,
            # or no longer, signs no commit now.
            f.write("".join(f'{PRINCIPAL} {dated(key)}namespaces="git" {key.public()}\n'
                            for key in team.values()))
        with open(sig, "wb") as f:
            f.write(b"\n".join(signature) + b"\n")
        status, output = run("ssh-keygen", "-Y", "verify", "-f", allowed, "-I", PRINCIPAL,
                             "-n", "git", "-s", sig,
                             stdin=b"\n".join(payload) + b"\n\n" + message)
    found = re.search(r'^Good "git" signature for ' + re.escape(PRINCIPAL) +
                      r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
    if status != 0 or not found:
        return None, "its signature is by no team key that its parent lists, unretired and valid now"
    return found.group(1), None


def dated(key):
    """The key's valid-after and valid-before options, each with its comma."""
    return "".join(f'{name}="{key.options[name].replace(chr(34), chr(92) + chr(34))}",'
                   for name in ("valid-after", "valid-before") if name in key.options)


def batch(names, contents=False):
    """{name: (type, bytes or None)} of git objects, read by one git cat-file."""
    if not names:
        return {}
    mode = "--batch" if contents else "--batch-check"
    status, output = git_bytes("cat-file", mode, stdin="".join(n + "\n" for n in names).encode())
    if status != 0:
        raise Refused("git cannot read the history's objects")
    found, at = {}, 0
    for name in names:
        end = output.index(b"\n", at)
        words = output[at:end].decode("utf-8", "replace").split()
        at = end + 1
        if len(words) == 3:
            data = None
            if contents:
                size = int(words[2])
                data, at = output[at:at + size], at + size + 1
            found[name] = (words[1], words[0], data)
        else:
            found[name] = (None, None, None)
    return found


class History:
    """HEAD's history of the log and the keys, and what its rules decide."""

    def __init__(self):
        checked_clone()
        status, listing = git("rev-list", "--topo-order", "--reverse", "--parents", "HEAD")
        if status != 0:
            raise Refused("git cannot list the history of HEAD")
        order, parents = [], {}
        for line in listing.splitlines():
            words = line.split()
            if not words or not all(re.fullmatch(r"[0-9a-f]{40}", w) for w in words):
                raise Refused(f"git listed the history in a form not expected: {line!r}")
            order.append(words[0])
            parents[words[0]] = words[1:]
        self.head = order[-1] if order else None
        objects = batch([f"{c}:{path}" for c in order for path in (LOG, KEYS)])
        log_tree = {c: self._id(objects[f"{c}:{LOG}"], "tree") for c in order}
        keys_blob = {c: self._id(objects[f"{c}:{KEYS}"], "blob") for c in order}
        self.log_tree, self.keys_blob, self._bases = log_tree, keys_blob, {}
        # Every version of the keys, read by one git cat-file.
        self._lines = {None: ({}, 0)}
        blobs = sorted(set(keys_blob.values()) - {None})
        known = {}
        for blob, (_, _, data) in batch(blobs, contents=True).items():
            self._lines[blob] = read_lines(data.decode("utf-8", "replace") if data else "", known)
        # Whether a team key is listed in a commit or one of its ancestors.
        self._teamed = {}
        for c in order:
            self._teamed[c] = lists_team(self.lines(c)) or any(self._teamed[p] for p in parents[c])
        # A merge that changes nothing against its first parent is its first
        # parent's when each other parent changed nothing since it forked
        # from the first, or forked before any team key: what only its other
        # parents reach is left unread, and nothing of the log's is lost.
        for c in order:
            p = parents[c]
            if len(p) > 1 and self.same(c, p[0]) and all(self.unchanged(q, p[0]) for q in p[1:]):
                parents[c] = p[:1]
        reached, todo = set(), [self.head] if self.head else []
        while todo:
            c = todo.pop()
            if c not in reached:
                reached.add(c)
                todo.extend(parents[c])
        self.order = [c for c in order if c in reached]
        self.parents = parents
        self.problems = []
        self._entries()
        self._keys()

    def same(self, a, b, keys_only=False):
        """Whether commits a and b hold the same keys (and releases/)."""
        return self.keys_blob[a] == self.keys_blob[b] and (
            keys_only or self.log_tree[a] == self.log_tree[b])

    def unchanged(self, other, line, keys_only=False):
        """Whether the commit other holds the keys (and releases/) of its
        merge base with line, or forked from line before any team key: a
        merge that takes line's files then drops no change of line's root
        (a side that forked before it holds none)."""
        if (other, line) not in self._bases:
            status, base = git("merge-base", other, line)
            self._bases[other, line] = base.strip() if status == 0 else None
        base = self._bases[other, line]
        return (base not in self._teamed or not self._teamed[base] or
                self.same(other, base, keys_only))

    @staticmethod
    def _id(found, kind):
        return found[1] if found[0] == kind else None

    def lines(self, commit):
        """{body: [Key]} of keys/allowed_signers in a commit."""
        return self._counted(commit)[0]

    def _counted(self, commit):
        blob = self.keys_blob.get(commit)
        if blob not in self._lines:
            status, data = git_bytes("cat-file", "blob", blob)
            self._lines[blob] = read_lines(data.decode("utf-8", "replace") if status == 0 else "")
        return self._lines[blob]

    def _entries(self):
        """Marks each entry that a commit rewrote: {release: problem}. Each
        commit's releases/ is compared with its parents' by one git
        diff-tree over the whole history, so that the cost follows what
        the commits change, not what the log holds."""
        self.rewritten = {}
        pairs = [(p, c) for c in self.order for p in (self.parents[c] or [None])
                 if self.log_tree[c] != (self.log_tree[p] if p else None)]
        feed = [f"{(self.log_tree[p] if p else None) or EMPTY_TREE} "
                f"{self.log_tree[c] or EMPTY_TREE}\n" for p, c in pairs]
        # git keeps every tree it has read until it ends: a git for each
        # thousand pairs keeps its memory bounded.
        output = b""
        for at in range(0, len(feed), 1000):
            status, part = git_bytes("diff-tree", "--stdin", "-r", "-z", "--no-renames",
                                     stdin="".join(feed[at:at + 1000]).encode())
            if status != 0:
                raise Refused("git cannot compare the history's trees")
            output += part
        # Each pair's raw lines follow a header of the two trees and a line end.
        fields = output.split(b"\0")
        first, at = {}, 0

        def rewritten(path, commit):
            release = path.split("/")[1]
            self.rewritten.setdefault(release, f"{path} was rewritten in commit {commit}: an "
                                      "entry of the log never changes")
        for parent, commit in pairs:
            header = (f"{(self.log_tree[parent] if parent else None) or EMPTY_TREE} "
                      f"{self.log_tree[commit] or EMPTY_TREE}\n").encode()
            if not fields[at].startswith(header):
                raise Refused("git compared the history's trees in a form not expected")
            fields[at] = fields[at][len(header):]
            while at < len(fields) and fields[at].startswith(b":"):
                meta = fields[at].decode().split()
                path = f"{LOG}/" + fields[at + 1].decode("utf-8", "surrogateescape")
                at += 2
                if meta[4] != "A":
                    rewritten(path, commit)
                if meta[3] != "0" * len(meta[3]) and first.setdefault(path, meta[3]) != meta[3]:
                    rewritten(path, commit)
        self.problems.extend(self.rewritten[r] for r in sorted(self.rewritten))

    def _keys(self):
        """The root of trust, the key changes and their signatures, retirement."""
        self.tainted = {}        # body: why the key counts for nothing
        self.first_retired = {}  # body: [commits that first retire it]
        self.roots = []
        self.team_ever = set()
        self.root_problem = None
        descends = {}            # commit: whether the root is among it and its ancestors
        retired_above = {}       # commit: bodies retired in it or an ancestor
        raws = {}

        def taint(body, why):
            self.tainted.setdefault(body, why)
        checks = []
        for commit in self.order:
            parents = self.parents[commit]
            lines, count = self._counted(commit)
            self.team_ever |= team_bodies(lines, retired_too=True)
            retired = {body for body, keys in lines.items() if any(k.retired for k in keys)}
            unretired = {body for body, keys in lines.items() if any(not k.retired for k in keys)}
            above = set().union(*(retired_above[p] for p in parents)) if parents else set()
            for body in retired - set().union(
                    *({b for b, ks in self.lines(p).items() if any(k.retired for k in ks)}
                      for p in parents)):
                self.first_retired.setdefault(body, []).append(commit)
            for body in sorted(above & unretired):
                problem = (f"commit {commit} lists the retired key {fingerprint_of(lines, body)} "
                           "without valid-before: a retirement is never taken back")
                self.problems.append(problem)
                taint(body, problem)
            retired_above[commit] = above | retired
            rooted = [p for p in parents if descends[p]]
            descends[commit] = bool(rooted)
            if not rooted:
                if lists_team(lines):
                    self.roots.append(commit)
                    descends[commit] = True
                    if len(self.roots) == 1:
                        checks.append((commit, None))
                continue
            # A commit whose file is a rooted parent's, whose other rooted
            # parents changed nothing since they forked from it, brings only
            # that parent's changes, which were checked.
            if any(self.same(commit, q, True) and
                   all(self.unchanged(p, q, True) for p in rooted if p != q) for q in rooted):
                continue
            checks.extend((commit, p) for p in rooted)
        wanted = sorted({c for c, _ in checks})
        raws.update({c: d for c, (_, _, d) in batch(wanted, contents=True).items()})
        for commit, parent in checks:
            lines, count = self._counted(commit)
            if parent is None:
                self._root(commit, lines, count, raws[commit])
                continue
            before = self.lines(parent)
            signers = {body: next(k for k in before[body] if k.problem(PRINCIPAL) is None)
                       for body in team_bodies(before) if body not in self.tainted}
            print_of, why = commit_signer(raws[commit], signers)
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

    def _root(self, commit, lines, count, raw):
        """The root lists one key, the team's, and carries its signature."""
        team = team_bodies(lines)
        if count != 1 or len(team) != 1:
            why = (f"it lists {count} lines in {KEYS}, not the team key alone: every other key "
                   "enters by a change the team signs")
        else:
            print_of, why = commit_signer(raw, {body: lines[body][0] for body in team})
            if print_of:
                return
            why = f"{why}: the root carries its own key's signature"
        self.root_problem = f"the root of trust, commit {commit}, is refused: {why}"
        self.problems.append(self.root_problem)
        for body in lines:
            self.tainted.setdefault(body, f"its line came with {self.root_problem}")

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
        if self.root is None:
            return f"no commit of this history lists a team key in {KEYS}: no key counts"
        if body in self.tainted:
            return self.tainted[body]
        where = [(c, p) for c in self.first_retired.get(body, []) for p in self.parents[c] or [None]]
        found = batch([f"{self.head}:{path}"] + [f"{p}:{path}" for _, p in where if p])
        blob = found[f"{self.head}:{path}"][1]
        for commit, parent in where:
            if parent is None or found[f"{parent}:{path}"][1] != blob:
                return (f"the key was retired in commit {commit} before the signature was in "
                        f"the log there ({'its parent ' + parent[:12] if parent else 'it'} "
                        "lacks it): it counts for nothing")
        return None


def fingerprint_of(lines, body):
    try:
        return fingerprint(lines[body][0].public())
    except Refused:
        return body[:20] + "..."
