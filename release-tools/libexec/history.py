#!/usr/bin/env python3
"""The log as a chain of signed commits, read from the player's trust root.

1. A commit is trusted when it is the trust root, or when it carries a git
   SSH signature by a team key that keys/allowed_signers of one of its
   nearest trusted ancestors lists, valid now. The nearest trusted
   ancestors are its trusted parents and, through a parent that is not
   trusted, that parent's own: an unsigned commit is simply not trusted, and
   the first commit a team key signs on top of it vouches for it. Trust
   flows only from the trust root forward: a commit that does not descend
   from it lends none.
2. The log is the newest trusted commit on HEAD's first-parent line.
3. A release's signatures are checked with the log's keys (log.py); a
   retired key's at the time of the first trusted commit that held it. The
   trust root's own history was taken with it: there the same rule runs
   from the root commit, and dates signatures only.

The root commit is the first commit whose keys/allowed_signers lists a team
key: it lists that key alone, and that key signs it. No committed date
decides whether a key counts; ssh-keygen does, now (keys.py).

Everything is read once, in time linear in the commits and their parents:
one git rev-list, one git cat-file --batch-check for every commit's keys
file, and one git cat-file --batch kept open for the commits and files that
the walk reads, each within a bound.
"""
import base64
import os
import re
import subprocess
import tempfile

from keys import KEYS_BYTES, PRINCIPAL, keygen, read_keys
from published import Refused
from repo import KEYS, checked_clone, git, git_env
import repo

# A commit object larger than this is not read: a real one is a few hundred
# bytes, its signature included.
COMMIT_BYTES = 1 << 20
ID = re.compile(r"[0-9a-f]{40}")


class Objects:
    """One git cat-file --batch, asked one object at a time, so that what it
    holds in memory is one object within its bound, whatever the history."""

    def __init__(self):
        self.git = subprocess.Popen(["git", "-C", repo.SOURCES, "cat-file", "--batch"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=git_env(repo.SOURCES))

    def get(self, name, bound):
        """(type, bytes) of an object; bytes None past the bound. (None,
        None) for none."""
        self.git.stdin.write(name.encode() + b"\n")
        self.git.stdin.flush()
        words = self.git.stdout.readline().split()
        if len(words) != 3:
            return None, None
        kind, size = words[1].decode(), int(words[2])
        if size > bound:
            left = size + 1
            while left:
                left -= len(self.git.stdout.read(min(left, 1 << 20)))
            return kind, None
        data = self.git.stdout.read(size + 1)[:size]
        return kind, data

    def close(self):
        self.git.stdin.close()
        self.git.wait()


def signed_payload(raw):
    """(payload, SSH signature) of a commit's raw bytes, or (None, why not).
    The payload is the commit without its gpgsig header, as git signed it."""
    header, _, message = raw.partition(b"\n\n")
    payload, signature, inside = [], [], False
    for line in header.split(b"\n"):
        if line.startswith(b"gpgsig "):
            inside = True
            signature.append(line[len(b"gpgsig "):])
        elif inside and line.startswith(b" "):
            signature.append(line[1:])
        else:
            inside = False
            payload.append(line)
    if not signature:
        return None, "it carries no signature"
    if signature[0] != b"-----BEGIN SSH SIGNATURE-----":
        return None, "its signature is no SSH signature"
    return b"\n".join(payload) + b"\n\n" + message, b"\n".join(signature) + b"\n"


def signing_key(signature):
    """The public key's base64 body (as allowed_signers writes it) that an
    armored SSH signature names, or None: read to choose the lines that
    ssh-keygen is then given, never to decide."""
    try:
        blob = base64.b64decode(b"".join(signature.split(b"\n")[1:-2]), validate=True)
        if blob[:6] != b"SSHSIG":
            return None
        size = int.from_bytes(blob[10:14], "big")
        return base64.b64encode(blob[14:14 + size]).decode()
    except (ValueError, IndexError):
        return None


def dated(key):
    """The key's valid-after and valid-before options, each with its comma."""
    return "".join(f'{name}="{key.options[name].replace(chr(34), chr(92) + chr(34))}",'
                   for name in ("valid-after", "valid-before") if name in key.options)


def committed_at(raw):
    """The committer's time of a commit's raw bytes, seconds since the epoch."""
    found = re.search(rb"^committer .* ([0-9]+) [+-][0-9]{4}$",
                      raw.partition(b"\n\n")[0], re.MULTILINE)
    return int(found.group(1)) if found else None


class History:
    """HEAD's history: its commits, their parents and their keys files, and
    the trust that runs through them from a trust root."""

    def __init__(self):
        checked_clone()
        status, listing = git("rev-list", "--topo-order", "--reverse", "--parents", "HEAD")
        if status != 0:
            raise Refused("git cannot list the history of HEAD")
        self.order, self.parents = [], {}
        for line in listing.splitlines():
            words = line.split()
            if not words or not all(ID.fullmatch(w) for w in words):
                raise Refused(f"git listed the history in a form not expected: {line[:80]!r}")
            self.order.append(words[0])
            self.parents[words[0]] = words[1:]
        self.head = self.order[-1] if self.order else None
        self.index = {c: i for i, c in enumerate(self.order)}
        # Every commit's keys file, by its blob's id and size.
        names = "".join(f"{c}:{KEYS}\n" for c in self.order).encode()
        status, output = repo.git_bytes("cat-file", "--batch-check", stdin=names)
        if status != 0:
            raise Refused("git cannot read the history's keys files")
        self.keys_blob = {}
        for commit, line in zip(self.order, output.split(b"\n")):
            words = line.split()
            self.keys_blob[commit] = (words[0].decode(), int(words[2])) \
                if len(words) == 3 and words[1] == b"blob" else (None, 0)
        self.objects = Objects()
        self._team, self._summary, self._roots = {}, {}, None

    # What a keys file and a commit say.

    def team(self, blob):
        """{body: [Key]} of a keys file's usable team lines (retired ones
        too: ssh-keygen reads their dates), or {} for a file not read."""
        if blob not in self._team:
            found = {}
            for key in self._keys(blob):
                if key.problem(PRINCIPAL) is None:
                    found.setdefault(key.body, []).append(key)
            self._team[blob] = found
        return self._team[blob]

    def _keys(self, blob):
        """The Keys of a keys file, lines OpenSSH would refuse left out; none
        for a file over its bounds or not UTF-8."""
        _, data = self.objects.get(blob, KEYS_BYTES) if blob else (None, None)
        try:
            return read_keys(data or b"", lenient=True)
        except Refused:
            return []

    def summary(self, commit):
        """(whether its keys file names the team, the one team Key when the
        file holds that one line alone) of a commit."""
        blob, size = self.keys_blob[commit]
        if blob not in self._summary:
            found = (False, None)
            if blob is not None and size <= KEYS_BYTES:
                _, data = self.objects.get(blob, KEYS_BYTES)
                try:
                    keys = read_keys(data or b"")
                except Refused:
                    keys = []
                    names = PRINCIPAL.encode() in (data or b"")
                else:
                    names = any(PRINCIPAL in k.principals for k in keys)
                alone = keys[0] if len(keys) == 1 and keys[0].problem(PRINCIPAL) is None else None
                found = (names, alone)
            self._summary[blob] = found
        return self._summary[blob]

    def raw(self, commit):
        """A commit's raw bytes, or None past its bound: read afresh each
        time, so that what is held is one commit, whatever the history."""
        return self.objects.get(commit, COMMIT_BYTES)[1]

    def signer(self, commit, blobs):
        """The fingerprint of the team key, listed in one of the keys files
        blobs, whose git SSH signature the commit carries, valid now as
        ssh-keygen reads the line; or None. ssh-keygen checks the signature
        on the signed payload, so that no setting of git's and no committer
        e-mail decides it."""
        raw = self.raw(commit)
        if raw is None:
            return None
        payload, signature = signed_payload(raw)
        if payload is None:
            return None
        body = signing_key(signature)
        lines = [k for blob in blobs for k in self.team(blob).get(body, [])]
        if not lines:
            return None
        with tempfile.TemporaryDirectory() as work:
            allowed, sig = os.path.join(work, "allowed_signers"), os.path.join(work, "sig")
            with open(allowed, "w") as f:
                f.write("".join(f'{PRINCIPAL} {dated(k)}namespaces="git" {k.public()}\n'
                                for k in lines))
            with open(sig, "wb") as f:
                f.write(signature)
            status, output = keygen("-Y", "verify", "-f", allowed, "-I", PRINCIPAL, "-n", "git",
                                    "-s", sig, stdin=payload)
        found = re.search(r'^Good "git" signature for ' + re.escape(PRINCIPAL) +
                          r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
        return found.group(1) if status == 0 and found else None

    # The root commit, and the trust root a player gives.

    def roots(self):
        """[(commit, Key)] of the history's root commits: each the first to
        list a team key among its ancestors, listing it alone, signed by it."""
        if self._roots is not None:
            return self._roots
        found, named = [], {}
        for commit in self.order:
            names, alone = self.summary(commit)
            before = any(named[p] for p in self.parents[commit])
            named[commit] = names or before
            if names and not before and alone is not None:
                if self.signer(commit, [self.keys_blob[commit][0]]):
                    found.append((commit, alone))
        self._roots = found
        return found

    def commit(self, name):
        """name, when it is the full id of a commit this clone holds, else
        None. Only a full id is taken, and as an object's id: a ref of that
        name, or a tag named after an abbreviation, decides nothing."""
        if not ID.fullmatch(name):
            return None
        kind, _ = self.objects.get(name, 0)
        return name if kind == "commit" else None

    def is_ancestor(self, older, newer):
        status, _ = git("merge-base", "--is-ancestor", older, newer)
        return status == 0

    # The walk.

    def walk(self, start, within=None):
        """([trusted commits], {commits that descend from start}) from start
        forward, start among both, in the history's order, over the commits
        within (all, where not given)."""
        if start not in self.index:
            return [], set()
        descends, trusted, is_trusted, near = {start}, [start], {start}, {}
        for commit in self.order[self.index[start] + 1:]:
            if within is not None and commit not in within:
                continue
            parents = [p for p in self.parents[commit] if p in descends]
            if not parents:
                continue
            descends.add(commit)
            # The keys files of its nearest trusted ancestors.
            blobs = set()
            for p in parents:
                blobs |= {self.keys_blob[p][0]} if p in is_trusted else near[p]
            blobs.discard(None)
            if blobs and self.signer(commit, sorted(blobs)):
                is_trusted.add(commit)
                trusted.append(commit)
            else:
                near[commit] = frozenset(blobs)
        return trusted, descends

    def log_from(self, root):
        """(the log's commit, [trusted commits]) from the trust root: the
        newest trusted commit on HEAD's first-parent line. Refused, naming
        both commits and what to do, when HEAD does not descend from root."""
        if root not in self.index:
            raise Refused(f"HEAD {self.head} does not descend from the trust root {root}")
        trusted, descends = self.walk(root)
        marked = set(trusted)
        commit = self.head
        while commit is not None and commit in descends:
            if commit in marked:
                return commit, trusted
            commit = (self.parents[commit] or [None])[0]
        raise Refused(f"no commit on HEAD's first-parent line from {self.head} to the trust "
                      f"root {root} is trusted: none carries a signature by a team key that "
                      "the trusted commits below it list")

    def first_held(self, trusted, root, path, blob):
        """The time of the first trusted commit that held path with the bytes
        blob, or None: among the trusted commits from the trust root, and
        before it, those the root commit's chain trusts."""
        ancestors, todo = set(), [root]
        while todo:
            c = todo.pop()
            if c not in ancestors:
                ancestors.add(c)
                todo.extend(self.parents[c])
        chain = list(trusted)
        for first, _ in self.roots():
            if first in ancestors:
                chain = self.walk(first, ancestors)[0] + chain
                break
        names = "".join(f"{c}:{path}\n" for c in chain).encode()
        status, output = repo.git_bytes("cat-file", "--batch-check", stdin=names)
        if status != 0:
            return None
        # Trusted commits are the team's word for their dates: the earliest
        # that held it, whatever the order of the branches that brought it.
        times = [committed_at(self.raw(commit) or b"")
                 for commit, line in zip(chain, output.split(b"\n"))
                 if line.split()[:1] == [blob.encode()]]
        return min((t for t in times if t is not None), default=None)

