#!/usr/bin/env python3
"""The published release's files, as bytes: their names, SHA256SUMS, the
build record, and a release folder whose files agree with each other. Also
the few helpers every release tool shares: the refusal, running a command,
saying a line.
"""
import datetime
import hashlib
import os
import re
import subprocess
import zipfile

SUMS = "SHA256SUMS"
# The signers' and releases' names: what a file name may carry.
SIGNER = r"[a-z0-9][a-z0-9-]*"
SIGNATURE = re.compile(r"SHA256SUMS\.(" + SIGNER + r")\.sig")
RELEASE = r"\d+\.\d+\.\d+\.\d+(?:-[1-9]\d*)?"
# The build record's fields, in the order they are written and read. Tree,
# Packages and Files go on in lines that start with a blank. Environment is
# absent from records made before the release built in an environment of
# its own.
TITLE = re.compile(r"qm2 (" + RELEASE + r"): how this release was built")
FIELDS = ("Version", "Date", "Commit", "Tree", "Debian", "Environment", "Command", "Packages",
          "Files")
OPTIONAL = {"Environment"}
LISTS = {"Tree", "Packages", "Files"}
NO_COMMIT = "none (not built from a git checkout)"
CODENAMES = {"10": "buster", "11": "bullseye", "12": "bookworm", "13": "trixie",
             "14": "forky"}
# The Debian releases a clean root is made of (rebuild.py).
ROOTS = ("12", "13")
# The record's Command: the script that made the release, by its path in the
# commit, and what followed it.
COMMAND = re.compile(r"bash ((?:[A-Za-z0-9_-]+/)*[A-Za-z0-9_-]+\.sh)(?: .*)?")
# Exit status of a rebuild stopped because the archive lacks recorded versions.
LACKS_VERSIONS = 4


class Refused(Exception):
    """A published folder, key, log or tree that the tools do not take."""


def zip_name(release):
    return f"qm2-{release}.zip"


def record_name(release):
    return f"qm2-{release}-build.txt"


def signature_name(signer):
    return f"{SUMS}.{signer}.sig"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(*command, stdin=None, env=None):
    """(status, output with errors) of a command; status None when it cannot run."""
    try:
        done = subprocess.run(command, input=stdin, capture_output=True, check=False,
                              env=None if env is None else {**os.environ, **env})
    except OSError as error:
        return None, str(error)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")



def no_cr(data, what):
    """Refuses bytes with a carriage return: the published files end their
    lines with LF alone, and a CR means the file was changed on its way."""
    if b"\r" in data:
        kind = "CRLF" if b"\r\n" in data else "CR"
        raise Refused(f"{what} has {kind} line ends, not the LF it was published with: it was "
                      "changed on its way (an editor, a download, or git's core.autocrlf or "
                      "eol settings); take the file as published")


# SHA256SUMS: "HASH  NAME" lines (two blanks: sha256sum's text form), the zip
# then the record. The binary form ("HASH *NAME") means the same on Linux;
# the release never writes it, and the reader refuses it, so that there is
# one form to check.

def sums_text(entries):
    return "".join(f"{digest}  {name}\n" for name, digest in entries)


def read_sums(data):
    """[(name, digest)] of SHA256SUMS's bytes, in order."""
    no_cr(data, SUMS)
    try:
        text = data.decode("ascii")
    except UnicodeError:
        raise Refused(f"{SUMS} is not ASCII text")
    if not text.endswith("\n"):
        raise Refused(f"{SUMS} does not end with a line end")
    entries, names = [], set()
    for number, line in enumerate(text[:-1].split("\n"), 1):
        found = re.fullmatch(r"([0-9a-f]{64}) ([ *])(\S.*)", line)
        if not found:
            raise Refused(f"{SUMS} line {number} is not 'SHA256  NAME': {line!r}")
        digest, mode, name = found.groups()
        if mode == "*":
            raise Refused(f"{SUMS} line {number} is in binary form ('HASH *NAME'); the release"
                          " writes 'HASH  NAME' only")
        if name in names:
            raise Refused(f"{SUMS} lists {name} twice")
        names.add(name)
        entries.append((name, digest))
    return entries


def release_of_sums(entries):
    """The release that SHA256SUMS names: its zip, then its record, nothing else."""
    names = [name for name, _ in entries]
    found = re.fullmatch(r"qm2-(" + RELEASE + r")\.zip", names[0]) if names else None
    if not found or names != [zip_name(found.group(1)), record_name(found.group(1))]:
        raise Refused(f"{SUMS} must list the zip and then its build record, of one release, "
                      f"and nothing else: it lists {names}")
    return found.group(1)


# The build record.

def record_text(release, fields):
    """The record: fields as {name: text} or, for Tree, Packages and Files,
    {name: (text after the colon, [lines])}."""
    lines = [f"qm2 {release}: how this release was built", ""]
    for name in FIELDS:
        if name not in fields:
            continue
        value = fields[name]
        if name in LISTS:
            head, items = value
            lines.append(f"{name}:{' ' + head if head else ''}")
            lines += [f" {item}" for item in items]
        else:
            lines.append(f"{name}: {value}")
    return "\n".join(lines) + "\n"


def read_record(data):
    """{field: text}, with Tree, Packages and Files as (text, [lines]), of
    the record's bytes: its fields in their order, each once."""
    no_cr(data, "the build record")
    try:
        text = data.decode("utf-8")
    except UnicodeError:
        raise Refused("the build record is not UTF-8 text")
    if not text.endswith("\n"):
        raise Refused("the build record does not end with a line end")
    lines = text[:-1].split("\n")
    title = TITLE.fullmatch(lines[0])
    if not title:
        raise Refused(f"the build record's first line is not its title "
                      f"('qm2 VERSION: how this release was built'): {lines[0]!r}")
    if len(lines) < 2 or lines[1] != "":
        raise Refused("the build record's title is not followed by a blank line")
    fields, current = {}, None
    for number, line in enumerate(lines[2:], 3):
        if line.startswith(" "):
            if current not in LISTS:
                raise Refused(f"build record line {number}: a continued line after {current}")
            fields[current][1].append(line[1:])
            continue
        found = re.fullmatch(r"([A-Z][A-Za-z]*):(?: (.*))?", line)
        if not found:
            raise Refused(f"build record line {number} is no field: {line!r}")
        name, value = found.group(1), found.group(2) or ""
        if name not in FIELDS:
            raise Refused(f"build record line {number}: unknown field {name}")
        if name in fields:
            raise Refused(f"build record line {number}: field {name} given twice")
        if current and FIELDS.index(name) < FIELDS.index(current):
            raise Refused(f"build record line {number}: field {name} after {current}; the "
                          f"fields stand in the order {', '.join(FIELDS)}")
        fields[name] = (value, []) if name in LISTS else value
        current = name
    missing = [name for name in FIELDS if name not in fields and name not in OPTIONAL]
    if missing:
        raise Refused(f"the build record lacks {', '.join(missing)}")
    if fields["Version"] != title.group(1):
        raise Refused("the build record's title and Version name different releases")
    try:
        datetime.date.fromisoformat(fields["Date"])
        if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", fields["Date"]):
            raise ValueError
    except ValueError:
        raise Refused(f"the build record's Date {fields['Date']!r} is not a date (YYYY-MM-DD)")
    debian = re.fullmatch(r"(\d+)\.\d+ \(([a-z]+)\), ([a-z0-9]+)", fields["Debian"])
    if fields["Debian"] != "not Debian":
        if not debian:
            raise Refused(f"the build record's Debian {fields['Debian']!r} is not "
                          "'NUMBER (CODENAME), ARCHITECTURE'")
        if CODENAMES.get(debian.group(1)) != debian.group(2):
            raise Refused(f"the build record's Debian {fields['Debian']!r}: Debian "
                          f"{debian.group(1)} is not {debian.group(2)}")
    return fields


def record_packages(fields):
    """{package: version} of a record."""
    packages = {}
    for line in fields["Packages"][1]:
        found = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*(?::[a-z0-9]+)?) (\S+)", line)
        if not found or found.group(1) in packages:
            raise Refused(f"the build record's package line {line!r} is not 'NAME VERSION', "
                          "or repeats a package")
        packages[found.group(1)] = found.group(2)
    return packages


def record_files(fields):
    """[(name, digest)] of a record's Files."""
    return read_sums("".join(line + "\n" for line in fields["Files"][1]).encode())


class Entry:
    """SHA256SUMS and the record that it lists, agreeing: a release's entry
    in the log, or the part of a release folder that the log holds."""

    def __init__(self, sums, record):
        self.sums = sums
        self.record = record
        entries = read_sums(sums)
        self.release = release_of_sums(entries)
        self.zip_name, self.record_name = zip_name(self.release), record_name(self.release)
        self.zip_digest = dict(entries)[self.zip_name]
        if sha256(record) != dict(entries)[self.record_name]:
            raise Refused(f"{self.record_name} does not match its line in {SUMS}")
        self.fields = read_record(record)
        if self.fields["Version"] != self.release:
            raise Refused(f"the build record is of {self.fields['Version']}, {SUMS} of "
                          f"{self.release}")
        self.packages = record_packages(self.fields)
        self.files = record_files(self.fields)
        if not self.files or self.files[-1] != (self.zip_name, self.zip_digest):
            raise Refused(f"the build record's Files do not end with the zip's line in {SUMS}")


class Release(Entry):
    """A release folder whose files match SHA256SUMS and whose record
    matches the zip: the release, the zip's bytes and members, the record."""

    def __init__(self, folder):
        self.folder = folder

        def read(name):
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    return f.read()
            except OSError as error:
                raise Refused(f"{name}: {error.strerror} in {folder}")
        sums = read(SUMS)
        entries = read_sums(sums)
        release = release_of_sums(entries)
        self.zip = read(zip_name(release))
        if sha256(self.zip) != dict(entries)[zip_name(release)]:
            raise Refused(f"{zip_name(release)} does not match its line in {SUMS}")
        super().__init__(sums, read(record_name(release)))
        self.digest = self.zip_digest
        try:
            with zipfile.ZipFile(os.path.join(folder, self.zip_name)) as archive:
                self.members = [(info, archive.read(info)) for info in archive.infolist()]
        except (zipfile.BadZipFile, OSError) as error:
            raise Refused(f"{self.zip_name}: {error}")
        actual = [(info.filename, sha256(data)) for info, data in self.members]
        actual.append((self.zip_name, self.digest))
        if self.files != actual:
            differ = [f"{n} {d}" for n, d in self.files if (n, d) not in actual]
            raise Refused("the build record's Files do not match the zip: " + (
                f"it lists {', '.join(differ)}" if differ else
                f"it lists {[n for n, _ in self.files]}, the zip holds "
                f"{[n for n, _ in actual]}"))

    def signatures(self):
        """{signer: the signature's bytes} of the folder's signature files."""
        found = {}
        for name in sorted(os.listdir(self.folder)):
            match = SIGNATURE.fullmatch(name)
            if match:
                with open(os.path.join(self.folder, name), "rb") as f:
                    found[match.group(1)] = f.read()
        return found


# Keys. keys/allowed_signers is OpenSSH's allowed_signers file: PRINCIPALS
# [OPTIONS] TYPE KEY [COMMENT] a line. The release uses plain key lines, one
# principal a line, for the namespace "file"; a retired key keeps its line
# and gains valid-before. What else the form allows (certificate authority
# lines, patterns) is named and not used.


def say(text, verb="rebuild"):
    print(f"{verb}: {text}", flush=True)
