#!/usr/bin/env python3
"""The published release's files, read and written in one place: the names
of the files, the signers' principals and namespace, SHA256SUMS and the build
record read as bytes, the repository's keys, the release log in releases/,
the signatures, and the players' check of a download against the log.

    release_files.py verify DIR [--threshold N]
        checks a downloaded release against its entry in the log and counts
        the log's good signatures by distinct keys (release-tools/verify.sh)
    release_files.py may-sign KEY
        refuses a key that cannot sign now, before anything is built
    release_files.py sign KEY DIST
        signs DIST/SHA256SUMS after every check a rebuild makes
        (release-tools/sign.sh)
    release_files.py log DIST
        adds DIST's release and its signatures to releases/<version>/
    release_files.py check-log
        checks every entry of releases/ at HEAD
    release_files.py fingerprints
        the principals and fingerprints of the keys in keys/allowed_signers

Exit status: 0 done; 1 refused or not verified; 2 wrong use.
"""
import argparse
import datetime
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

# The team's principal, and the one namespace every signature is made for.
PRINCIPAL = "quillmarsh-mod-team"
NAMESPACE = "file"
SUMS = "SHA256SUMS"
# The signers' and releases' names: what a file name may carry.
SIGNER = r"[a-z0-9][a-z0-9-]*"
SIGNATURE = re.compile(r"SHA256SUMS\.(" + SIGNER + r")\.sig")
RELEASE = r"\d+\.\d+\.\d+\.\d+(?:-[1-9]\d*)?"
# The keys, and the log of every published release, in the repository: a
# key change and a release are each a commit.
KEYS = "keys/allowed_signers"
LOG = "releases"
SOURCES = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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
# git, whatever the caller's or the system's configuration says: no
# replaced objects, no global or system settings.
GIT_ENV = {"GIT_NO_REPLACE_OBJECTS": "1", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_CONFIG_GLOBAL": os.devnull, "GIT_ATTR_NOSYSTEM": "1"}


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


def git(*args, src=None):
    """(status, output) of git in src (the sources by default)."""
    return run("git", "-C", src or SOURCES, *args, env=GIT_ENV)


def git_blob(rev_path, src=None):
    """The bytes git holds for REV:PATH, as committed (no filter, no line-end
    conversion), or None."""
    try:
        done = subprocess.run(["git", "-C", src or SOURCES, "cat-file", "blob", rev_path],
                              capture_output=True, check=False, env={**os.environ, **GIT_ENV})
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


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

class Key:
    def __init__(self, number, line):
        self.number, self.line = number, line
        words = re.findall(r'(?:[^\s"]|"[^"]*")+', line)
        self.principals = [p.strip('"') for p in words[0].split(",")] if words else []
        self.options = {}
        rest = words[1:]
        if rest and not re.fullmatch(r"(?:ssh|ecdsa|sk)-\S+", rest[0]):
            for option in re.findall(r'(?:[^,"]|"[^"]*")+', rest[0]):
                name, _, value = option.partition("=")
                self.options[name.lower()] = value.strip('"')
            rest = rest[1:]
        if len(rest) < 2 or not re.fullmatch(r"(?:ssh|ecdsa|sk)-\S+", rest[0]):
            raise Refused(f"{KEYS} line {number} holds no key: {line}")
        self.type, self.body = rest[0], rest[1]
        self.retired = "valid-before" in self.options

    def public(self):
        return f"{self.type} {self.body}"

    def namespaces(self):
        value = self.options.get("namespaces")
        return None if value is None else value.split(",")

    def problem(self, principal=None):
        """Why this line does not let its key sign releases, or None."""
        if "cert-authority" in self.options:
            return (f"{KEYS} line {self.number} is a certificate authority line "
                    "(cert-authority): the release takes plain key lines only")
        if principal and principal not in self.principals:
            return (f"{KEYS} line {self.number} lists the key for "
                    f"{', '.join(self.principals)}, not {principal}")
        if any(re.search(r"[*?!]", p) for p in self.principals) or len(self.principals) != 1 \
                or not re.fullmatch(SIGNER, self.principals[0]):
            return (f"{KEYS} line {self.number}: the principal {','.join(self.principals)!r} is "
                    f"not one plain name ({SIGNER})")
        if self.namespaces() is not None and NAMESPACE not in self.namespaces():
            return (f"{KEYS} line {self.number} allows the key the namespaces "
                    f"{self.options['namespaces']!r}, not {NAMESPACE}")
        return None


def read_keys(text, where=KEYS):
    """[Key] of an allowed_signers text (comments and blanks left out)."""
    keys = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            keys.append(Key(number, line))
    return keys


def current_keys():
    """The keys of the repository's keys/allowed_signers as committed at HEAD."""
    data = git_blob(f"HEAD:{KEYS}")
    if data is None:
        raise Refused(f"no {KEYS} at this repository's HEAD ({SOURCES})")
    no_cr(data, KEYS)
    return read_keys(data.decode("utf-8"))


def fingerprint(public_key):
    """'SHA256:...' of a public key ('TYPE BASE64')."""
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write(public_key + "\n")
        f.flush()
        status, output = run("ssh-keygen", "-l", "-f", f.name)
    found = re.search(r"(SHA256:\S+)", output or "")
    if status != 0 or not found:
        raise Refused(f"not a public key: {public_key[:40]}...")
    return found.group(1)


def check_signature(keys, signer, sums, signature):
    """The fingerprint of the key among keys (plain lines for signer, their
    dates left out: when a signature counts is the log's to say) that made
    signature over sums, or Refused with ssh-keygen's words."""
    lines = [f'{signer} namespaces="{NAMESPACE}" {key.public()}' for key in keys
             if key.problem(signer) is None]
    if not lines:
        raise Refused(f"{KEYS} has no usable key for {signer}")
    with tempfile.TemporaryDirectory() as work:
        allowed, sig = os.path.join(work, "allowed_signers"), os.path.join(work, "sig")
        with open(allowed, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        with open(sig, "wb") as f:
            f.write(signature)
        status, output = run("ssh-keygen", "-Y", "verify", "-f", allowed, "-I", signer,
                             "-n", NAMESPACE, "-s", sig, stdin=sums)
    found = re.search(r'^Good "' + NAMESPACE + r'" signature for ' + re.escape(signer) +
                      r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
    if status != 0 or not found:
        raise Refused(f"does not verify with {signer}'s keys in {KEYS}: {output.strip()}")
    return found.group(1)


def public_key(key):
    """The public key ('TYPE BASE64') of a private key file, or of a .pub
    file (whose private part ssh-agent holds)."""
    if key.endswith(".pub"):
        with open(key, encoding="utf-8") as f:
            text = f.read()
    else:
        status, text = run("ssh-keygen", "-y", "-P", "", "-f", key)
        if status != 0:
            if re.search(r"incorrect passphrase|passphrase", text):
                raise Refused(
                    f"{key} has a passphrase, which the release does not ask for: load the key "
                    f"into ssh-agent (ssh-add {key}) and give its public part ({key}.pub)")
            raise Refused(f"cannot read the public part of {key}: {text.strip()}")
    parts = text.split()
    if len(parts) < 2:
        raise Refused(f"{key}: no public key in it")
    return f"{parts[0]} {parts[1]}"


def signer_of(key):
    """(principal, fingerprint) under which the key may sign releases now, or
    Refused naming why not: not listed, listed for another use, retired."""
    if not os.path.isfile(key):
        raise Refused(f"no key file {key}")
    if (os.path.realpath(key) + os.sep).startswith(os.path.realpath(SOURCES) + os.sep):
        raise Refused(f"the signing key {key} lies inside the sources; keep it outside, so "
                      "that it never enters the repository")
    public = public_key(key)
    print_of = fingerprint(public)
    lines = [k for k in current_keys() if k.body == public.split()[1]]
    if not lines:
        raise Refused(f"the key {print_of} is not in {KEYS}: add it there in a commit of its "
                      "own first (release-tools/README.md, Keys, signatures and the log)")
    usable = [k for k in lines if k.problem() is None]
    if not usable:
        raise Refused(f"the key {print_of} cannot sign releases: "
                      + "; ".join(k.problem() for k in lines))
    current = [k for k in usable if not k.retired]
    if not current:
        raise Refused(f"the key {print_of} is retired ({KEYS} line {usable[0].number} has "
                      f"valid-before=\"{usable[0].options['valid-before']}\"): its signatures "
                      "made from now on count for nothing; sign with a current key")
    today = datetime.date.today().strftime("%Y%m%d")
    after = current[0].options.get("valid-after", "")[:8]
    if after and after > today:
        raise Refused(f"the key {print_of} is not valid yet ({KEYS} line {current[0].number} "
                      f"has valid-after=\"{current[0].options['valid-after']}\")")
    principals = sorted({k.principals[0] for k in current})
    if len(principals) > 1:
        raise Refused(f"the key {print_of} is listed for {', '.join(principals)}: one key, "
                      "one signer")
    return principals[0], print_of


def commit_of(src):
    """(commit, the paths that git status names) of the checkout src is, or
    (None, None) when src is not the top of a git work tree."""
    status, top = git("rev-parse", "--show-toplevel", src=src)
    if status != 0 or os.path.realpath(top.strip()) != os.path.realpath(src):
        return None, None
    status, head = git("rev-parse", "--verify", "-q", "HEAD", src=src)
    changed, listing = git("status", "--porcelain", "--untracked-files=all", src=src)
    if status != 0 or changed != 0:
        return None, None
    return head.strip(), [line for line in listing.splitlines() if line]


def may_sign(key):
    """Refuses, before anything is built, a key that cannot sign now."""
    signer, print_of = signer_of(key)
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe")
        with open(probe, "w") as f:
            f.write("qm2 may-sign\n")
        status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, probe)
        if status != 0:
            raise Refused(f"ssh-keygen cannot sign with {key}: {output.strip()}")
    return signer, print_of


# Checks a published release must pass before anyone signs or rebuilds it.

def check_commit(commit):
    """Refuses a record's Commit that is not a commit in this repository's
    history, naming what it is instead."""
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Refused(f"the record names no commit ({commit!r}): it cannot be rebuilt")
    status, kind = git("cat-file", "-t", commit)
    if status != 0:
        raise Refused(f"commit {commit} is not in this repository: fetch it (git fetch, or "
                      "git pull) first, or it is no commit of these sources")
    if kind.strip() != "commit":
        raise Refused(f"the record's Commit {commit} is a {kind.strip()} of this repository, "
                      "not a commit")
    status, _ = git("merge-base", "--is-ancestor", commit, "HEAD")
    if status != 0:
        raise Refused(f"commit {commit} is not in the history of this checkout's HEAD: check "
                      "out the branch that holds it")


def build_script(fields):
    """The script that made the release, as the record's Command names it
    (scripts/release.sh in older commits, release-tools/build.sh later): a
    rebuild runs the recorded commit's own."""
    found = COMMAND.fullmatch(fields["Command"])
    if not found:
        raise Refused(f"the record's Command '{fields['Command']}' names no script of the "
                      "sources that a rebuild can run")
    return found.group(1)


def check(release):
    """The checks that a release's record can be rebuilt here: a clean
    commit of this repository and a Debian that a clean root is made of.
    Returns the Debian release's number."""
    fields = release.fields
    check_commit(fields["Commit"])
    if fields["Tree"] != ("clean", []):
        raise Refused("the record says the tree was not the commit alone "
                      f"({fields['Tree'][0]}): its commit does not make it")
    found = re.fullmatch(r"(\d+)\.\d+ \([a-z]+\), (\S+)", fields["Debian"])
    if not found or found.group(1) not in ROOTS:
        raise Refused(f"the record's Debian release '{fields['Debian']}' is not one that "
                      f"a clean root is made of here (Debian {' or '.join(ROOTS)})")
    script = build_script(fields)
    if git_blob(f"{fields['Commit']}:{script}") is None:
        raise Refused(f"the record's Command names {script}, which commit "
                      f"{fields['Commit'][:12]} does not hold")
    status, arch = run("dpkg", "--print-architecture")
    if status == 0 and arch.strip() != found.group(2):
        raise Refused(f"the record's architecture {found.group(2)} is not this machine's "
                      f"({arch.strip()})")
    return found.group(1)


def sign(key, dist):
    """Signs dist's SHA256SUMS after every check a rebuild makes, and keeps
    the signature only if it verifies with the repository's keys."""
    release = Release(dist)
    check(release)
    signer, _ = may_sign(key)
    target = os.path.join(dist, signature_name(signer))
    with tempfile.TemporaryDirectory() as work:
        sums = os.path.join(work, SUMS)
        with open(sums, "wb") as f:
            f.write(release.sums)
        status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, sums)
        if status != 0:
            raise Refused(f"ssh-keygen -Y sign failed: {output.strip()}")
        with open(sums + ".sig", "rb") as f:
            signature = f.read()
    print_of = check_signature(current_keys(), signer, release.sums, signature)
    with open(target + ".part", "wb") as f:
        f.write(signature)
    os.replace(target + ".part", target)
    return target, signer, print_of


# The log: releases/<release>/ in the repository holds each published
# release's SHA256SUMS, its record and every signature over those sums, one
# file per signer, each added in a commit. Read as committed at HEAD.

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
    folder = os.path.join(SOURCES, LOG, release.release)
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


def say(text, verb="rebuild"):
    print(f"{verb}: {text}", flush=True)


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
    zips = sorted(n for n in os.listdir(folder) if re.fullmatch(r"qm2-" + RELEASE + r"\.zip", n))
    if len(zips) != 1:
        raise Refused(f"{folder} must hold one release zip (qm2-VERSION.zip): it holds {zips}")
    release = zips[0][4:-4]
    logged = log_entry(release)
    if logged is None:
        raise Refused(f"{release} is not in the log ({LOG}/{release}/ at this checkout's HEAD): "
                      "it is not a published release, or this checkout is older (git pull)")
    entry, signatures = logged
    with open(os.path.join(folder, zips[0]), "rb") as f:
        digest = sha256(f.read())
    if digest == entry.zip_digest:
        say(f"{zips[0]}: {digest}, as in {LOG}/{release}/{SUMS}", "verify")
    else:
        failures.append(f"{zips[0]}: {digest} is not the log's {entry.zip_digest}")
    for name, data in ((SUMS, entry.sums), (entry.record_name, entry.record)):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() != data:
                    failures.append(f"the download's {name} is not the log's")
    for name in sorted(os.listdir(folder)):
        match = SIGNATURE.fullmatch(name)
        if match:
            with open(os.path.join(folder, name), "rb") as f:
                if signatures.get(match.group(1)) != f.read():
                    say(f"{name} of the download is not in the log: not counted", "verify")
    if os.path.exists(os.path.join(folder, "allowed_signers")):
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


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1], add_help=False,
                                     allow_abbrev=False)
    parser.add_argument("verb", choices=("verify", "may-sign", "sign", "log", "check-log",
                                         "fingerprints"))
    parser.add_argument("paths", nargs="*")
    parser.add_argument("--threshold", type=int)
    parser.add_argument("--repo", help="the git checkout whose keys and log count (default: "
                        "the one these scripts are in)")
    args = parser.parse_args()
    if args.repo:
        global SOURCES
        SOURCES = os.path.realpath(args.repo)
    wanted = {"verify": 1, "may-sign": 1, "sign": 2, "log": 1, "check-log": 0,
              "fingerprints": 0}
    if len(args.paths) != wanted[args.verb]:
        parser.print_usage(sys.stderr)
        return 2
    if args.verb in ("verify", "log") and not os.path.isdir(args.paths[0]):
        print(f"{args.verb}: {args.paths[0]} is not a folder", file=sys.stderr)
        return 2
    if args.threshold is not None and args.threshold < 1:
        print("verify: --threshold must be 1 or more", file=sys.stderr)
        return 2
    try:
        if args.verb == "verify":
            return verify(args.paths[0], args.threshold)
        if args.verb == "may-sign":
            signer, print_of = may_sign(args.paths[0])
            print(f"release: will sign as {signer} with {print_of}, a key in {KEYS}")
            return 0
        if args.verb == "sign":
            target, signer, print_of = sign(*args.paths)
            print(f"signed:  {os.path.abspath(target)}, by {signer} with {print_of}")
            return 0
        if args.verb == "log":
            name, written = log_release(args.paths[0])
            print(f"log: {LOG}/{name}/: wrote {', '.join(written) or 'nothing new'}")
            return 0
        if args.verb == "check-log":
            for name, entry, signers in check_log():
                print(f"check-log: {LOG}/{name}/: commit {entry.fields['Commit']}, "
                      f"signed by {', '.join(signers) or 'nobody yet'}")
            return 0
        for key in current_keys():
            note = key.problem() or ("retired" if key.retired else "")
            print(f"{','.join(key.principals)} {fingerprint(key.public())}"
                  + (f" ({note})" if note else ""))
        return 0
    except Refused as error:
        verb = "release" if args.verb in ("may-sign", "sign") else args.verb
        print(f"{verb}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
