#!/usr/bin/env python3
"""Packs a release: DIST/qm2-<version>.zip with qm2.exe, README.txt and
LICENSE.txt, and DIST/SHA256SUMS beside it.

    release.py --src DIR --exe FILE --dist DIR

The version is the fixed part's FILEVERSION in resources/version.rc. The
README.txt is the players' part of README.md (between the release markers),
the LICENSE.txt is LICENSE, both with Windows line ends. The archive is the
same bytes wherever and whenever it is made from the same files: members in
a fixed order, each stamped with the release's date from CHANGELOG.md, with
no owner, no Unix permissions and no extra fields.
"""
import argparse
import hashlib
import os
import re
import sys
import zipfile

README_START = "<!-- release: README.txt starts here -->"
README_END = "<!-- release: README.txt ends here -->"


class ReleaseError(Exception):
    pass


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def version(src):
    """The fixed part's file version, "0.2.2.74"."""
    text = read_text(os.path.join(src, "resources", "version.rc"))
    found = re.search(r"^FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*$", text,
                      re.MULTILINE)
    if not found:
        raise ReleaseError("resources/version.rc: no FILEVERSION line")
    return ".".join(found.groups())


def release_date(src, number):
    """The date of this version's entry in CHANGELOG.md, as a zip time stamp."""
    text = read_text(os.path.join(src, "CHANGELOG.md"))
    found = re.search(r"^## \[" + re.escape(number) + r"\] - (\d{4})-(\d{2})-(\d{2})\s*$", text,
                      re.MULTILINE)
    if not found:
        raise ReleaseError(f"CHANGELOG.md: no entry '## [{number}] - YYYY-MM-DD' for this version")
    return tuple(int(part) for part in found.groups()) + (0, 0, 0)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")


def player_readme(src):
    """The players' part of README.md, without its pictures, as README.txt."""
    text = read_text(os.path.join(src, "README.md"))
    if text.count(README_START) != 1 or text.count(README_END) != 1:
        raise ReleaseError("README.md: the release markers must each appear once")
    part = text.split(README_START, 1)[1].split(README_END, 1)[0].strip("\n")
    # A picture on a line of its own means nothing in a text file.
    lines = [line for line in part.split("\n") if not re.fullmatch(r"!\[[^\]]*\]\([^)]*\)", line)]
    part = re.sub(r"\n{3,}", "\n\n", "\n".join(lines)) + "\n"
    bad = sorted({c for c in part if ord(c) > 126 or (ord(c) < 32 and c != "\n")})
    if bad:
        # Notepad on older systems reads a file without a byte-order mark in
        # the ANSI code page: keep the players' text to plain ASCII.
        raise ReleaseError(f"README.md: the players' part holds non-ASCII characters {bad}")
    return crlf(part)


def member(name, date):
    info = zipfile.ZipInfo(name, date_time=date)
    # Made on MS-DOS, as far as the archive tells: no Unix owner or permission
    # bits, only the archive attribute that Windows gives any new file.
    info.create_system = 0
    info.external_attr = 0x20
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dist", required=True)
    args = parser.parse_args()

    try:
        number = version(args.src)
        date = release_date(args.src, number)
        with open(args.exe, "rb") as f:
            exe = f.read()
        with open(os.path.join(args.src, "LICENSE"), "rb") as f:
            licence = crlf(f.read().decode("ascii"))
        members = [("qm2.exe", exe), ("README.txt", player_readme(args.src)),
                   ("LICENSE.txt", licence)]
    except (ReleaseError, OSError, UnicodeError) as error:
        print(f"release: {error}", file=sys.stderr)
        return 1

    os.makedirs(args.dist, exist_ok=True)
    name = f"qm2-{number}.zip"
    path = os.path.join(args.dist, name)
    with zipfile.ZipFile(path + ".part", "w") as archive:
        for member_name, data in members:
            archive.writestr(member(member_name, date), data, compresslevel=9)
    os.replace(path + ".part", path)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(args.dist, "SHA256SUMS"), "w", newline="\n") as f:
        f.write(f"{digest}  {name}\n")
    print(f"release: {os.path.abspath(path)}")
    print(f"sha256:  {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
