#!/usr/bin/env python3
"""The release log: releases/<release>/ in the repository holds each
published release's SHA256SUMS, its record and every signature over those
sums, one file per signer. The log a player reads is the newest trusted
commit on HEAD's first-parent line (history.py); an entry there, whether
one of its signatures counts (the log's keys), check-log, and the players'
check of a download against the log, from their trust root.
"""
import os
import re
import tempfile
import time

import repo
from history import History
from keys import PRINCIPAL, check_signature, current_keys, fingerprint
from published import (RELEASE, SIGNATURE, SIGNATURE_BYTES, SUMS, TEXT_BYTES, ZIP_BYTES, Entry,
                       Folder, Refused, Release, escaped, file_digest, record_name, say, shown,
                       shown_path, signature_name)
from repo import KEYS, LOG, check, check_commit, git, git_blob

# The rebuilders' principals: the default threshold asks for one of them
# beside the team.
REBUILDER = re.compile(r"rebuilder-[a-z0-9][a-z0-9-]*")


# A name in the log is refused when it holds what a listing or a terminal
# could take for something else: a blank, a line end, a control character.
ODD_NAME = re.compile(r"[\s\x00-\x1f\x7f-\x9f]")


def listed(tree):
    """The names in a tree of HEAD, read NUL-separated as git gives them, or
    None when there is no such tree. A name holding a blank, a line end or
    a control character is refused by name."""
    status, size = git("cat-file", "-s", tree)
    if status != 0:
        return None
    if int(size) > TEXT_BYTES:
        raise Refused(f"{tree.partition(':')[2]}/ lists more than a log's folder may "
                      f"({int(size)} bytes of names): not read")
    status, listing = git("ls-tree", "-z", "--name-only", tree)
    if status != 0:
        return None
    names = [n for n in listing.split("\0") if n]
    for name in names:
        if ODD_NAME.search(name):
            raise Refused(f"{tree.partition(':')[2]}/{name!r} is named with a blank, a line "
                          "end or a control character: no name in the log holds one")
    return names


def log_entry(release, commit="HEAD"):
    """(Entry, {signer: signature}) of the release's entry at a commit (HEAD,
    or the log's), or None."""
    folder = f"{LOG}/{release}"
    names = listed(f"{commit}:{folder}")
    if names is None:
        return None
    sums = git_blob(f"{commit}:{folder}/{SUMS}")
    record = git_blob(f"{commit}:{folder}/{record_name(release)}")
    if sums is None or record is None:
        raise Refused(f"{folder}/ lacks {SUMS} or {record_name(release)}")
    strays = [n for n in names if n not in (SUMS, record_name(release)) and not SIGNATURE.fullmatch(n)]
    if strays:
        raise Refused(f"{folder}/ holds files that are not part of a release: {strays}")
    try:
        entry = Entry(sums, record)
    except Refused as error:
        raise Refused(f"{folder}/: {error}")
    if entry.release != release:
        raise Refused(f"{folder}/ holds the files of {entry.release}")
    signatures = {}
    for name in names:
        if SIGNATURE.fullmatch(name):
            data = git_blob(f"{commit}:{folder}/{name}", limit=SIGNATURE_BYTES)
            if data is None:
                raise Refused(f"{folder}/{name} is not a file")
            signatures[SIGNATURE.fullmatch(name).group(1)] = data
    return entry, signatures


def counted(keys, release, signer, signature, sums, dating):
    """(fingerprint, Key) of the key whose signature of the log counts: it
    verifies with the log's keys now or, for a retired key, at the time of
    the first trusted commit that held it (dating(path), seconds, or None).
    Refused with the reason otherwise."""
    try:
        return check_signature(keys, signer, sums, signature)
    except Refused as error:
        if not any(k.retired for k in keys if k.problem(signer) is None):
            raise
        at = dating(f"{LOG}/{release}/{signature_name(signer)}")
        if at is None:
            raise
        try:
            return check_signature(keys, signer, sums, signature, at)
        except Refused:
            raise Refused(f"{error}, nor when the first trusted commit held it "
                          f"({time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(at))})")


def log_release(dist):
    """Adds dist's release to releases/<release>/ in the working tree: its
    sums and record when the log has no entry for it, and each of its
    signatures that verifies with the repository's keys now, in place of
    one the signer made before (the releases signed again after a key is
    removed). A release name names one set of bytes: other sums for a
    logged release are refused."""
    release = Release(dist)
    check(release)
    folder = os.path.join(repo.SOURCES, LOG, release.release)
    existing = log_entry(release.release)
    if existing and existing[0].sums != release.sums:
        raise Refused(f"{LOG}/{release.release}/ already logs other sums for "
                      f"{release.release}: a release name names one set of bytes")
    keys = current_keys()
    # Every signature is checked before anything is written: a refused log
    # leaves the working tree as it found it.
    signatures = release.signatures()
    for signer, signature in signatures.items():
        try:
            check_signature(keys, signer, release.sums, signature)
        except Refused as error:
            raise Refused(f"{signature_name(signer)} {error}")
    os.makedirs(folder, exist_ok=True)
    written = []
    for name, data in ((SUMS, release.sums), (release.record_name, release.record)):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
            written.append(name)
    for signer, signature in signatures.items():
        path = os.path.join(folder, signature_name(signer))
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() == signature:
                    continue
            written.append(f"{signature_name(signer)} (in place of the signer's earlier one)")
        else:
            written.append(signature_name(signer))
        with open(path, "wb") as f:
            f.write(signature)
    return release.release, written


def check_log():
    """Every entry of releases/ at HEAD parses, is named after its release
    and names a clean commit in the history; every key line at HEAD is one
    the release uses; a history that lists a team key has a root commit.
    Names the signatures that count for nothing. Returns the releases."""
    history = History()
    keys = current_keys()
    problems = [key.problem() for key in keys if key.problem()]
    roots = []
    if any(PRINCIPAL in k.principals for k in keys):
        roots = history.roots()
        if not roots:
            problems.append(f"{KEYS} lists a team key, but no commit of the history is a root "
                            "commit: the first to list a team key, alone, signed by it")
    trusted = history.log_from(roots[0][0])[1] if roots else []
    names = listed(f"HEAD:{LOG}") or []
    releases = []
    for name in names:
        if not re.fullmatch(RELEASE, name):
            raise Refused(f"{LOG}/{shown(name)} is not named as a release is")
        entry, signatures = log_entry(name)
        try:
            check_commit(entry.fields["Commit"])
            if entry.fields["Tree"] != ("clean", []):
                raise Refused("its record's tree is not the commit alone")
        except Refused as error:
            raise Refused(f"{LOG}/{name}/: {error}")
        # A signature that counts for nothing is named, and the log still
        # passes: it changes no verdict.
        good = []
        for signer, signature in signatures.items():
            try:
                counted(keys, name, signer, signature, entry.sums, lambda path: history.first_held(
                    trusted, roots[0][0], path, git_id(f"HEAD:{path}")) if roots else None)
                good.append(signer)
            except Refused as error:
                say(escaped(f"{LOG}/{name}/{signature_name(signer)}: {error}"), "check-log")
        releases.append((name, entry, sorted(good)))
    if problems:
        for problem in problems:
            say(escaped(problem), "check-log")
        raise Refused("the log's keys or history break its rules (above)")
    return releases


def git_id(rev_path):
    status, found = git("rev-parse", "--verify", "-q", rev_path)
    return found.strip() if status == 0 else None


# Verifying a download against the log.

def config_file(name="trust-root"):
    """Where a player's trust root is kept: $XDG_CONFIG_HOME/qm2/trust-root,
    else ~/.config/qm2/trust-root. (root-key, beside it, is where earlier
    versions kept the root key's fingerprint.)"""
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "qm2", name)


def stored(name, pattern):
    """What the player's file holds, matching pattern, or None."""
    try:
        with open(config_file(name), encoding="utf-8", errors="replace") as f:
            found = re.search(r"^(" + pattern + r")\s*$", f.read(), re.MULTILINE)
    except OSError:
        return None
    return found.group(1) if found else None


def remember(commit):
    """Moves the player's trust root forward to the log's commit; names
    where, or why not."""
    path = config_file()
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), delete=False) as f:
            f.write("# The last commit of the qm2 release log that this user verified: a\n"
                    "# later check takes no history that does not descend from it.\n"
                    f"{commit}\n")
        os.replace(f.name, path)
    except OSError as error:
        return f"could not record the trust root in {path}: {error.strerror}"
    return f"the trust root moves to commit {commit}, recorded in {path}"


def trust_root(history, team_key, since):
    """(commit, how) of the trust root: the newest of the one remembered,
    --since's and --team-key's root commit, which must lie on one line of
    descent; with none of them, the history's root commit, seen for the
    first time; (None, why) where the history has no team key at all.
    Refused, naming the commits and what to do, otherwise."""
    file = config_file()
    given = []
    kept = stored("trust-root", "[0-9a-f]{40}")
    if kept:
        if history.commit(kept) is None:
            raise Refused(f"the trust root {kept} (remembered in {file}) is not in this clone: "
                          "its history was rolled back or cut short, or the clone is behind "
                          "(git pull). Fetch the team's history; if the mod's page says the "
                          f"history was rewritten, remove {file} and run again with --since")
        given.append((kept, "remembered"))
    if since is not None:
        found = history.commit(since)
        if found is None:
            raise Refused(f"--since {since} is no commit of this clone: fetch the team's "
                          "history (git fetch), or take the commit from the mod's page again")
        given.append((found, "given by --since"))
    key = team_key or (None if given else stored("root-key", "SHA256:[A-Za-z0-9+/]{43}"))
    roots = history.roots() if key or not given else []
    if key:
        mine = [c for c, k in roots if fingerprint(k.public()) == key]
        if not mine:
            raise Refused(f"no root commit of this history holds the team key {key} (the first "
                          f"commit to list a team key, alone, signed by it): this is not the "
                          "team's log")
        given.append((mine[0], "pinned by --team-key" if team_key else "remembered"))
    if not given:
        prints = sorted({fingerprint(k.public()) for _, k in roots})
        if len(prints) > 1:
            raise Refused(f"this history has root commits of {len(prints)} team keys "
                          f"({', '.join(c for c, _ in roots)}): pin the team's with --team-key")
        if not prints:
            return None, f"no commit of this history is a root commit of a team key in {KEYS}"
        say(f"the root commit {roots[0][0]} holds the team key {prints[0]}, seen here for the "
            "first time: compare it with the fingerprint on the mod's page, or give --team-key "
            "or --since from there", "verify")
        return roots[0][0], "seen for the first time"
    root, how = given[0]
    for other, said in given[1:]:
        if history.is_ancestor(root, other):
            root, how = other, said
        elif not history.is_ancestor(other, root):
            raise Refused(f"the trust root {root} ({how}) and {other} ({said}) lie on histories "
                          "that fork: one of them is not the team's. Compare both with the mod's "
                          f"page; only if the page's history was rewritten, remove {file}")
    return root, how


def tell(text):
    say(escaped(text), "verify")


def verify(folder, threshold, team_key=None, since=None):
    """0 when the download in folder is the logged release and the log's
    good signatures reach the threshold (None: the team's, and a
    rebuilder's by a key that is no team key; N: N distinct keys of
    distinct signers); 1 otherwise. Names every signer and failure."""
    download = Folder(folder)
    zips = [n for n in download.names() if re.fullmatch(r"qm2-" + RELEASE + r"\.zip", n)]
    if len(zips) != 1:
        raise Refused(f"{shown_path(folder)} must hold one release zip (qm2-VERSION.zip): it "
                      f"holds {zips}")
    release = zips[0][4:-4]
    try:
        return judged(download, zips[0], release, threshold, team_key, since)
    except Refused as error:
        tell(f"{release}: NOT VERIFIED: {error}")
        return 1


def judged(download, zip_name, release, threshold, team_key, since):
    """verify's verdict on the download, once its release is known."""
    history = History()
    root, how = trust_root(history, team_key, since)
    if root is None:
        tell(f"{how}: no signature counts")
        at, trusted = history.head, []
    else:
        try:
            at, trusted = history.log_from(root)
        except Refused as error:
            raise Refused(f"{error} ({how}): this history was rolled back, cut short or "
                          "forked from the one the trust root belongs to, or it is not yet "
                          "signed. Fetch the team's history (git fetch, then check out the "
                          f"team's branch); only if the mod's page says that the history "
                          f"was rewritten, remove {config_file()} and run again with --since "
                          "the page's commit")
        tell(f"the log: commit {at}, the newest trusted commit on HEAD's first-parent line")
    keys = current_keys(at)
    logged = log_entry(release, at)
    rests = f"the log at commit {at}, trust root {root}, {how}" if root else how
    if logged is None:
        tell(f"{release}: NOT VERIFIED: {release} is not in the log ({LOG}/{release}/ at commit "
             f"{at}): it is not a published release, or this checkout is older (git pull), or "
             "its entry is not yet in a commit that a team key signed")
        return 1
    entry, signatures = logged
    # The download first: a page that is not the log's hears nothing else.
    failures = []
    with download.open(zip_name, ZIP_BYTES) as f:
        digest = file_digest(f, zip_name, ZIP_BYTES)
    if digest != entry.zip_digest:
        failures.append(f"{zip_name}: {digest} is not the log's {entry.zip_digest}")
    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):
        if download.exists(name):
            if download.read(name) != data:
                failures.append(f"the download's {name} is not the log's")
    if failures:
        tell(f"{release}: NOT VERIFIED: the download is not the release the log holds; "
             f"do not run it ({rests})")
        for failure in failures:
            tell(f"FAILED: {failure}")
        tell("no signature of the download or of the log counts for these files")
        return 1
    tell(f"{zip_name}: {digest}, as in {LOG}/{release}/{SUMS}")
    for name in download.names():
        match = SIGNATURE.fullmatch(name)
        if match:
            # The page's signatures count for nothing either way: one that
            # cannot be read is named, and stops nothing.
            try:
                same = signatures.get(match.group(1)) == download.read(name, SIGNATURE_BYTES)
            except Refused as error:
                tell(f"the download's {error}: not counted")
                continue
            if not same:
                tell(f"{name} of the download is not in the log: not counted")
    if download.exists("allowed_signers"):
        tell(f"the download's allowed_signers is not used: only {KEYS} of the log counts")
    for key in keys:
        if key.problem():
            tell(f"not used: {key.problem()}")

    def dating(path):
        return history.first_held(trusted, root, path, git_id(f"{at}:{path}")) if root else None
    good = {}
    for signer in sorted(signatures):
        if root is None:
            break
        try:
            print_of, key = counted(keys, release, signer, signatures[signer], entry.sums, dating)
        except Refused as error:
            tell(f"{signature_name(signer)}: {error}: not counted")
            continue
        tell(f"good signature by {signer} with {print_of}")
        good[signer] = key.body
    if not signatures:
        tell(f"{LOG}/{release}/ holds no signature")
    distinct = len(set(good.values()))
    if threshold is None:
        team = good.get(PRINCIPAL)
        team_keys = {k.body for k in keys if PRINCIPAL in k.principals}
        others = {body for signer, body in good.items() if REBUILDER.fullmatch(signer)
                  and body != team and body not in team_keys}
        enough = team is not None and bool(others)
        needed = (f"the team's ({PRINCIPAL}), and a rebuilder's (rebuilder-NAME) by a key "
                  "that is no team key")
    else:
        enough = distinct >= threshold
        needed = f"{threshold} by distinct keys of distinct signers"
    tell(f"{distinct} good signature(s) by distinct keys; needed: {needed}")
    if not enough:
        failures.append(f"not enough good signatures: {distinct}, needed {needed}")
    for failure in failures:
        tell(f"FAILED: {failure}")
    if failures:
        tell(f"{release}: NOT VERIFIED: do not run it ({rests})")
        return 1
    tell(remember(at))
    tell(f"{release}: VERIFIED ({rests})")
    return 0
