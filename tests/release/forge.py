#!/usr/bin/env python3
"""A forged release page, as an attacker who controls the page makes it:
FROM's release with another qm2.exe (its last byte changed), the record's
member and zip sums and SHA256SUMS rewritten to match, so that the files
agree with one another. With --date, the record's Date is set to it too.

    forge.py FROM TO [--date YYYY-MM-DD]
"""
import argparse
import hashlib
import os
import re
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("old")
parser.add_argument("new")
parser.add_argument("--date")
args = parser.parse_args()
zip_name = next(n for n in os.listdir(args.old) if re.fullmatch(r"qm2-.*\.zip", n))
record_name = zip_name[:-4] + "-build.txt"
os.makedirs(args.new)
sums = {}
with zipfile.ZipFile(os.path.join(args.old, zip_name)) as source, \
        zipfile.ZipFile(os.path.join(args.new, zip_name), "w") as target:
    for info in source.infolist():
        data = source.read(info)
        data = data[:-1] + b"!" if info.filename == "qm2.exe" else data
        target.writestr(info, data)
        sums[info.filename] = hashlib.sha256(data).hexdigest()
with open(os.path.join(args.new, zip_name), "rb") as f:
    sums[zip_name] = hashlib.sha256(f.read()).hexdigest()
with open(os.path.join(args.old, record_name)) as f:
    lines = f.read().split("\n")
for i, line in enumerate(lines):
    if args.date and line.startswith("Date: "):
        lines[i] = f"Date: {args.date}"
    elif line.startswith(" ") and line[67:] in sums:
        lines[i] = f" {sums[line[67:]]}  {line[67:]}"
with open(os.path.join(args.new, record_name), "w") as f:
    f.write("\n".join(lines))
with open(os.path.join(args.new, record_name), "rb") as f:
    sums[record_name] = hashlib.sha256(f.read()).hexdigest()
with open(os.path.join(args.new, "SHA256SUMS"), "w") as f:
    f.write(f"{sums[zip_name]}  {zip_name}\n{sums[record_name]}  {record_name}\n")
