#!/usr/bin/env python3
"""The published release's files, read and written in one place: the names
of the files, the team's signing principal and namespace, SHA256SUMS and the
build record, the signature's check against the repository's keys, and the
rebuild that compares a release with one made anew.

    release_files.py rebuild DIR [--check] [--unsigned] [--todays-versions]
                             [--timeout MINUTES] [--store DIR]
        checks a published release, rebuilds it in a clean Debian root and
        compares (scripts/rebuild.sh)
    release_files.py compare PUBLISHED REBUILT [--todays-versions]
        compares two release folders byte for byte
    release_files.py may-sign KEY
        refuses a key not valid now in keys/allowed_signers, or sources
        that are not one clean commit
    release_files.py sign KEY DIST
        signs DIST/SHA256SUMS of a release made from a clean commit, and
        keeps the signature only if it verifies with keys/allowed_signers
    release_files.py fingerprints
        the fingerprints of the keys in keys/allowed_signers

Exit status: 0 done; 1 refused or different; 2 wrong use; 4 the archive
lacks versions the record names (nothing was built).
"""
import argparse
import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import zipfile

# The team's signatures: who signs, for what use, and the files of it.
PRINCIPAL = "quillmarsh-mod-team"
NAMESPACE = "file"
SUMS = "SHA256SUMS"
SIGNATURE = "SHA256SUMS.sig"
# The team's public keys, in the repository: a key change is a commit.
KEYS = os.path.join("keys", "allowed_signers")
SOURCES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The build record's fields, in the order they are written. Tree, Packages
# and Files go on in lines that start with a blank. Environment is absent
# from records made before the release built in an environment of its own.
TITLE = re.compile(r"^qm2 (\d+\.\d+\.\d+\.\d+): how this release was built$")
FIELDS = ("Version", "Date", "Commit", "Tree", "Debian", "Environment", "Command", "Packages",
          "Files")
OPTIONAL = {"Environment"}
LISTS = {"Tree", "Packages", "Files"}
NO_COMMIT = "none (not built from a git checkout)"
# Exit status of a rebuild stopped because the archive lacks recorded versions.
LACKS_VERSIONS = 4


class Refused(Exception):
    """A published folder, key or tree that the tools do not take."""


def zip_name(version):
    return f"qm2-{version}.zip"


def record_name(version):
    return f"qm2-{version}-build.txt"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(*command, stdin=None):
    """(status, output with errors) of a command; status None when it cannot run."""
    try:
        done = subprocess.run(command, input=stdin, capture_output=True, text=True, check=False)
    except OSError as error:
        return None, str(error)
    return done.returncode, done.stdout + done.stderr


# SHA256SUMS: "HASH  NAME" lines (two blanks: sha256sum's text form), the zip
# then the record. The binary form ("HASH *NAME") means the same on Linux;
# the release never writes it, and the reader refuses it, so that there is
# one form to check.

def sums_text(entries):
    return "".join(f"{digest}  {name}\n" for name, digest in entries)


def read_sums(text):
    """[(name, digest)] of SHA256SUMS, in order."""
    entries, names = [], set()
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()  # the end of the last line, not a line
    for number, line in enumerate(lines, 1):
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


# The build record.

def record_text(version, fields):
    """The record: fields as {name: text} or, for Tree, Packages and Files,
    {name: (text after the colon, [lines])}."""
    lines = [f"qm2 {version}: how this release was built", ""]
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


def read_record(text):
    """{field: text}, with Tree, Packages and Files as (text, [lines])."""
    lines = text.split("\n")
    if not lines or not TITLE.match(lines[0]) or len(lines) < 3 or lines[1] != "" \
            or lines[-1] != "":
        raise Refused("the build record does not start with its title and a blank line, or "
                      "does not end with a line end")
    fields, current = {}, None
    for number, line in enumerate(lines[2:-1], 3):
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
        fields[name] = (value, []) if name in LISTS else value
        current = name
    missing = [name for name in FIELDS if name not in fields and name not in OPTIONAL]
    if missing:
        raise Refused(f"the build record lacks {', '.join(missing)}")
    if fields["Version"] != TITLE.match(lines[0]).group(1):
        raise Refused("the build record's title and Version name different versions")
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
    return read_sums("".join(line + "\n" for line in fields["Files"][1]))


# A release folder.

class Release:
    """A release folder whose files match SHA256SUMS and whose record
    matches the zip: the version, the zip's bytes and members, the record."""

    def __init__(self, folder):
        self.folder = folder
        try:
            with open(os.path.join(folder, SUMS), encoding="utf-8") as f:
                sums = read_sums(f.read())
        except (OSError, UnicodeError) as error:
            raise Refused(f"no readable {SUMS} in {folder} ({error})")
        names = [name for name, _ in sums]
        found = re.fullmatch(r"qm2-(\d+\.\d+\.\d+\.\d+)\.zip", names[0]) if names else None
        if not found or names != [zip_name(found.group(1)), record_name(found.group(1))]:
            raise Refused(f"{SUMS} must list the zip and then its build record, of one version, "
                          f"and nothing else: it lists {names}")
        self.version = found.group(1)
        self.zip_name, self.record_name = zip_name(self.version), record_name(self.version)
        contents = {}
        for name, digest in sums:
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    contents[name] = f.read()
            except OSError as error:
                raise Refused(f"{name}: {error}")
            if sha256(contents[name]) != digest:
                raise Refused(f"{name} does not match its line in {SUMS}")
        self.zip = contents[self.zip_name]
        self.digest = sha256(self.zip)
        try:
            self.fields = read_record(contents[self.record_name].decode("utf-8"))
        except UnicodeError:
            raise Refused("the build record is not UTF-8 text")
        if self.fields["Version"] != self.version:
            raise Refused(f"the build record is of version {self.fields['Version']}, the files "
                          f"of {self.version}")
        self.packages = record_packages(self.fields)
        try:
            with zipfile.ZipFile(os.path.join(folder, self.zip_name)) as archive:
                self.members = [(info, archive.read(info)) for info in archive.infolist()]
        except (zipfile.BadZipFile, OSError) as error:
            raise Refused(f"{self.zip_name}: {error}")
        listed = record_files(self.fields)
        actual = [(info.filename, sha256(data)) for info, data in self.members]
        actual.append((self.zip_name, self.digest))
        if listed != actual:
            differ = [f"{name} {digest}" for name, digest in listed if (name, digest) not in actual]
            raise Refused("the build record's Files do not match the zip: " + (
                f"it lists {', '.join(differ)}" if differ else
                f"it lists {[name for name, _ in listed]}, the zip holds "
                f"{[name for name, _ in actual]}"))

    def date(self):
        """The record's date, YYYYMMDD."""
        found = re.fullmatch(r"(\d{4})-(\d{2})-(\d{2})", self.fields["Date"])
        if not found:
            raise Refused(f"the build record's Date {self.fields['Date']!r} is not YYYY-MM-DD")
        return "".join(found.groups())


# Keys and signatures. A signature is checked only against the repository's
# keys, for the team's principal and namespace: a key that comes with the
# download could be anyone's.

def keys_file():
    return os.path.join(SOURCES, KEYS)


def key_lines():
    """The key lines of keys/allowed_signers (comments and blanks left out)."""
    try:
        with open(keys_file(), encoding="utf-8") as f:
            return [line.strip() for line in f
                    if line.strip() and not line.lstrip().startswith("#")]
    except OSError as error:
        raise Refused(f"{KEYS}: {error}")


def fingerprint(public_key):
    """'SHA256:...' of a public key line ('TYPE BASE64 [comment]')."""
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write(public_key + "\n")
        f.flush()
        status, output = run("ssh-keygen", "-l", "-f", f.name)
    found = re.search(r"(SHA256:\S+)", output or "")
    if status != 0 or not found:
        raise Refused(f"not a public key: {public_key[:40]}...")
    return found.group(1)


def fingerprints():
    """[(fingerprint, the key's line)] of keys/allowed_signers."""
    found = []
    for line in key_lines():
        key = re.search(r"((?:ssh|ecdsa|sk)-\S+) ([A-Za-z0-9+/=]{20,})", line)
        if not key:
            raise Refused(f"{KEYS}: a line without a key: {line}")
        found.append((fingerprint(f"{key.group(1)} {key.group(2)}"), line))
    return found


def verify(sums_path, signature_path, date=None):
    """The fingerprint of the team's key in keys/allowed_signers that signed
    the sums, valid on date (YYYYMMDD; today when None)."""
    if not key_lines():
        raise Refused(f"{KEYS} holds no team key yet, so no signature can be checked")
    command = ["ssh-keygen", "-Y", "verify", "-f", keys_file(), "-I", PRINCIPAL, "-n", NAMESPACE,
               "-s", signature_path]
    if date:
        command[3:3] = ["-O", f"verify-time={date}"]
    with open(sums_path, encoding="utf-8") as f:
        status, output = run(*command, stdin=f.read())
    found = re.search(r'^Good "' + NAMESPACE + r'" signature for ' + re.escape(PRINCIPAL) +
                      r" with \S+ key (SHA256:\S+)", output or "", re.MULTILINE)
    if status != 0 or not found:
        raise Refused(f"{SIGNATURE} does not verify with the team's keys in {KEYS} "
                      f"for {PRINCIPAL}, namespace {NAMESPACE}: {output.strip()}")
    return found.group(1)


def public_key(key):
    """The public key line of a private key file, or of a .pub file (whose
    private part ssh-agent holds)."""
    if key.endswith(".pub"):
        with open(key, encoding="utf-8") as f:
            text = f.read()
    else:
        status, text = run("ssh-keygen", "-y", "-f", key)
        if status != 0:
            raise Refused(f"cannot read the public part of {key}: {text.strip()}")
    parts = text.split()
    if len(parts) < 2:
        raise Refused(f"{key}: no public key in it")
    return f"{parts[0]} {parts[1]}"


def may_sign(key):
    """Refuses, before anything is built, what would give a signed release
    that cannot be trusted or rebuilt: a key that is not one of the team's
    keys valid today, and sources that are not exactly one commit."""
    if not os.path.isfile(key):
        raise Refused(f"no key file {key}")
    if (os.path.realpath(key) + os.sep).startswith(os.path.realpath(SOURCES) + os.sep):
        raise Refused(f"the signing key {key} lies inside the sources; keep it outside, so "
                      "that it never enters the repository")
    public = public_key(key)
    print_of = fingerprint(public)
    body = public.split()[1]
    if not any(body in line.split() for line in key_lines()):
        raise Refused(f"the key {print_of} is not in {KEYS}: add the team's key there in a "
                      "commit of its own first (docs/developing.md, Signing)")
    commit, changes = commit_of(SOURCES)
    if commit is None:
        raise Refused("the sources are not a git checkout: a signed release must name the "
                      "commit it was built from")
    if changes:
        raise Refused(f"the tree has {len(changes)} uncommitted change(s), which no commit "
                      f"holds: {', '.join(changes[:5])}; commit them or release a clean checkout")
    # A signature made now and checked as a player would: refuses a key
    # that is listed but retired or not yet valid.
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe")
        with open(probe, "w") as f:
            f.write(f"qm2 may-sign {commit}\n")
        status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, probe)
        if status != 0:
            raise Refused(f"ssh-keygen cannot sign with {key}: {output.strip()}")
        try:
            verify(probe, probe + ".sig")
        except Refused:
            raise Refused(f"the key {print_of} is in {KEYS}, but not valid today (retired, "
                          "or not yet valid): sign with a current key")
    return print_of


def sign(key, dist):
    """Signs dist's SHA256SUMS, and checks the signature as a player does
    (today) and as a rebuild does (on the release's date)."""
    sums = os.path.join(dist, SUMS)
    release = Release(dist)
    date = release.date()
    if not re.fullmatch(r"[0-9a-f]{40}", release.fields["Commit"]) or \
            release.fields["Tree"] != ("clean", []):
        raise Refused("the build record names no commit, or uncommitted changes: a signed "
                      "release must be one that its commit rebuilds")
    if os.path.exists(sums + ".sig"):
        os.remove(sums + ".sig")
    status, output = run("ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", NAMESPACE, sums)
    if status != 0:
        raise Refused(f"ssh-keygen -Y sign failed: {output.strip()}")
    try:
        verify(sums, sums + ".sig", date)
        return verify(sums, sums + ".sig")
    except Refused:
        os.remove(sums + ".sig")
        raise


def commit_of(src):
    """(commit, the paths that differ from it) of the checkout src is, or
    (None, None) when src is not the top of a git work tree."""
    status, top = run("git", "-C", src, "rev-parse", "--show-toplevel")
    if status != 0 or os.path.realpath(top.strip()) != os.path.realpath(src):
        return None, None
    status, head = run("git", "-C", src, "rev-parse", "--verify", "-q", "HEAD")
    changed, listing = run("git", "-C", src, "status", "--porcelain", "--untracked-files=all")
    if status != 0 or changed != 0:
        return None, None
    return head.strip(), [line for line in listing.splitlines() if line]


# Checking a published release, and rebuilding it.

def check(folder, unsigned):
    """The release in folder, checked: whole, signed by a team key (unless
    unsigned is expected), its record consistent with the zip and naming a
    clean commit of this repository and a Debian this machine can make."""
    release = Release(folder)
    say(f"{release.zip_name} and {release.record_name} match {SUMS}, and the record's sums "
        "match the zip")
    if os.path.exists(os.path.join(folder, "allowed_signers")):
        say(f"the folder's own allowed_signers is not used: only the keys in {KEYS} count")
    signature = os.path.join(folder, SIGNATURE)
    if os.path.exists(signature):
        key = verify(os.path.join(folder, SUMS), signature, release.date())
        say(f"signed by {key}, a team key in {KEYS}, for {PRINCIPAL}")
    elif unsigned:
        say(f"not signed: no {SIGNATURE}, as --unsigned expects")
    else:
        raise Refused(f"no {SIGNATURE}: the release is not signed (--unsigned, when that is "
                      "expected)")
    fields = release.fields
    say(f"the record: version {release.version}, commit {fields['Commit']}, tree "
        f"{fields['Tree'][0].split(':')[0]}, Debian {fields['Debian']}")
    if not re.fullmatch(r"[0-9a-f]{40}", fields["Commit"]):
        raise Refused("the record names no commit: it cannot be rebuilt")
    if fields["Tree"] != ("clean", []):
        raise Refused("the record says the tree had uncommitted changes: its commit alone does "
                      "not make it")
    status, _ = run("git", "-C", SOURCES, "cat-file", "-e", fields["Commit"] + "^{commit}")
    if status != 0:
        raise Refused(f"commit {fields['Commit']} is not in this repository (git fetch it first)")
    found = re.fullmatch(r"(\d+)\.\d+ \(\w+\), (\S+)", fields["Debian"])
    if not found or found.group(1) not in ("12", "13"):
        raise Refused(f"the record's Debian release '{fields['Debian']}' is not one that "
                      "scripts/debian-root.sh makes")
    status, arch = run("dpkg", "--print-architecture")
    if status == 0 and arch.strip() != found.group(2):
        raise Refused(f"the record's architecture {found.group(2)} is not this machine's "
                      f"({arch.strip()})")
    return release, found.group(1)


def say(text):
    print(f"rebuild: {text}", flush=True)


def compare(published, rebuilt, todays_versions=False):
    """Says how the rebuilt release compares with the published one: 0 when
    the same bytes from the recorded versions, 1 otherwise."""
    same = published.zip == rebuilt.zip and published.zip_name == rebuilt.zip_name
    print(f"published: {published.zip_name} {published.digest}")
    print(f"rebuilt:   {rebuilt.zip_name} {rebuilt.digest}")
    if same:
        print(f"the same bytes: {published.zip_name}")
    else:
        print(f"DIFFERENT: {published.zip_name}")
        if published.zip_name != rebuilt.zip_name:
            print(f"  the rebuild is named {rebuilt.zip_name}")
        theirs = {info.filename: (info, data) for info, data in rebuilt.members}
        for info, data in published.members:
            other = theirs.get(info.filename)
            if other is None:
                print(f"  {info.filename}: not in the rebuild")
            elif other[1] != data:
                print(f"  {info.filename}: differs (published {sha256(data)}, "
                      f"rebuilt {sha256(other[1])})")
            elif (info.date_time, info.external_attr, info.compress_type) != (
                    other[0].date_time, other[0].external_attr, other[0].compress_type):
                print(f"  {info.filename}: the same contents, stored differently")
        ours = {info.filename: data for info, data in published.members}
        for name in sorted(set(theirs) - set(ours)):
            print(f"  {name}: only in the rebuild")
        if ours == {name: data for name, (_, data) in theirs.items()}:
            print("  every member's contents are the same: the archive is packed differently")
    for field in ("Version", "Commit", "Tree", "Debian"):
        if published.fields.get(field) != rebuilt.fields.get(field):
            print(f"{field}: recorded '{published.fields.get(field)}', "
                  f"rebuilt '{rebuilt.fields.get(field)}'")
    old, new = published.packages, rebuilt.packages
    changed = [(name, old.get(name), new.get(name)) for name in sorted(set(old) | set(new))
               if old.get(name) != new.get(name)]
    if changed:
        print("packages that differ from the record (recorded -> in the rebuild):")
        for name, was, now in changed:
            print(f"  {name}: {was or '(none)'} -> {now or '(none)'}")
    else:
        print(f"packages: the recorded versions of all {len(old)}")
    if changed and not todays_versions:
        print("the rebuild did not use the recorded versions")
        return 1
    return 0 if same else 1


def rebuild(args):
    started = time.monotonic()
    release, debian = check(args.dir, args.unsigned)
    if args.check:
        say(f"checked: it would rebuild commit {release.fields['Commit']} in a clean Debian "
            f"{debian} root" + ("" if args.todays_versions else
                                f", with the {len(release.packages)} recorded package versions"))
        return 0
    if os.geteuid() != 0:
        # The root and what it makes are root's: the rest runs as root.
        if run("sh", "-c", "command -v sudo")[0] != 0:
            raise Refused("needs root: run it as root (there is no sudo here)")
        keep = [f"{name}={os.environ[name]}" for name in
                ("QM2_DEBIAN_STORE", "QM2_DEBIAN_MIRROR", "QM2_DEBIAN_SECURITY")
                if name in os.environ]
        os.execvp("sudo", ["sudo", "--", "env", *keep, sys.executable, os.path.abspath(__file__),
                           "rebuild", os.path.abspath(args.dir), *args.passed])
    work = tempfile.mkdtemp(prefix="qm2-rebuild.", dir="/var/tmp")
    try:
        command = ["bash", os.path.join(SOURCES, "scripts", "debian-root.sh"), debian,
                   "--commit", release.fields["Commit"], "--out", work,
                   "--command", "bash scripts/release.sh /root/out/rebuilt"]
        if args.todays_versions:
            say("with today's versions of the archive, not the recorded ones (--todays-versions)")
        else:
            with open(os.path.join(work, "packages.txt"), "w") as f:
                f.write("".join(f"{n} {v}\n" for n, v in sorted(release.packages.items())))
            command += ["--packages", os.path.join(work, "packages.txt")]
        for option in ("timeout", "store"):
            if getattr(args, option):
                command += [f"--{option}", getattr(args, option)]
        say("running " + " ".join(shlex.quote(word) for word in command))
        status = subprocess.run(command, check=False).returncode
        if status == LACKS_VERSIONS:
            say(f"stopped before building, after {time.monotonic() - started:.0f} s: the archive "
                "lacks versions that the record names (above)")
            return LACKS_VERSIONS
        if status != 0:
            raise Refused(f"the rebuild in Debian {debian} failed (status {status})")
        result = compare(release, Release(os.path.join(work, "rebuilt")), args.todays_versions)
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    say(f"took {time.monotonic() - started:.0f} s")
    return result


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1], add_help=False)
    parser.add_argument("verb", choices=("rebuild", "compare", "may-sign", "sign",
                                         "fingerprints"))
    parser.add_argument("paths", nargs="*")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--unsigned", action="store_true")
    parser.add_argument("--todays-versions", action="store_true")
    parser.add_argument("--timeout")
    parser.add_argument("--store")
    args = parser.parse_args()
    wanted = {"rebuild": 1, "compare": 2, "may-sign": 1, "sign": 2, "fingerprints": 0}
    if len(args.paths) != wanted[args.verb]:
        parser.print_usage(sys.stderr)
        return 2
    if args.verb == "rebuild" and not os.path.isdir(args.paths[0]):
        print(f"rebuild: {args.paths[0]} is not a folder", file=sys.stderr)
        return 2
    # The options again, for the re-run through sudo.
    args.passed = [f"--{name.replace('_', '-')}" for name in ("check", "unsigned",
                                                            "todays_versions")
                   if getattr(args, name)]
    args.passed += [word for name in ("timeout", "store") if getattr(args, name)
                    for word in (f"--{name}", getattr(args, name))]
    try:
        if args.verb == "rebuild":
            args.dir = args.paths[0]
            return rebuild(args)
        if args.verb == "compare":
            return compare(Release(args.paths[0]), Release(args.paths[1]), args.todays_versions)
        if args.verb == "may-sign":
            print(f"release: will sign with {may_sign(args.paths[0])}, a team key in {KEYS}")
            return 0
        if args.verb == "sign":
            key = sign(*args.paths)
            print(f"signed:  {os.path.abspath(os.path.join(args.paths[1], SIGNATURE))}, "
                  f"verified with {KEYS}: {key}")
            return 0
        for print_of, _ in fingerprints():
            print(print_of)
        return 0
    except Refused as error:
        verb = "release" if args.verb in ("may-sign", "sign") else args.verb
        print(f"{verb}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
