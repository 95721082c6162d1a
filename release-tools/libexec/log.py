#!/usr/bin/env python3
"""The release log: releases/<release>/ in the repository holds each
published release's SHA256SUMS, its record and every signature over those
sums, one file per signer, each added in a commit. An entry as HEAD holds
it; whether one of its signatures counts (the keys at HEAD, and the
history's rules in history.py); check-log; and the players' check of a
download against the log.
"""
import os
import re
import tempfile

import repo
from history import History
from keys import PRINCIPAL, check_signature, current_keys, fingerprint
from published import (RELEASE, SIGNATURE, SIGNATURE_BYTES, SUMS, ZIP_BYTES, Entry, Folder,
                       Refused, Release, file_digest, record_name, say, signature_name)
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
    status, listing = git("ls-tree", "-z", "--name-only", tree)
    if status != 0:
        return None
    names = [n for n in listing.split("\0") if n]
    for name in names:
        if ODD_NAME.search(name):
            raise Refused(f"{tree.partition(':')[2]}/{name!r} is named with a blank, a line "
                          "end or a control character: no name in the log holds one")
    return names


def log_entry(release):
    """(Entry, {signer: signature}) of the release's entry at HEAD, or None."""
    folder = f"{LOG}/{release}"
    names = listed(f"HEAD:{folder}")
    if names is None:
        return None
    sums, record = git_blob(f"HEAD:{folder}/{SUMS}"), git_blob(f"HEAD:{folder}/{record_name(release)}")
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
    signatures = {SIGNATURE.fullmatch(n).group(1): git_blob(f"HEAD:{folder}/{n}")
                  for n in names if SIGNATURE.fullmatch(n)}
    return entry, signatures


def logged_signature(history, release, signer, signature, sums, keys=None):
    """(fingerprint, key body) of the key that made a signature of the log,
    if it counts: the key is listed for this signer in keys/allowed_signers
    at HEAD, and the history's rules (history.py) leave it counting: the
    entry never rewritten, the key brought and retired only by signed
    changes, and, for a retired key, the signature already in the log where
    the key was retired. Refused with the reason otherwise."""
    keys = current_keys() if keys is None else keys
    print_of, key = check_signature(keys, signer, sums, signature, retired_ok=True)
    body = key.body
    problem = history.signature_problem(f"{LOG}/{release}/{signature_name(signer)}", body)
    if problem:
        raise Refused(f"made with {signer}'s key {print_of}, but {problem}")
    return print_of, body


def log_release(dist):
    """Adds dist's release to releases/<release>/ in the working tree: its
    sums and record when the log has no entry for it, and each of its
    signatures that verifies with the repository's keys. An entry once
    logged never changes: other sums for the same release are refused."""
    release = Release(dist)
    check(release)
    folder = os.path.join(repo.SOURCES, LOG, release.release)
    existing = log_entry(release.release)
    if existing and existing[0].sums != release.sums:
        raise Refused(f"{LOG}/{release.release}/ already logs other sums for "
                      f"{release.release}: a release name names one set of bytes")
    os.makedirs(folder, exist_ok=True)
    written = []
    keys = current_keys()
    for name, data in ((SUMS, release.sums), (release.record_name, release.record)):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
            written.append(name)
    for signer, signature in release.signatures().items():
        try:
            check_signature(keys, signer, release.sums, signature, retired_ok=True)
        except Refused as error:
            raise Refused(f"{signature_name(signer)} {error}")
        path = os.path.join(folder, signature_name(signer))
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() != signature:
                    raise Refused(f"{LOG}/{release.release}/{signature_name(signer)} already "
                                  "holds another signature by that signer")
            continue
        with open(path, "wb") as f:
            f.write(signature)
        written.append(signature_name(signer))
    return release.release, written



def check_log():
    """Every entry of releases/ at HEAD parses, is named after its release,
    names a clean commit in the history, and was never rewritten; every key
    line at HEAD is one the release uses; the history's key changes are
    signed, no retirement is taken back, no date lies ahead of its commit.
    Returns the releases."""
    history = History()
    keys = current_keys()
    problems = [key.problem() for key in keys if key.problem()]
    problems += history.problems
    names = listed(f"HEAD:{LOG}") or []
    releases = []
    for name in names:
        if not re.fullmatch(RELEASE, name):
            raise Refused(f"{LOG}/{name} is not named as a release is")
        entry, signatures = log_entry(name)
        try:
            check_commit(entry.fields["Commit"])
            if entry.fields["Tree"] != ("clean", []):
                raise Refused("its record's tree is not the commit alone")
        except Refused as error:
            raise Refused(f"{LOG}/{name}/: {error}")
        # A signature that counts for nothing is named, and the log still
        # passes: taking it out would rewrite the entry, and it changes no
        # verdict. The entry's signers are those whose signatures count.
        counted = []
        for signer, signature in signatures.items():
            try:
                logged_signature(history, name, signer, signature, entry.sums, keys)
                counted.append(signer)
            except Refused as error:
                say(f"{LOG}/{name}/{signature_name(signer)}: {error}", "check-log")
        releases.append((name, entry, sorted(counted)))
    if problems:
        raise Refused("the log's history breaks its rules:\n  " + "\n  ".join(problems))
    return releases


# Verifying a download against the log.

def config_file():
    """Where a player's root of trust is remembered, as ssh remembers a
    host's key: $XDG_CONFIG_HOME/qm2/root-key, else ~/.config/qm2/root-key."""
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "qm2", "root-key")


def remembered():
    """The fingerprint remembered, or None."""
    try:
        with open(config_file(), encoding="utf-8") as f:
            found = re.search(r"^(SHA256:[A-Za-z0-9+/]{43})\s*$", f.read(), re.MULTILINE)
    except OSError:
        return None
    return found.group(1) if found else None


def remember(print_of):
    """Records the root key verified against; names where, or why not."""
    path = config_file()
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), delete=False) as f:
            f.write(f"# The root key of the qm2 release log this user verified against.\n"
                    f"{print_of}\n")
        os.replace(f.name, path)
    except OSError as error:
        return f"could not record the root key in {path}: {error.strerror}"
    return f"the root key {print_of} is recorded in {path}"


def root_of_trust(history, team_key):
    """(fingerprint, how) of the history's root key: how is "pinned" (the
    --team-key given), "remembered" (the one recorded before) or "seen for
    the first time". Refused, naming both keys and what to do, when the
    root is another than the pinned or the remembered one."""
    if len(history.roots) > 1:
        raise Refused(f"{KEYS} gained team keys in {len(history.roots)} commits that do not "
                      f"descend from one another ({', '.join(c[:12] for c in history.roots)}): "
                      "the history has more than one root of trust")
    if history.root_problem:
        raise Refused(history.root_problem)
    prints = history.root_prints()
    if not prints and team_key is not None:
        raise Refused(f"no commit of this history lists a team key in {KEYS}, not the pinned "
                      f"{team_key}: this is not the team's log")
    if not prints:
        say(f"no commit of this history lists a team key in {KEYS}: no signature counts",
            "verify")
        return "none", "no root of trust"
    root = prints[0]
    where = f"commit {history.root[:12]}"
    if team_key is not None:
        if team_key != root:
            raise Refused(f"the root key of this history ({where}) is {root}, not the pinned "
                          f"{team_key}: this is not the team's log")
        return root, "pinned"
    before = remembered()
    if before is None:
        say(f"the root key of this history ({where}) is {root}, seen here for the first "
            "time: compare it with the fingerprint on the mod's page, or pin it with "
            "--team-key", "verify")
        return root, "seen for the first time"
    if before != root:
        raise Refused(f"the root key of this history ({where}) is {root}, but {before} is "
                      f"the one verified against before (recorded in {config_file()}): this "
                      "may be another log than the team's. Compare both with the mod's page; "
                      f"only if the page gives {root}, run again with --team-key {root}, "
                      "which records it")
    return root, "remembered"


def verify(folder, threshold, team_key=None):
    """0 when the download in folder is the logged release and the log's
    good signatures reach the threshold (None: the team's, and a
    rebuilder's by a key that is no team key; N: N distinct keys of
    distinct signers); 1 otherwise. Names every signer and failure."""
    download = Folder(folder)
    zips = [n for n in download.names() if re.fullmatch(r"qm2-" + RELEASE + r"\.zip", n)]
    if len(zips) != 1:
        raise Refused(f"{folder} must hold one release zip (qm2-VERSION.zip): it holds {zips}")
    release = zips[0][4:-4]
    history = History()
    try:
        root, how = root_of_trust(history, team_key)
    except Refused as error:
        say(f"{release}: NOT VERIFIED: {error}", "verify")
        return 1
    logged = log_entry(release)
    if logged is None:
        raise Refused(f"{release} is not in the log ({LOG}/{release}/ at this checkout's HEAD): "
                      "it is not a published release, or this checkout is older (git pull)")
    entry, signatures = logged
    # The download first: a page that is not the log's hears nothing else.
    failures = []
    with download.open(zips[0], ZIP_BYTES) as f:
        digest = file_digest(f, zips[0], ZIP_BYTES)
    if digest != entry.zip_digest:
        failures.append(f"{zips[0]}: {digest} is not the log's {entry.zip_digest}")
    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):
        if download.exists(name):
            if download.read(name) != data:
                failures.append(f"the download's {name} is not the log's")
    if failures:
        say(f"{release}: NOT VERIFIED: the download is not the release the log holds; "
            f"do not run it (root key {root}, {how})", "verify")
        for failure in failures:
            say(f"FAILED: {failure}", "verify")
        say("no signature of the download or of the log counts for these files", "verify")
        return 1
    say(f"{zips[0]}: {digest}, as in {LOG}/{release}/{SUMS}", "verify")
    for name in download.names():
        match = SIGNATURE.fullmatch(name)
        if match:
            if signatures.get(match.group(1)) != download.read(name, SIGNATURE_BYTES):
                say(f"{name} of the download is not in the log: not counted", "verify")
    if download.exists("allowed_signers"):
        say(f"the download's allowed_signers is not used: only {KEYS} of this checkout counts",
            "verify")
    keys = current_keys()
    for key in keys:
        if key.problem():
            say(f"not used: {key.problem()}", "verify")
    for problem in history.problems:
        say(f"the log's history: {problem}", "verify")
    good = {}
    for signer in sorted(signatures):
        try:
            print_of, body = logged_signature(history, release, signer, signatures[signer],
                                              entry.sums, keys)
        except Refused as error:
            say(f"{signature_name(signer)}: {error}: not counted", "verify")
            continue
        say(f"good signature by {signer} with {print_of}", "verify")
        good[signer] = body
    if not signatures:
        say(f"{LOG}/{release}/ holds no signature", "verify")
    distinct = len(set(good.values()))
    if threshold is None:
        team = good.get(PRINCIPAL)
        others = {body for signer, body in good.items() if REBUILDER.fullmatch(signer)
                  and body != team and body not in history.team_ever}
        enough = team is not None and bool(others)
        needed = (f"the team's ({PRINCIPAL}), and a rebuilder's (rebuilder-NAME) by a key "
                  "that is no team key")
        counted = f"{distinct} good signature(s) by distinct keys"
    else:
        enough = distinct >= threshold
        needed = f"{threshold} by distinct keys of distinct signers"
        counted = f"{distinct} good signature(s) by distinct keys"
    say(f"{counted}; needed: {needed}", "verify")
    if not enough:
        failures.append(f"not enough good signatures: {distinct}, needed {needed}")
    for failure in failures:
        say(f"FAILED: {failure}", "verify")
    if failures:
        say(f"{release}: NOT VERIFIED: do not run it (root key {root}, {how})", "verify")
        return 1
    if how in ("pinned", "seen for the first time"):
        say(remember(root), "verify")
    say(f"{release}: VERIFIED (root key {root}, {how})", "verify")
    return 0
