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
import stat
import subprocess
import zipfile
import zlib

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
# The record's Tree, as pack.py writes it: the commit alone, no checkout,
# or a working tree with git status's changes listed under it, one a line.
TREE_ALONE = ("clean", "not a git checkout")
TREE_CHANGES = re.compile(r"the working tree, not the commit: ([0-9]+) change\(s\) that git "
                          r"status shows")
CODENAMES = {"10": "buster", "11": "bullseye", "12": "bookworm", "13": "trixie",
             "14": "forky"}
# The record's Debian: "NUMBER.POINT (CODENAME), ARCHITECTURE" where the
# release was made on Debian, else "not Debian" (pack.py writes it).
NOT_DEBIAN = "not Debian"
DEBIAN = re.compile(r"([0-9]+)\.[0-9]+ \(([a-z]+)\), ([a-z0-9]+)")
# A recorded package's name (arch-qualified where dpkg names it so, as
# zlib1g:amd64) and version, as apt and the root's hooks take them: no
# comma, blank or quote.
PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+(?::[a-z0-9-]+)?")
VERSION = re.compile(r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*")
# The record's Date, as the release tools write it.
DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")
# The Debian releases a clean root is made of (rebuild.py).
ROOTS = ("12", "13")
# The record's Command: the script that made the release, by its path in the
# commit, and what followed it.
COMMAND = re.compile(r"bash ((?:[A-Za-z0-9_-]+/)*[A-Za-z0-9_-]+\.sh)(?: .*)?")
# Exit status of a rebuild stopped because the archive lacks recorded versions.
LACKS_VERSIONS = 4
# What a page's files may hold, far above what a real release holds (a zip
# of a dozen KB with three members, a record of about 40 package lines, two
# lines of sums, a signature of a few hundred bytes): a page beyond them is
# refused before it costs memory or time.
ZIP_BYTES = 16 << 20
MEMBERS = 64
# A zip's directory: an entry is 46 bytes and its name.
DIRECTORY_BYTES = 256 << 10
INFLATED = 256 << 20
TEXT_BYTES = 1 << 20
PACKAGE_LINES = 2000
SIGNATURE_BYTES = 8 << 10
CHUNK = 1 << 20
# C0 but LF (CR has a message of its own), DEL and C1: what a terminal may
# take for a command.
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")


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


def shown(text, limit=80):
    """text as it may go to a terminal: quoted, its control characters
    escaped, cut after limit characters."""
    text = str(text)
    return repr(text[:limit]) + ("..." if len(text) > limit else "")


# What no name or line shown alone may hold: a control character, a line
# end among them, which would start a line of the name's own choosing.
LINE_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def escaped(text):
    """A line to print whose every control character, a line end among them,
    is written out (\\x1b), so that what came from a repository or a page
    can neither act on the terminal nor start a line of its own."""
    return LINE_CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", str(text))


def shown_path(path):
    """A path as the caller gave it, escaped only if it holds a control
    character or a line end."""
    return shown(path, 4096) if LINE_CONTROL.search(str(path)) else str(path)


def no_control(text, what):
    """Refuses text that holds a control character, naming the first."""
    found = CONTROL.search(text)
    if found:
        raise Refused(f"{what} holds a control character ({shown(found.group())}), which no "
                      "published file holds")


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
        no_control(line, f"{SUMS} line {number}")
        found = re.fullmatch(r"([0-9a-f]{64}) ([ *])(\S.*)", line)
        if not found:
            raise Refused(f"{SUMS} line {number} is not 'SHA256  NAME': {shown(line)}")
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
        listed = ", ".join(shown(name) for name in names[:4]) + (", ..." if names[4:] else "")
        raise Refused(f"{SUMS} must list the zip and then its build record, of one release, "
                      f"and nothing else: it lists {len(names)} file(s): {listed}")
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
    for number, line in enumerate(lines, 1):
        no_control(line, f"the build record's line {number}")
    title = TITLE.fullmatch(lines[0])
    if not title:
        raise Refused(f"the build record's first line is not its title "
                      f"('qm2 VERSION: how this release was built'): {shown(lines[0])}")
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
            raise Refused(f"build record line {number} is no field: {shown(line)}")
        name, value = found.group(1), found.group(2) or ""
        if name not in FIELDS:
            raise Refused(f"build record line {number}: unknown field {name}")
        if name in fields:
            raise Refused(f"build record line {number}: field {name} given twice")
        if current and FIELDS.index(name) < FIELDS.index(current):
            raise Refused(f"build record line {number}: field {name} after {current}; the "
                          f"fields stand in the order {', '.join(FIELDS)}")
        if name in ("Packages", "Files") and value:
            raise Refused(f"build record line {number}: {name} holds text on its own line "
                          f"({shown(value)}): its lines follow it, one a line")
        fields[name] = (value, []) if name in LISTS else value
        current = name
    for name, most in (("Packages", PACKAGE_LINES), ("Files", MEMBERS + 1)):
        if len(fields.get(name, ("", []))[1]) > most:
            raise Refused(f"the build record's {name} has {len(fields[name][1])} lines, more "
                          f"than the {most} a release may have")
    missing = [name for name in FIELDS if name not in fields and name not in OPTIONAL]
    if missing:
        raise Refused(f"the build record lacks {', '.join(missing)}")
    if fields["Version"] != title.group(1):
        raise Refused("the build record's title and Version name different releases")
    # The form alone, and then a day of the calendar: fromisoformat also
    # takes forms that the release tools never write (2026-W01-5, 20260102).
    try:
        if not DATE.fullmatch(fields["Date"]):
            raise ValueError
        datetime.date.fromisoformat(fields["Date"])
    except ValueError:
        raise Refused(f"the build record's Date {fields['Date']!r} is not a date (YYYY-MM-DD)")
    record_debian(fields)
    tree, changes = fields["Tree"]
    counted = TREE_CHANGES.fullmatch(tree)
    if not (tree in TREE_ALONE and not changes
            or counted and int(counted.group(1)) == len(changes)):
        raise Refused(f"the build record's Tree {shown(tree)} with {len(changes)} line(s) "
                      "under it is none of the forms the release tools write")
    return fields


def record_debian(fields):
    """(number, codename, architecture) of a record's Debian field, or None
    where it says "not Debian": the one reading of the field that every
    tool takes (the point release decides nothing). Refuses any other form,
    and a codename that is not its number's."""
    value = fields["Debian"]
    if value == NOT_DEBIAN:
        return None
    found = DEBIAN.fullmatch(value)
    if not found:
        raise Refused(f"the build record's Debian {value!r} is not "
                      "'NUMBER (CODENAME), ARCHITECTURE'")
    number, codename, architecture = found.groups()
    if CODENAMES.get(number) != codename:
        raise Refused(f"the build record's Debian {value!r}: Debian {number} is not {codename}")
    return number, codename, architecture


def is_package(name, version):
    """Whether NAME VERSION is a Debian package's name and version, as apt
    and the root's hooks take them."""
    return bool(PACKAGE.fullmatch(name) and VERSION.fullmatch(version))


def record_packages(fields):
    """{package: version} of a record: each line a package and its version,
    each package once (NAME and NAME:ARCH, with the record's architecture,
    are one package to apt)."""
    debian = record_debian(fields)
    native = f":{debian[2]}" if debian else None
    packages, seen = {}, set()
    for line in fields["Packages"][1]:
        words = line.split(" ")
        package = words[0].removesuffix(native) if native else words[0]
        if len(words) != 2 or not is_package(*words) or package in seen:
            raise Refused(f"the build record's package line {shown(line)} is not 'NAME VERSION', "
                          "or repeats a package")
        seen.add(package)
        packages[words[0]] = words[1]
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


# A page's files are a stranger's: whatever a download folder, or what a
# build left, holds. They are read relative to the folder's own descriptor,
# by a plain name, only when they are regular files: never through a link,
# never a FIFO that would block, a device or a folder; each below a bound.

KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
         (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
         (stat.S_ISSOCK, "a socket"))


def not_regular(mode):
    """What a file of mode is when it is not a regular file, or None."""
    return next((kind for test, kind in KINDS if test(mode)), None if stat.S_ISREG(mode)
                else "not a regular file")


class Folder:
    """A folder of a page's files, held open: its files are opened by plain
    names relative to it, so no name reaches anything outside it."""

    def __init__(self, path, follow=True):
        self.path = path
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
        try:
            self.fd = os.open(path, flags)
        except OSError as error:
            cause = ("a symbolic link, not a folder" if not follow and os.path.islink(path)
                     else error.strerror)
            raise Refused(f"{shown_path(path)}: {cause}")

    def __del__(self):
        if getattr(self, "fd", None) is not None:
            os.close(self.fd)
            self.fd = None

    def names(self):
        return sorted(os.listdir(self.fd))

    def exists(self, name):
        """Whether the folder holds name, of whatever kind."""
        try:
            os.stat(self.checked(name), dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return False
        return True

    def checked(self, name):
        if not name or "/" in name or name in (".", "..") or CONTROL.search(name):
            raise Refused(f"{shown(name)}: not the plain name of a file in the folder")
        return name

    def open(self, name, limit):
        """The regular file name, open for reading as a binary file, and at
        most limit bytes long."""
        try:
            kind = not_regular(os.stat(self.checked(name), dir_fd=self.fd,
                                       follow_symlinks=False).st_mode)
            if kind:
                raise Refused(f"{name}: {kind}, not a regular file")
            # No link followed, no wait for a writer should it have become
            # a FIFO since; what was opened is checked again.
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=self.fd)
        except OSError as error:
            raise Refused(f"{name}: {error.strerror} in {shown_path(self.path)}")
        try:
            status = os.fstat(fd)
            kind = not_regular(status.st_mode)
            if kind:
                raise Refused(f"{name}: {kind}, not a regular file")
            if status.st_size > limit:
                raise Refused(f"{name}: {status.st_size} bytes, more than the {limit} it may "
                              "have")
            os.set_blocking(fd, True)
            return os.fdopen(fd, "rb")
        except BaseException:
            os.close(fd)
            raise

    def read(self, name, limit=TEXT_BYTES):
        """The bytes of the regular file name, at most limit of them."""
        with self.open(name, limit) as f:
            data = f.read(limit + 1)
        if len(data) > limit:
            raise Refused(f"{name}: more than the {limit} bytes it may have")
        return data

    def write(self, name, data):
        """Writes name anew, through a file of its own that no link or
        earlier file stands in for, then put in place."""
        part = self.checked(name) + ".part"
        try:
            try:
                os.unlink(part, dir_fd=self.fd)
            except FileNotFoundError:
                pass
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                         | os.O_CLOEXEC, 0o644, dir_fd=self.fd)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(part, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except OSError as error:
            raise Refused(f"{name}: {error.strerror} in {shown_path(self.path)}")


def file_digest(f, name, limit):
    """SHA-256 of an open file, read in chunks, at most limit bytes."""
    digest, size = hashlib.sha256(), 0
    while chunk := f.read(CHUNK):
        size += len(chunk)
        if size > limit:
            raise Refused(f"{name}: more than the {limit} bytes it may have")
        digest.update(chunk)
    return digest.hexdigest()


class Member:
    """A zip member as stored: its header and the SHA-256 of its contents."""

    def __init__(self, info, digest):
        self.info, self.digest = info, digest
        self.name = info.filename

    def stored(self):
        return (self.info.date_time, self.info.external_attr, self.info.compress_type)


def zip_members(f, name):
    """[Member] of the zip open in f, each hashed as it inflates: at most
    MEMBERS of them, inflating to INFLATED bytes in all; no member is ever
    held whole."""
    try:
        # The directory's own word for its size, before zipfile reads every
        # entry it holds into memory (zipfile's own reader of the
        # directory's end record, zip64's too); its members are counted
        # below, as zipfile reads them.
        end = zipfile._EndRecData(f)
        if end is None:
            raise zipfile.BadZipFile("no end of its directory")
        if end[zipfile._ECD_SIZE] > DIRECTORY_BYTES:
            raise Refused(f"{name}: a directory of {end[zipfile._ECD_SIZE]} bytes, more than the "
                          f"{DIRECTORY_BYTES} a release's directory may have")
        f.seek(0)
        with zipfile.ZipFile(f) as archive:
            infos = archive.infolist()
            if len(infos) > MEMBERS:
                raise Refused(f"{name}: {len(infos)} members, more than the {MEMBERS} a release "
                              "may have")
            members, total = [], 0
            for info in infos:
                no_control(info.filename, f"{name}: a member's name {shown(info.filename)}")
                # zipfile inflates bzip2 and LZMA a read's worth at a time,
                # whatever that inflates to: only what a release is packed
                # with is opened.
                if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                    raise Refused(f"{name}: {shown(info.filename)} is packed with method "
                                  f"{info.compress_type}, not stored or deflated as a "
                                  "release's members are")
                if total + info.file_size > INFLATED:
                    raise Refused(f"{name}: its members inflate to more than {INFLATED >> 20} "
                                  "MiB")
                digest = hashlib.sha256()
                # zipfile ends a member at its stated size; what it gives is
                # counted all the same, so that the bound never rests on a
                # header.
                with archive.open(info) as member:
                    while chunk := member.read(CHUNK):
                        total += len(chunk)
                        if total > INFLATED:
                            raise Refused(f"{name}: its members inflate to more than "
                                          f"{INFLATED >> 20} MiB")
                        digest.update(chunk)
                members.append(Member(info, digest.hexdigest()))
            return members
    except (zipfile.BadZipFile, zlib.error, EOFError, RuntimeError, NotImplementedError,
            ValueError, OSError) as error:
        raise Refused(f"{name}: not a zip that can be read: {shown(error, 200)}")


class Release(Entry):
    """A release folder whose files match SHA256SUMS and whose record
    matches the zip: the release, the zip's digest and members, the
    record. folder is a path or a Folder."""

    def __init__(self, folder):
        self.dir = folder if isinstance(folder, Folder) else Folder(folder)
        self.folder = self.dir.path
        sums = self.dir.read(SUMS)
        entries = read_sums(sums)
        release = release_of_sums(entries)
        # One open file: what is hashed is what is unpacked.
        with self.dir.open(zip_name(release), ZIP_BYTES) as f:
            self.digest = file_digest(f, zip_name(release), ZIP_BYTES)
            if self.digest != dict(entries)[zip_name(release)]:
                raise Refused(f"{zip_name(release)} does not match its line in {SUMS}")
            super().__init__(sums, self.dir.read(record_name(release)))
            f.seek(0)
            self.members = zip_members(f, self.zip_name)
        actual = [(member.name, member.digest) for member in self.members]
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
        for name in self.dir.names():
            match = SIGNATURE.fullmatch(name)
            if match:
                found[match.group(1)] = self.dir.read(name, SIGNATURE_BYTES)
        return found


# Keys. keys/allowed_signers is OpenSSH's allowed_signers file: PRINCIPALS
# [OPTIONS] TYPE KEY [COMMENT] a line. The release uses plain key lines, one
# principal a line, for the namespace "file"; a retired key keeps its line
# and gains valid-before. What else the form allows (certificate authority
# lines, patterns) is named and not used.


def say(text, verb="rebuild"):
    print(f"{verb}: {text}", flush=True)
