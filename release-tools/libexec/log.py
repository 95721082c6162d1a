#!/usr/bin/env python3
"""The release log: releases/<release>/ in the repository holds each
published release's SHA256SUMS, its record and every signature over those
sums, one file per signer, each added in a commit. Read as committed; and
the players' check of a download against it.
"""
import os
import re

import repo
from keys import PRINCIPAL, check_signature, current_keys, fingerprint, read_keys
from published import (RELEASE, SIGNATURE, SIGNATURE_BYTES, SUMS, ZIP_BYTES, Entry, Folder,
                       Refused, Release, file_digest, record_name, say, signature_name)
from repo import KEYS, LOG, check, check_commit, git, git_blob


def log_entry(release):
    """(Entry, {signer: signature}) of the release's entry at HEAD, or None."""
    folder = f"{LOG}/{release}"
    status, listing = git("ls-tree", "--name-only", f"HEAD:{folder}")
    if status != 0:
        return None
    names = listing.split()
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


def logged_signature(release, signer, signature, sums):
    """The fingerprint of the key that made a signature of the log, if it
    counts: the key is in keys/allowed_signers now, and was there for this
    signer, not yet retired, in the commit that brought the signature into
    the log. A key retired or removed before that commit makes nothing
    count, whatever the record's Date says; one retired after keeps what it
    signed before."""
    path = f"{LOG}/{release}/{signature_name(signer)}"
    status, commit = git("log", "-1", "--format=%H", "HEAD", "--", path)
    if status != 0 or not commit.strip():
        raise Refused("not committed")
    commit = commit.strip()
    then = git_blob(f"{commit}:{KEYS}")
    current = current_keys()
    now = {k.body for k in current}
    keys = [k for k in read_keys((then or b"").decode("utf-8", "replace"))
            if k.body in now and not k.retired]
    try:
        return check_signature(keys, signer, sums, signature)
    except Refused:
        # Which rule failed, for the message.
        retired = [k for k in current if k.retired and k.problem(signer) is None]
        for key in retired:
            try:
                check_signature([key], signer, sums, signature)
            except Refused:
                continue
            raise Refused(f"made with {signer}'s key {fingerprint(key.public())}, which was "
                          f"retired before the signature entered the log (commit "
                          f"{commit[:12]}): it counts for nothing")
        raise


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
            check_signature(keys, signer, release.sums, signature)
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
    and names a commit in the history. Returns the releases."""
    status, listing = git("ls-tree", "--name-only", f"HEAD:{LOG}")
    if status != 0:
        return []
    releases = []
    for name in listing.split():
        if not re.fullmatch(RELEASE, name):
            raise Refused(f"{LOG}/{name} is not named as a release is")
        entry, signatures = log_entry(name)
        try:
            check_commit(entry.fields["Commit"])
            if entry.fields["Tree"] != ("clean", []):
                raise Refused("its record's tree is not the commit alone")
        except Refused as error:
            raise Refused(f"{LOG}/{name}/: {error}")
        for signer, signature in signatures.items():
            try:
                logged_signature(name, signer, signature, entry.sums)
            except Refused as error:
                say(f"{LOG}/{name}/{signature_name(signer)}: {error}", "check-log")
        releases.append((name, entry, sorted(signatures)))
    return releases


# Verifying a download against the log.

def verify(folder, threshold):
    """0 when the download in folder is the logged release and the log's
    good signatures by distinct keys reach the threshold (None: the team's
    and one other signer's); 1 otherwise. Names every signer and failure."""
    failures = []
    download = Folder(folder)
    zips = [n for n in download.names() if re.fullmatch(r"qm2-" + RELEASE + r"\.zip", n)]
    if len(zips) != 1:
        raise Refused(f"{folder} must hold one release zip (qm2-VERSION.zip): it holds {zips}")
    release = zips[0][4:-4]
    logged = log_entry(release)
    if logged is None:
        raise Refused(f"{release} is not in the log ({LOG}/{release}/ at this checkout's HEAD): "
                      "it is not a published release, or this checkout is older (git pull)")
    entry, signatures = logged
    with download.open(zips[0], ZIP_BYTES) as f:
        digest = file_digest(f, zips[0], ZIP_BYTES)
    if digest == entry.zip_digest:
        say(f"{zips[0]}: {digest}, as in {LOG}/{release}/{SUMS}", "verify")
    else:
        failures.append(f"{zips[0]}: {digest} is not the log's {entry.zip_digest}")
    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):
        if download.exists(name):
            if download.read(name) != data:
                failures.append(f"the download's {name} is not the log's")
    for name in download.names():
        match = SIGNATURE.fullmatch(name)
        if match:
            if signatures.get(match.group(1)) != download.read(name, SIGNATURE_BYTES):
                say(f"{name} of the download is not in the log: not counted", "verify")
    if download.exists("allowed_signers"):
        say(f"the download's allowed_signers is not used: only {KEYS} of this checkout counts",
            "verify")
    good = {}
    for signer in sorted(signatures):
        try:
            print_of = logged_signature(release, signer, signatures[signer], entry.sums)
        except Refused as error:
            failures.append(f"{signature_name(signer)}: {error}")
            continue
        say(f"good signature by {signer} with {print_of}", "verify")
        good.setdefault(print_of, set()).add(signer)
    if not signatures:
        say(f"{LOG}/{release}/ holds no signature", "verify")
    keys = len(good)
    signers = {signer for names in good.values() for signer in names}
    if threshold is None:
        enough = keys >= 2 and PRINCIPAL in signers and bool(signers - {PRINCIPAL})
        needed = f"the team's ({PRINCIPAL}) and one other signer's, by 2 distinct keys"
    else:
        enough = keys >= threshold
        needed = f"{threshold} by distinct keys"
    say(f"{keys} good signature(s) by distinct keys; needed: {needed}", "verify")
    if not enough:
        failures.append(f"not enough good signatures: {keys}, needed {needed}")
    for failure in failures:
        say(f"FAILED: {failure}", "verify")
    say(f"{release}: " + ("VERIFIED" if not failures else "NOT VERIFIED: do not run it"),
        "verify")
    return 1 if failures else 0
