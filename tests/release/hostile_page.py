#!/usr/bin/env python3
"""A release whose files agree with one another, made from FROM's: the same
zip name and members, but qm2.exe holding the bytes of the file MEMBER (a
gzip, say, so that a report that goes into the zip goes into it too); the
record's member and zip sums, and SHA256SUMS, rewritten to match. With
--commit, the record's Commit is set to it too. What a hostile build leaves
to be compared, and the page it is compared with.

    hostile_page.py FROM MEMBER TO [--commit ID]
"""
import argparse
import hashlib
import os
import re
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("old")
parser.add_argument("member")
parser.add_argument("new")
parser.add_argument("--commit")
args = parser.parse_args()
zip_name = next(n for n in os.listdir(args.old) if re.fullmatch(r"qm2-.*\.zip", n))
record_name = zip_name[:-4] + "-build.txt"
os.makedirs(args.new, exist_ok=True)
with open(args.member, "rb") as f:
    member = f.read()
sums = {}
# Each member as the release stores it (its date, attributes and deflation),
# qm2.exe's bytes replaced.
with zipfile.ZipFile(os.path.join(args.old, zip_name)) as source, \
        zipfile.ZipFile(os.path.join(args.new, zip_name), "w") as target:
    for info in source.infolist():
        data = member if info.filename == "qm2.exe" else source.read(info)
        target.writestr(info, data)
        sums[info.filename] = hashlib.sha256(data).hexdigest()
with open(os.path.join(args.new, zip_name), "rb") as f:
    sums[zip_name] = hashlib.sha256(f.read()).hexdigest()
with open(os.path.join(args.old, record_name), encoding="utf-8") as f:
    lines = f.read().split("\n")
# A Files line is " <64 hex digits>  <name>": the name from column 67.
for i, line in enumerate(lines):
    if args.commit and line.startswith("Commit: "):
        lines[i] = f"Commit: {args.commit}"
    elif line.startswith(" ") and line[67:] in sums:
        lines[i] = f" {sums[line[67:]]}  {line[67:]}"
with open(os.path.join(args.new, record_name), "w", encoding="utf-8") as f:
    f.write("\n".join(lines))
with open(os.path.join(args.new, record_name), "rb") as f:
    sums[record_name] = hashlib.sha256(f.read()).hexdigest()
with open(os.path.join(args.new, "SHA256SUMS"), "w", encoding="utf-8") as f:
    f.write(f"{sums[zip_name]}  {zip_name}\n{sums[record_name]}  {record_name}\n")
