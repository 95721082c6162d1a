#!/usr/bin/env python3
"""Compares a rebuilt release with the published one, byte for byte.

    compare_release.py PUBLISHED_DIR REBUILT_DIR

Each folder holds what scripts/release.sh writes: SHA256SUMS, the zip and its
build record. Says whether the zips are the same bytes; if not, which members
differ (or are missing or extra), and which package versions of the rebuild's
record differ from the published record's. Exit status 0 when the zips are
the same bytes, 1 when they differ, 2 when a folder lacks what it needs.
"""
import hashlib
import os
import re
import sys
import zipfile


class Missing(Exception):
    pass


def listed(folder):
    """(zip name, record name) from the folder's SHA256SUMS."""
    try:
        with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8") as f:
            names = [line.split(None, 1)[1].strip().lstrip("*") for line in f if line.strip()]
    except (OSError, IndexError) as error:
        raise Missing(f"{folder}: no readable SHA256SUMS ({error})")
    zips = [n for n in names if re.fullmatch(r"qm2-[0-9.]+\.zip", n)]
    records = [n for n in names if re.fullmatch(r"qm2-[0-9.]+-build\.txt", n)]
    if len(zips) != 1 or len(records) != 1:
        raise Missing(f"{folder}/SHA256SUMS lists no single zip and build record: {names}")
    return zips[0], records[0]


def record(path):
    """The record's fields, with Packages as {name: version}."""
    fields, packages, section = {}, {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(" ") and section == "Packages":
                name, _, number = line.strip().partition(" ")
                packages[name] = number
            elif re.match(r"^[A-Z][A-Za-z]*:", line):
                section, _, value = line.partition(":")
                fields[section] = value.strip()
    fields["Packages"] = packages
    return fields


def digest(data):
    return hashlib.sha256(data).hexdigest()


def members(path):
    with zipfile.ZipFile(path) as archive:
        return [(i.filename, archive.read(i.filename), i) for i in archive.infolist()]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    published, rebuilt = sys.argv[1:]
    try:
        zip_name, record_name = listed(published)
        rebuilt_zip, rebuilt_record = listed(rebuilt)
        with open(os.path.join(published, zip_name), "rb") as f:
            want = f.read()
        with open(os.path.join(rebuilt, rebuilt_zip), "rb") as f:
            got = f.read()
        old = record(os.path.join(published, record_name))
        new = record(os.path.join(rebuilt, rebuilt_record))
    except (Missing, OSError) as error:
        print(f"compare: {error}", file=sys.stderr)
        return 2

    same = want == got and zip_name == rebuilt_zip
    print(f"published: {zip_name} {digest(want)}")
    print(f"rebuilt:   {rebuilt_zip} {digest(got)}")
    if same:
        print(f"the same bytes: {zip_name}")
    else:
        print(f"DIFFERENT: {zip_name}")
        if zip_name != rebuilt_zip:
            print(f"  the rebuild is named {rebuilt_zip}")
        theirs = {name: (data, info) for name, data, info in members(os.path.join(rebuilt, rebuilt_zip))}
        ours = members(os.path.join(published, zip_name))
        for name, data, info in ours:
            if name not in theirs:
                print(f"  {name}: not in the rebuild")
            elif theirs[name][0] != data:
                print(f"  {name}: differs (published {digest(data)}, rebuilt {digest(theirs[name][0])})")
            elif (info.date_time, info.external_attr, info.compress_type) != (
                    theirs[name][1].date_time, theirs[name][1].external_attr,
                    theirs[name][1].compress_type):
                print(f"  {name}: the same contents, stored differently")
        for name in sorted(set(theirs) - {name for name, _, _ in ours}):
            print(f"  {name}: only in the rebuild")
        if all(name in theirs and theirs[name][0] == data for name, data, _ in ours) \
                and len(ours) == len(theirs):
            print("  every member's contents are the same: the archive is packed differently")

    for field in ("Version", "Commit", "Tree", "Debian"):
        if old.get(field) != new.get(field):
            print(f"{field}: recorded '{old.get(field)}', rebuilt '{new.get(field)}'")
    changed = [(name, old["Packages"].get(name), new["Packages"].get(name))
               for name in sorted(set(old["Packages"]) | set(new["Packages"]))
               if old["Packages"].get(name) != new["Packages"].get(name)]
    if changed:
        print("packages that differ from the record (recorded -> in the rebuild):")
        for name, was, now in changed:
            print(f"  {name}: {was or '(none)'} -> {now or '(none)'}")
    else:
        print("packages: the same versions as the record")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
