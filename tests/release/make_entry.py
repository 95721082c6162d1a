#!/usr/bin/env python3
"""A small release folder for the log's tests, made without a build: a zip
of a few members, its build record naming COMMIT (clean), and SHA256SUMS,
agreeing with one another as a release's files do. The zip's bytes depend
on RELEASE and on the optional SALT, so that a forger's zip differs; with
TREE, the record's Tree is a working tree's, with that line of git status
under it.

    make_entry.py DIR RELEASE COMMIT [SALT [TREE]]
"""
import hashlib
import os
import sys
import zipfile

folder, release, commit = sys.argv[1:4]
salt = sys.argv[4] if len(sys.argv) > 4 else ""
tree = (f"the working tree, not the commit: 1 change(s) that git status shows\n {sys.argv[5]}"
        if len(sys.argv) > 5 else "clean")
os.makedirs(folder, exist_ok=True)
zip_name, record_name = f"qm2-{release}.zip", f"qm2-{release}-build.txt"
members = [("qm2.exe", f"MZ qm2 {release} {salt}".encode()),
           ("README.txt", b"qm2\n"), ("LICENSE.txt", b"licence\n")]
with zipfile.ZipFile(os.path.join(folder, zip_name), "w") as archive:
    for name, data in members:
        info = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
        archive.writestr(info, data)
with open(os.path.join(folder, zip_name), "rb") as f:
    zip_digest = hashlib.sha256(f.read()).hexdigest()
files = "".join(f" {hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in members)
record = (f"qm2 {release}: how this release was built\n\nVersion: {release}\nDate: 2026-01-01\n"
          f"Commit: {commit}\nTree: {tree}\nDebian: 12.15 (bookworm), amd64\n"
          "Command: bash release-tools/build.sh /root/out/dist\nPackages:\n make 4.3-4.1\n"
          f"Files:\n{files} {zip_digest}  {zip_name}\n").encode()
with open(os.path.join(folder, record_name), "wb") as f:
    f.write(record)
with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
    f.write(f"{zip_digest}  {zip_name}\n{hashlib.sha256(record).hexdigest()}  {record_name}\n")
