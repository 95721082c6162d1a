#!/usr/bin/env python3
"""Release pages as a hostile page would serve them, each in a folder of its
own under OUT: a good one, and ones whose files agree with each other (the
sums and the record's Files rewritten to match) but would cost the reader
memory, time or its terminal. The folder kinds (FIFOs, links, folders where
files should be) are the test's to make.

    pages.py OUT COMMIT ARCHITECTURE
"""
import hashlib
import os
import random
import struct
import sys
import zipfile

out, commit, arch = sys.argv[1:]
RELEASE = "9.9.9.9"
ZIP, RECORD = f"qm2-{RELEASE}.zip", f"qm2-{RELEASE}-build.txt"
CHUNK = 1 << 20


def page(name, members=None, tree="clean", packages=None, sums_tail=b"", listed=None,
         method=zipfile.ZIP_DEFLATED, stated=None):
    """members: [(name, bytes, or a count of zero bytes to stream)]; the
    record lists the first listed of them (all by default); with stated,
    the zip's directory says that each member inflates to stated bytes."""
    folder = os.path.join(out, name)
    os.makedirs(folder)
    members = members or [("qm2.exe", b"MZ" + bytes(3000)), ("README.txt", b"read me\r\n"),
                          ("LICENSE.txt", b"MIT License\r\n")]
    files = []
    with zipfile.ZipFile(os.path.join(folder, ZIP), "w", method) as archive:
        for member, data in members:
            digest = hashlib.sha256()
            with archive.open(member, "w", force_zip64=isinstance(data, int)) as f:
                if isinstance(data, int):
                    zeros = bytes(CHUNK)
                    for _ in range(data // CHUNK):
                        f.write(zeros)
                        digest.update(zeros)
                else:
                    f.write(data)
                    digest.update(data)
            files.append(f"{digest.hexdigest()}  {member}")
    files = files if listed is None else files[:listed]
    if stated is not None:
        with open(os.path.join(folder, ZIP), "r+b") as f:
            data = bytearray(f.read())
            at = 0
            while (at := data.find(b"PK\x01\x02", at)) >= 0:
                # A directory entry's size once inflated.
                struct.pack_into("<I", data, at + 24, stated)
                at += 4
            f.seek(0)
            f.write(data)
    with open(os.path.join(folder, ZIP), "rb") as f:
        files.append(f"{hashlib.sha256(f.read()).hexdigest()}  {ZIP}")
    packages = packages if packages is not None else ["cmake 3.25.1-1", "make 4.3-4.1"]
    record = "\n".join([
        f"qm2 {RELEASE}: how this release was built", "",
        f"Version: {RELEASE}", "Date: 2026-01-02", f"Commit: {commit}", f"Tree: {tree}",
        f"Debian: 12.11 (bookworm), {arch}",
        "Environment: HOME=/nonexistent LC_ALL=C.UTF-8 PATH=/usr/bin:/bin TZ=UTC0; umask 022",
        "Command: bash release-tools/build.sh /root/out/dist", "Packages:",
        *[f" {line}" for line in packages], "Files:", *[f" {line}" for line in files]]) + "\n"
    with open(os.path.join(folder, RECORD), "w") as f:
        f.write(record)
    with open(os.path.join(folder, "SHA256SUMS"), "wb") as f:
        f.write(f"{files[-1]}\n{hashlib.sha256(record.encode()).hexdigest()}  {RECORD}\n"
                .encode() + sums_tail)


page("good")
# One member inflating to 300 MiB of zeros: about 300 KB on disk.
page("bomb", members=[("qm2.exe", 300 << 20)])
# The record lists three of them, as a record that passes its own bound.
page("members", members=[(f"m{n}.txt", b"x") for n in range(65)], listed=3)
# bzip2, which zipfile inflates a read's worth at a time, whatever that
# inflates to: 300 MiB of zeros in a few hundred bytes, said to be 4.
page("bzip2", members=[("qm2.exe", 300 << 20)], method=zipfile.ZIP_BZIP2, stated=4)
page("directory", members=[(f"{n:02}" + "m" * 5000, b"x") for n in range(60)], listed=3)
page("escape", tree="clean\x1b]0;owned\x07\x1b[2J")
page("c1", packages=["cmake 3.25.1-1\x9b2J"])
page("lines", packages=[f"p{n} 1" for n in range(300_000)])
page("many", packages=[f"p{n} 1" for n in range(2001)])
page("sums", sums_tail=b"#" * (2 << 20))
# 17 MiB that deflate cannot shrink.
page("big-zip", members=[("qm2.exe", random.Random(1).randbytes(17 << 20))])
# A rebuild's zip with a fourth member: its name longer than the 255 bytes
# of a file name, padded to pass for a verdict on a row of its own; and one
# with a short one.
OWN = [("qm2.exe", b"MZ" + bytes(3000)), ("README.txt", b"read me\r\n"),
       ("LICENSE.txt", b"MIT License\r\n")]
page("long-name", members=OWN + [("x" + " " * 300 + "rebuild: the same bytes: qm2-9.9.9.9.zip",
                                  b"x")])
page("extra-member", members=OWN + [("notes.txt", b"x")])
