#!/usr/bin/env python3
"""Packs a release: DIST/qm2-<release>.zip with qm2.exe, README.txt and
LICENSE.txt, its build record DIST/qm2-<release>-build.txt, and
DIST/SHA256SUMS listing both.

    pack.py --src DIR --check
    pack.py --src DIR --exe FILE --build DIR --dist DIR [--command TEXT]
            [--commit COMMIT | --worktree-of CHECKOUT] [--installed PACKAGES]

The exe's version is the fixed part's FILEVERSION in resources/version.rc;
the release is named by CHANGELOG.md's newest entry, that version or a
revision of it ("0.2.2.74-2": the same exe with other files). A release name
names one set of bytes: the release refuses while CHANGELOG.md's "Unreleased"
section lists a change, and --check says so before anything is built; it
refuses a name that releases/ logs with another zip, and an exe version
logged with another qm2.exe. The README.txt is the players' part of
README.md (between the release markers), which must name this release's
files, the LICENSE.txt is LICENSE, both with Windows line ends. The archive
is the same bytes wherever and whenever it is made from the same files with
the same tools: members in a fixed order, each stamped with the release's
date from CHANGELOG.md, with no owner, no Unix permissions and no extra
fields. The build record says what made it: the commit (--commit, when DIR
is its export) or the working tree, the Debian release, the versions of the
packages whose files the build ran or read (found from the build's own
compiler, resource compiler, CMake, make and Python, and the shared
libraries they load), the command, and each file's SHA256.
"""
import argparse
import glob
import io
import os
import re
import shutil
import subprocess
import sys
import zipfile

from published import SUMS, NO_COMMIT, RELEASE, Entry, Refused, record_name, record_text, sha256, \
    sums_text, zip_name
from repo import LOG, commit_of

README_START = "<!-- release: README.txt starts here -->"
README_END = "<!-- release: README.txt ends here -->"
# pack.py's exit status when the changelog lists unreleased changes.
UNRELEASED = 3


class ReleaseError(Exception):
    status = 1


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def version(src):
    """The fixed part's file version, "0.2.2.74": the exe's own version."""
    text = read_text(os.path.join(src, "resources", "version.rc"))
    found = re.search(r"^FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*$", text,
                      re.MULTILINE)
    if not found:
        raise ReleaseError("resources/version.rc: no FILEVERSION line")
    return ".".join(found.groups())


def release_name(src, number):
    """(the release's name, its date as a zip time stamp), from CHANGELOG.md's
    newest entry: the exe's version, or that version with a revision
    ("0.2.2.74-2") for a release of the same exe with other files.
    Refuses while the "Unreleased" section lists anything: those changes are
    not in the release the zip would be named after."""
    text = read_text(os.path.join(src, "CHANGELOG.md"))
    unreleased = re.search(r"^## \[Unreleased\][^\n]*\n(.*?)(?=^## |\Z)", text,
                           re.MULTILINE | re.DOTALL)
    if unreleased and unreleased.group(1).strip():
        error = ReleaseError(
            "CHANGELOG.md lists unreleased changes, and its newest entry already names the "
            "bytes made without them: give the changes an entry of their own (a revision for "
            "the same exe, a new version in resources/version.rc for a changed one; "
            "release-tools/README.md, How the team releases)")
        error.status = UNRELEASED
        raise error
    entries = re.findall(r"^## \[([^\]]+)\](?: - (\S+))?\s*$", text, re.MULTILINE)
    entries = [(name, date) for name, date in entries if name != "Unreleased"]
    if not entries:
        raise ReleaseError("CHANGELOG.md has no released entry ('## [VERSION] - YYYY-MM-DD')")
    name, date = entries[0]
    found = re.fullmatch(re.escape(number) + r"(?:-([1-9]\d*))?", name)
    if not found or found.group(1) == "1":
        raise ReleaseError(
            f"CHANGELOG.md's newest entry [{name}] is not resources/version.rc's version "
            f"{number}, nor a revision of it ({number}-2, {number}-3, ...): a changed exe gets "
            "a new version there, the same exe with other files a revision")
    stamp = re.fullmatch(r"(\d{4})-(\d{2})-(\d{2})", date or "")
    if not stamp:
        raise ReleaseError(f"CHANGELOG.md: the entry [{name}] has no date ' - YYYY-MM-DD'")
    return name, tuple(int(part) for part in stamp.groups()) + (0, 0, 0)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")


def player_readme(src, name):
    """The players' part of README.md, without its pictures, as README.txt.
    Refuses a text that names another release's files than this one's."""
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
    named = sorted(set(re.findall(r"qm2-(" + RELEASE + r")(?:\.zip|-build\.txt)", part)) |
                   set(re.findall(LOG + r"/(" + RELEASE + r")/", part)))
    if named != [name]:
        raise ReleaseError(f"README.md: the players' part names the release's files as of "
                           f"{', '.join(named) or 'no release'}, not {name}: write {name} there")
    return crlf(part)


def licence_text(src):
    with open(os.path.join(src, "LICENSE"), "rb") as f:
        return crlf(f.read().decode("ascii"))


def member(name, date):
    info = zipfile.ZipInfo(name, date_time=date)
    # Made on MS-DOS, as far as the archive tells: no Unix owner or permission
    # bits, only the archive attribute that Windows gives any new file.
    info.create_system = 0
    info.external_attr = 0x20
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def run(*command):
    """A command's output, or None when it cannot run or fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def debian_release():
    try:
        with open("/etc/debian_version") as f:
            number = f.read().strip()
    except OSError:
        return "not Debian"
    codename = ""
    try:
        with open("/etc/os-release") as f:
            found = re.search(r"^VERSION_CODENAME=\"?([^\"\n]*)", f.read(), re.MULTILINE)
            codename = found.group(1) if found else ""
    except OSError:
        pass
    arch = (run("dpkg", "--print-architecture") or "").strip()
    return f"{number}" + (f" ({codename})" if codename else "") + (f", {arch}" if arch else "")


def build_files(src, build):
    """The files whose contents shape the build's bytes: the tool chain's
    programs (compiler drivers and their passes, assembler, linker, resource
    compiler) with the shared libraries they load, the headers the compiler
    read and the import libraries it linked, CMake with its modules, make,
    and Python with the zlib that deflates the zip."""
    settings = {}
    for kind in ("C", "CXX", "RC"):
        for path in glob.glob(os.path.join(build, "CMakeFiles", "*", f"CMake{kind}Compiler.cmake")):
            with open(path, encoding="utf-8") as f:
                settings.update(re.findall(r'^set\((CMAKE_[A-Z_]+) "([^"]*)"\)', f.read(),
                                           re.MULTILINE))
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        settings.update(re.findall(r"^(CMAKE_(?:COMMAND|ROOT|MAKE_PROGRAM)):[A-Z]+=(.*)$",
                                   f.read(), re.MULTILINE))
    tools = set()
    for key in ("CMAKE_CXX_COMPILER", "CMAKE_C_COMPILER", "CMAKE_RC_COMPILER", "CMAKE_LINKER",
                "CMAKE_AR"):
        if settings.get(key):
            tools.add(shutil.which(settings[key]) or settings[key])
    files = set()
    for compiler in (settings.get("CMAKE_CXX_COMPILER"), settings.get("CMAKE_C_COMPILER")):
        if not compiler:
            continue
        for name in ("cc1plus", "cc1", "collect2", "as", "ld"):
            path = (run(compiler, f"-print-prog-name={name}") or "").strip()
            if os.path.isabs(path):
                tools.add(path)
        for name in ("libkernel32.a", "libuser32.a", "libgcc.a"):
            path = (run(compiler, f"-print-file-name={name}") or "").strip()
            if os.path.isabs(path):
                files.add(path)
    for tool in tools:
        files.add(tool)
        for line in (run("ldd", os.path.realpath(tool)) or "").splitlines():
            found = re.search(r"(/\S+) \(0x", line)
            if found:
                files.add(found.group(1))
    # Every header the compiler read, but the sources' own and the build's.
    ours = tuple(os.path.realpath(folder) + os.sep for folder in (src, build))
    for depend in glob.glob(os.path.join(build, "CMakeFiles", "**", "*.d"), recursive=True):
        with open(depend, encoding="utf-8") as f:
            # Make's rules: words split at blanks that no backslash escapes.
            words = re.findall(r"(?:\\.|[^\s\\])+", f.read().replace("\\\n", " "))
        words = [re.sub(r"\\(.)", r"\1", word).replace("$$", "$") for word in words]
        files.update(word for word in words if word.startswith("/") and not word.endswith(":")
                     and not os.path.realpath(word).startswith(ours))
    for key in ("CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM"):
        if settings.get(key):
            files.add(settings[key])
    if settings.get("CMAKE_ROOT"):
        files.add(os.path.join(settings["CMAKE_ROOT"], "Modules", "CMakeRCInformation.cmake"))
    files.add(sys.executable)
    # Python's own modules that the packing loaded (zipfile, hashlib, ...),
    # but this script and its neighbour.
    files.update(os.path.realpath(module.__file__) for module in list(sys.modules.values())
                 if getattr(module, "__file__", None)
                 and not os.path.realpath(module.__file__).startswith(ours))
    with open("/proc/self/maps") as f:
        files.update(line.split()[-1] for line in f if "/libz.so" in line)
    return files


def dpkg_owners(paths):
    """{path: packages} for each of the paths that an installed package
    ships, from one dpkg-query -S for them all: a query reads dpkg's whole
    database, and a build reads a hundred files or more. dpkg-query fails
    when any path is unknown, yet prints the owners of the others."""
    owners = {}
    try:
        done = subprocess.run(["dpkg-query", "-S", *sorted(paths)], capture_output=True,
                              text=True, check=False)
    except OSError:
        return owners
    for line in done.stdout.splitlines():
        # "name[:arch][, name[:arch]]: path", or a diversion's note
        # ("diversion by NAME from: path"), which names no owner.
        names, _, path = line.rpartition(": ")
        found = {o.strip() for o in names.split(",") if o.strip() and " " not in o.strip()}
        if found:
            owners.setdefault(path, set()).update(found)
    return owners


def owning_packages(files, wanted):
    """{package: version} of the Debian packages that hold the files, and of
    the packages named in wanted (those the release installs to build).
    Refuses a file that no package holds: a program or header from
    elsewhere (a wrapper, a hand-built tool) would make bytes that no record
    can name."""
    # A link and the file it names may be two packages' (python3's
    # /usr/bin/python3 and python3.11's interpreter). Debian's merged /usr:
    # dpkg knows a file by the path its package ships, /lib/... or
    # /usr/lib/..., whichever it is.
    def candidates(name):
        return (name, name[4:] if name.startswith("/usr/") else "/usr" + name)
    names = {path: {path, os.path.realpath(path)} for path in files}
    known = dpkg_owners({c for both in names.values() for name in both for c in candidates(name)})
    packages, strays = set(wanted), []
    for path in sorted(files):
        owners = set()
        for name in names[path]:
            for candidate in candidates(name):
                if candidate in known:
                    owners |= known[candidate]
                    break
        if not owners:
            strays.append(path)
        packages |= owners
    if strays:
        raise ReleaseError("the build ran or read files that no Debian package holds: "
                           + ", ".join(strays) + "; build with Debian's packages only")
    installed = {}
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package}\t${Version}\n",
                               *sorted(packages)], capture_output=True, text=True, check=False)
        for line in done.stdout.splitlines():
            name, _, number = line.partition("\t")
            if number:
                installed[name] = number
    except OSError:
        pass
    versions = {}
    for name in sorted(packages):
        # A name the one query did not give back as it stands (another
        # spelling of its architecture) is asked for alone, as before.
        number = installed.get(name) or run("dpkg-query", "-W", "-f=${Version}", name)
        if not number:
            raise ReleaseError(f"the package {name} that the build needs is not installed")
        versions[name] = number
    return versions


def environment():
    """What the build's environment held, as the record tells it."""
    names = " ".join(f"{name}={os.environ[name]}" for name in sorted(os.environ))
    mask = os.umask(0)
    os.umask(mask)
    return f"{names or '(empty)'}; umask {mask:03o}"


def origin(commit, worktree_of):
    """(Commit, Tree) of the record: the exported commit alone, or the
    working tree of a checkout (git status's changes listed; git cannot
    show every change, so a working tree is never taken for its commit)."""
    if commit:
        return commit, ("clean", [])
    head, changes = commit_of(worktree_of)
    if head is None:
        return NO_COMMIT, ("not a git checkout", [])
    return head, (f"the working tree, not the commit: {len(changes)} change(s) that git status "
                  "shows", changes)


def check_log(src, name, number, exe, zip_digest):
    """Refuses what the log in releases/ says is already another set of
    bytes: this release's name logged with another zip, or this exe's
    version logged with another qm2.exe."""
    log = os.path.join(src, LOG)
    for logged in sorted(os.listdir(log)) if os.path.isdir(log) else []:
        if logged != number and not logged.startswith(number + "-"):
            continue
        try:
            with open(os.path.join(log, logged, SUMS), "rb") as f:
                sums = f.read()
            with open(os.path.join(log, logged, record_name(logged)), "rb") as f:
                entry = Entry(sums, f.read())
        except (OSError, Refused) as error:
            raise ReleaseError(f"{LOG}/{logged}/: {error}")
        if logged == name and entry.zip_digest != zip_digest:
            raise ReleaseError(
                f"{name} is already released with other bytes ({LOG}/{name}/{SUMS}): the "
                f"changed release needs an entry of its own in CHANGELOG.md ({number}-N, or a "
                "new version in resources/version.rc if qm2.exe changed)")
        logged_exe = dict(entry.files).get("qm2.exe")
        if logged_exe != sha256(exe):
            raise ReleaseError(
                f"qm2.exe differs from the one released as {logged} under the same version "
                f"{number}: a changed exe needs a new version in resources/version.rc")


def build_record(number, date, src, build, command, installed, members, zip_digest, source):
    commit, tree = source
    if run("dpkg-query", "--version"):
        packages = owning_packages(build_files(src, build), installed)
        package_lines = [f"{name} {packages[name]}" for name in sorted(packages)]
    else:
        package_lines = ["(no dpkg here)"]
    files = [f"{sha256(data)}  {name}" for name, data in members]
    files.append(f"{zip_digest}  {zip_name(number)}")
    return record_text(number, {
        "Version": number,
        "Date": "%04d-%02d-%02d" % date[:3],
        "Commit": commit,
        "Tree": tree,
        "Debian": debian_release(),
        "Environment": environment(),
        "Command": command,
        "Packages": ("", package_lines),
        "Files": ("", files),
    })


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True)
    parser.add_argument("--check", action="store_true",
                        help="only check that a release of these sources may be made")
    parser.add_argument("--exe")
    parser.add_argument("--build", help="the build folder that made --exe")
    parser.add_argument("--dist")
    parser.add_argument("--command", default="release-tools/libexec/pack.py")
    parser.add_argument("--commit", help="the commit that --src is an export of")
    parser.add_argument("--worktree-of",
                        help="the checkout whose working tree --src is (default --src)")
    parser.add_argument("--installed", default="",
                        help="the packages the release installs to build, blank-separated")
    args = parser.parse_args()
    if not args.check and not (args.exe and args.build and args.dist):
        parser.error("--exe, --build and --dist are needed unless --check is given")

    try:
        number = version(args.src)
        name, date = release_name(args.src, number)
        readme = player_readme(args.src, name)
        licence = licence_text(args.src)
        if args.check:
            print(f"release: {name} may be released")
            return 0
        with open(args.exe, "rb") as f:
            exe = f.read()
        members = [("qm2.exe", exe), ("README.txt", readme), ("LICENSE.txt", licence)]
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w") as archive:
            for member_name, data in members:
                archive.writestr(member(member_name, date), data, compresslevel=9)
        packed = packed.getvalue()
        digest = sha256(packed)
        check_log(args.src, name, number, exe, digest)
        record = build_record(name, date, args.src, args.build, args.command,
                              args.installed.split(), members, digest,
                              origin(args.commit, args.worktree_of or args.src)).encode()
    except (ReleaseError, OSError, UnicodeError) as error:
        print(f"release: {error}", file=sys.stderr)
        return getattr(error, "status", 1)

    os.makedirs(args.dist, exist_ok=True)
    written = [(zip_name(name), packed), (record_name(name), record),
               (SUMS, sums_text([(zip_name(name), digest),
                                 (record_name(name), sha256(record))]).encode())]
    for file_name, data in written:
        with open(os.path.join(args.dist, file_name + ".part"), "wb") as f:
            f.write(data)
    for file_name, _ in written:
        os.replace(os.path.join(args.dist, file_name + ".part"),
                   os.path.join(args.dist, file_name))
    print(f"release: {os.path.abspath(os.path.join(args.dist, zip_name(name)))}")
    print(f"record:  {os.path.abspath(os.path.join(args.dist, record_name(name)))}")
    print(f"sha256:  {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
