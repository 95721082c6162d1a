#!/usr/bin/env python3
"""Rebuilds a published release independently, in a clean Debian root that
Debian's mmdebstrap makes, and compares it with the published files byte
for byte.

    rebuild.py rebuild DIR [--check] [--todays-versions] [--sign KEY]
                       [--as-root] [--timeout MINUTES] [--cache DIR]
        checks a published release, rebuilds its recorded commit with the
        recorded package versions, compares, keeps the rebuild and shows
        diffoscope's report when it differs, and with --sign signs it when
        the bytes are the same (release-tools/rebuild.sh)
    rebuild.py compare PUBLISHED REBUILT [--todays-versions]
        compares two release folders byte for byte
    rebuild.py root 12|13 --commit REV --command TEXT --out DIR
                    [--packages FILE] [--as-root] [--timeout MINUTES]
                    [--cache DIR]
        runs TEXT (with bash) in a fresh clone of REV at /root/qm2, in a
        clean root of that Debian release; what it writes to /root/out is
        copied to DIR, regular files and folders only. FILE lists "NAME
        VERSION" lines to install at exactly those versions first; without
        it, the packages that REV's scripts/setup.sh build --list names are
        installed.

All that the commit makes (its package listing, the build, TEXT or the
record's Command, the packing of its output, and diffoscope's reading of
it) runs in the sealed room of room.py, whose docstring names each wall
(release-tools/README.md, "What the build can reach"). Everything that
needs root or the network happens before it.

The root is made as the user who runs it, in a user namespace of its own
(mmdebstrap --mode=unshare), where the machine allows it; as root (this
user is root, or --as-root, which runs mmdebstrap through sudo) otherwise.
Exit status: 0 the same bytes, or done; 1 refused, failed or different; 2
wrong use; 4 the archive lacks versions that the record names (nothing was
built).
"""
import argparse
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import sys
import tarfile
import tempfile
import time

import keys
import room
import log
import published
import repo
from archive import mirrors
from published import SUMS, Refused, Release, is_package, record_debian, say, shown_path
from repo import LOG

# Where the work of a rebuild goes: the clone, what the root copies out, and
# mmdebstrap's own root while it lives.
WORK = "/var/tmp"


def decisive_fields(release):
    """{field: text} of what in a record decides the bytes: the release, the
    sources, the Debian release and architecture it was built on (not the
    point release: base-files, which names it, builds nothing, and what does
    is in the packages), the build's environment and the script that built
    it (its arguments name output folders)."""
    fields = release.fields
    debian = record_debian(fields)
    try:
        script = repo.build_script(fields)
    except Refused:
        script = fields["Command"]
    return {"Version": fields["Version"], "Commit": fields["Commit"],
            "Tree": " / ".join([fields["Tree"][0], *fields["Tree"][1]]),
            "Debian": "{} ({}), {}".format(*debian) if debian else fields["Debian"],
            "Environment": fields.get("Environment", "(none recorded)"),
            "Command": f"bash {script}" if script != fields["Command"] else script}


def compare(published, rebuilt, todays_versions=False):
    """Says how the rebuilt release compares with the published one: 0 when
    the same bytes, from the same recorded fields and package versions; 1
    otherwise. Members are compared by their digests."""
    same = published.digest == rebuilt.digest and published.zip_name == rebuilt.zip_name
    print(f"published: {published.zip_name} {published.digest}")
    print(f"rebuilt:   {rebuilt.zip_name} {rebuilt.digest}")
    ours, theirs = decisive_fields(published), decisive_fields(rebuilt)
    fields = [name for name in ours if ours[name] != theirs[name]]
    old, new = published.packages, rebuilt.packages
    changed = [(name, old.get(name), new.get(name)) for name in sorted(set(old) | set(new))
               if old.get(name) != new.get(name)]
    if same and not fields and (todays_versions or not changed):
        print(f"the same bytes: {published.zip_name}")
    elif same:
        print(f"DIFFERENT: {published.zip_name}: the same bytes, from what the record does not "
              "name")
    else:
        print(f"DIFFERENT: {published.zip_name}")
        if published.zip_name != rebuilt.zip_name:
            print(f"  the rebuild is named {rebuilt.zip_name}")
        mine = {member.name: member for member in published.members}
        others = {member.name: member for member in rebuilt.members}
        for member in published.members:
            other = others.get(member.name)
            if other is None:
                print(member_line(member.name, ": not in the rebuild"))
            elif other.digest != member.digest:
                if member.name in OWN_MEMBERS:
                    print(f"  {member.name}: differs (published {member.digest}, "
                          f"rebuilt {other.digest})")
                else:
                    print(member_line(member.name, ": differs"))
                    print(f"    published {member.digest}\n    rebuilt   {other.digest}")
            elif member.stored() != other.stored():
                print(member_line(member.name, ": the same contents, stored differently"))
        for name in sorted(set(others) - set(mine)):
            print(member_line(name, ": only in the rebuild"))
        if {n: m.digest for n, m in mine.items()} == {n: m.digest for n, m in others.items()}:
            print("  every member's contents are the same: the archive is packed differently")
    for field in fields:
        print(room.marked(ours[field], f"{field}: recorded "))
        print(room.marked(theirs[field], f"{field}: rebuilt  "))
    if published.fields["Debian"] != rebuilt.fields["Debian"] and "Debian" not in fields:
        print(room.marked(published.fields["Debian"], "Debian: recorded "))
        print(room.marked(rebuilt.fields["Debian"], "Debian: rebuilt  ",
                          " (another point release)"))
    # Package names and versions are in Debian's syntax (is_package): no
    # blank, so no row of them can read as a line of the tools'.
    if changed:
        print("packages that differ from the record (recorded -> in the rebuild):")
        for name, was, now in changed:
            print(f"  {name}: {was or '(none)'} -> {now or '(none)'}")
    else:
        print(f"packages: the recorded versions of all {len(old)}")
    if fields:
        print(f"the rebuild's record differs in {', '.join(fields)}, which decide the bytes")
    if changed and not todays_versions:
        print("the rebuild did not use the recorded versions")
    return 0 if same and not fields and (todays_versions or not changed) else 1


# The members a release's zip holds, as pack.py names them: shown as the
# tools' own words. Any other name is a stranger's, and shown marked.
OWN_MEMBERS = ("qm2.exe", "README.txt", "LICENSE.txt")


def member_line(name, after):
    """A line of compare's about the member name: the release's own names
    as they are, any other quoted and marked, cut to the screen's width."""
    if name in OWN_MEMBERS:
        return f"  {name}{after}"
    return room.marked(name, "  ", after)


# The longest file name that diffoscope can unpack a member to (NAME_MAX of
# Linux's file systems, in bytes): it unpacks each member to a file named
# as the last part of its name (after its last /), and a longer one stops
# it, with "OSError: [Errno 36] File name too long" and no report.
NAME_BOUND = 255


def file_name_bytes(name):
    """The bytes of the file name that diffoscope unpacks the member name to."""
    return len(name.rsplit("/", 1)[-1].encode("utf-8", "replace"))


def unreportable(published_names, rebuilt_names):
    """Says what of the two zips' member names diffoscope's report needs
    told before it runs: members that are not the published release's, and
    names that diffoscope cannot unpack. Returns whether there is such a
    name (and so no report can be made)."""
    extra = [name for name in rebuilt_names if name not in published_names]
    missing = [name for name in published_names if name not in rebuilt_names]
    if extra or missing:
        say(f"the rebuilt zip's members are not the published release's "
            f"{len(published_names)}: {len(extra)} more, {len(missing)} missing")
        for name in extra[:MEMBERS_NAMED]:
            print(member_line(name, ": only in the rebuild"))
        for name in missing[:MEMBERS_NAMED]:
            print(member_line(name, ": not in the rebuild"))
        if len(extra) > MEMBERS_NAMED or len(missing) > MEMBERS_NAMED:
            print(f"  (the first {MEMBERS_NAMED} of each named)")
    long = [name for name in dict.fromkeys([*published_names, *rebuilt_names])
            if file_name_bytes(name) > NAME_BOUND]
    if long:
        say(f"no report of the difference: diffoscope cannot unpack a member whose name is "
            f"longer than {NAME_BOUND} bytes (after its last /), a file name's most (it stops "
            f"with 'File name too long'), so it is not run; the zips hold {len(long)}:")
        for name in long[:MEMBERS_NAMED]:
            print(room.marked(name, f"  {file_name_bytes(name)} bytes: "))
    return bool(long)


# How many odd member names a message names.
MEMBERS_NAMED = 10


def failure(log):
    """The last line of the last Python traceback in diffoscope's log (the
    error that stopped it), or None."""
    found, last = False, None
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                text = line.rstrip("\n").removeprefix(room.MARK)
                if text == "Traceback (most recent call last):":
                    found, last = True, None
                elif found and last is None and text and not text.startswith(" "):
                    last = text
    except OSError:
        return None
    return last


def report(published, rebuilt, html, published_names=(), rebuilt_names=()):
    """diffoscope's report of the two zips: its text on the terminal, and
    HTML into the file html. diffoscope goes into the archive: the headers
    field by field, and each member that differs (a text diff of the text,
    the sections of the exe). It runs in a room (room.host_room) on copies
    of the two, with its own bounds on the report, the input it reads and
    its time; what it writes is read as a stranger's file. The members'
    names (the zips' own, as published.Release read them) are told first
    where they are not the same or cannot be unpacked; and where diffoscope
    fails or is stopped, the reason is said."""
    if unreportable(list(published_names), list(rebuilt_names)):
        return
    if shutil.which("diffoscope") is None:
        say("diffoscope is not installed, so there is no report of the difference: "
            "bash scripts/setup.sh rebuild installs it")
        return
    reason = room.unsealable()
    if reason:
        say(f"no report of the difference: diffoscope runs only in a room, which this machine "
            f"cannot make ({reason}); the files are there to compare by hand")
        return
    say(f"diffoscope's report of the two zips (also in {html}):")
    sys.stdout.flush()
    work = tempfile.mkdtemp(prefix="qm2-report.", dir=WORK)
    try:
        # Open to the room's user, who reads the copies.
        os.chmod(work, 0o755)
        readable = {}
        for side, path in (("published", published), ("rebuilt", rebuilt)):
            os.mkdir(os.path.join(work, side), 0o755)
            copy = os.path.join(work, side, os.path.basename(path))
            shutil.copyfile(path, copy, follow_symlinks=False)
            os.chmod(copy, 0o644)
            readable[f"{side}/{os.path.basename(path)}"] = copy
        logged = os.path.join(os.path.dirname(html), "diffoscope.log")
        output = room.Output(logged, mark=room.MARK)
        command = ["diffoscope", "--no-progress", "--text", "-", "--text-color=never",
                   "--html", "/tmp/report.html", f"--max-report-size={REPORT_BOUND}",
                   f"--max-text-report-size={REPORT_BOUND}", f"--max-page-size={REPORT_BOUND}",
                   "--max-diff-block-lines=1024",
                   f"--timeout={DIFFOSCOPE_SECONDS}", *(f"/in/{name}" for name in readable)]
        made = os.path.join(work, "report.html")
        status = room.host_room(command, readable, output, REPORT_MINUTES, space=REPORT_SPACE,
                                env=(("LC_ALL", "C.UTF-8"), ("TZ", "UTC0")),
                                collect=("/tmp/report.html", made, 2 * REPORT_BOUND))
        output.close()
        # An error diffoscope does not catch ends it with Python's status 1,
        # which is also its status for a difference: its traceback tells.
        error = failure(logged)
        if status is None:
            say(f"diffoscope was stopped by its time-out ({REPORT_MINUTES} min): its report "
                "is incomplete or missing")
        elif status not in (0, 1) or error:
            say(f"diffoscope ended with status {status}"
                + (", on an error" if error else "") + ": its report is incomplete or missing")
        if error:
            print(room.marked(error, "  its last error: "))
        cut = cut_short(logged)
        if cut:
            say(f"diffoscope's report is incomplete: it stopped at {' and '.join(cut)}")
        copy_report(made, html)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# diffoscope's bounds: each report's size, and its time (the room's, and
# diffoscope's own, a minute less, after which it ends its report early).
REPORT_BOUND = 16 << 20
REPORT_MINUTES = 15
DIFFOSCOPE_SECONDS = REPORT_MINUTES * 60 - 60


def cut_short(log):
    """The bounds at which diffoscope ended its report early, as its log
    (its text report, marked) notes them: it ends with its status for a
    difference all the same."""
    notes = {"Timeout exceeded; details may be incomplete.":
             f"its own time-out ({DIFFOSCOPE_SECONDS} s)",
             "Max text output size reached.": f"its report's bound ({REPORT_BOUND >> 20} MiB)"}
    found = []
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                for note, bound in notes.items():
                    if note in line and bound not in found:
                        found.append(bound)
    except OSError:
        pass
    return found
# What diffoscope may unpack at once: far more than a release holds.
REPORT_SPACE = 512 << 20


def copy_report(made, html):
    """Copies the report the room made to html: a regular file, never
    through a link, at most REPORT_BOUND bytes and a little."""
    try:
        fd = os.open(made, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        say(f"diffoscope made no HTML report ({error.strerror})")
        return
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            say("diffoscope's HTML report is not a file: not kept")
            return
        with open(html, "wb") as kept:
            kept.write(f.read(2 * REPORT_BOUND))


# The clean root.

def id_ranges(path):
    """(owner, first, count) of each range of subordinate ids in path
    (/etc/subuid or /etc/subgid)."""
    ranges = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.strip().split(":")
                if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                    ranges.append((fields[0], int(fields[1]), int(fields[2])))
    except OSError:
        pass
    return ranges


def rootless_problems():
    """What this machine lacks for a root made without root: [] when
    nothing, or what is missing and how an administrator adds it."""
    entry = pwd.getpwuid(os.geteuid())
    user = entry.pw_name
    problems = []
    for program in ("mmdebstrap", "newuidmap", "newgidmap"):
        if shutil.which(program) is None:
            package = "mmdebstrap" if program == "mmdebstrap" else "uidmap"
            problems.append(f"{program} is not installed: bash scripts/setup.sh rebuild "
                            f"installs it (Debian's {package})")
    ranges = {path: id_ranges(path) for path in ("/etc/subuid", "/etc/subgid")}
    short = [path for path, found in ranges.items()
             if sum(count for owner, _, count in found if owner in (user, str(entry.pw_uid)))
             < 65536]
    if short:
        # A range past every range given already.
        start = max([100000] + [first + count for found in ranges.values()
                                for _, first, count in found])
        ids = f"{start}-{start + 65535}"
        problems.append(f"{' and '.join(short)} give {user} fewer than 65536 subordinate ids, "
                        "which a root made without root maps its users to: as root, run "
                        f"usermod --add-subuids {ids} --add-subgids {ids} {user}")
    status, output = published.run("unshare", "--user", "--map-root-user", "true")
    if status != 0:
        settings = []
        for name in ("user/max_user_namespaces", "kernel/unprivileged_userns_clone",
                     "kernel/apparmor_restrict_unprivileged_userns"):
            try:
                with open(f"/proc/sys/{name}", encoding="utf-8") as f:
                    settings.append(f"{name.replace('/', '.')} = {f.read().strip()}")
            except OSError:
                pass
        problems.append("this machine does not let users make user namespaces (unshare: "
                        f"{output.strip()}; {', '.join(settings)}): as root, allow them with "
                        "sysctl (user.max_user_namespaces above 0, "
                        "kernel.unprivileged_userns_clone = 1 where it exists, "
                        "kernel.apparmor_restrict_unprivileged_userns = 0 where it exists)")
    return problems


def read_packages(path):
    """The "NAME VERSION" lines of a list of packages (NAME may be
    arch-qualified, as zlib1g:amd64); blank lines and lines starting with #
    skipped."""
    packages, first = {}, {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise Refused(f"{path}: {getattr(error, 'strerror', None) or error}")
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = line.split()
        if len(words) != 2 or not is_package(*words):
            raise Refused(f"{path}: line {number}, '{line}', is not a package and its version "
                          "(NAME VERSION)")
        if words[0] in packages:
            raise Refused(f"{path}: line {number} names {words[0]} again (line "
                          f"{first[words[0]]})")
        packages[words[0]], first[words[0]] = words[1], number
    if not packages:
        raise Refused(f"{path} names no packages")
    return packages


# What a record's Packages may make a rebuild fetch. 0.2.2.74-3 records 23
# packages, whose install downloads 173 MiB in 101 files with all they
# depend on (the mingw-w64 compilers are most of it): room for a toolchain
# half as large again and eight times the packages, and far below what
# a page that adds a large package asks for. The count is refused before
# anything is made, the download once the root's apt has read the
# archive's lists and before it fetches any recorded package
# (hooks/extract-check-versions).
PACKAGES_BOUND = 200
DOWNLOAD_BOUND = 256 << 20


def bounded_count(packages):
    """Refuses more recorded packages than a rebuild installs."""
    if len(packages) > PACKAGES_BOUND:
        raise Refused(f"the record names {len(packages)} packages, more than the "
                      f"{PACKAGES_BOUND} that a rebuild installs at recorded versions: refused "
                      "before anything is fetched")


# The hooks that run in and around the root, as files of their own that a
# reviewer can read and run alone (each says how at its top).
HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hooks")


# The build's packages, as the commit's setup script lists them, into a
# file of the build user's home (room.py names reads what the room left).
LIST_PACKAGES = 'bash scripts/setup.sh build --list > "$HOME/build-packages.txt"'


def hook(name, *args):
    """An mmdebstrap hook's text that runs hooks/NAME with the root ($1) and
    args."""
    return " ".join([shlex.quote(os.path.join(HOOKS, name)), '"$1"',
                     *(shlex.quote(arg) for arg in args)])


def room_hook(*args):
    """An mmdebstrap hook's text that runs room.py with the root ($1)."""
    return " ".join([*room.PYTHON, shlex.quote(os.path.join(os.path.dirname(HOOKS), "room.py")),
                     shlex.quote(args[0]), '"$1"', *(shlex.quote(arg) for arg in args[1:])])


# What the build's output may hold, as the room measured it before packing.
ENTRY_BOUND = room.ENTRY_BOUND


def copy_out(packed, out):
    """Copies the build's output, as packed in the tar file packed, into the
    folder out: only folders and regular files, each below the bounds, none
    outside out. A link, device, FIFO or anything else is refused and named,
    as is a name that leads out of the folder; nothing that the build names is
    ever opened or followed, since it is only ever read from the tar."""
    refused, total, count = [], 0, 0
    os.makedirs(out, exist_ok=True)
    try:
        fd = os.open(packed, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f"the build's output: {error.strerror}")
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise Refused("the build's output is not a file")
        try:
            with tarfile.open(fileobj=f, mode="r|") as tar:
                for member in tar:
                    count += 1
                    if count > ENTRY_BOUND:
                        raise Refused(f"the build's output holds more than {ENTRY_BOUND} "
                                      "files and folders")
                    name = os.path.normpath(member.name)
                    parts = name.split(os.sep)
                    if name == ".":
                        continue
                    # Names as a stranger's: quoted after the mark, a
                    # control character (a terminal's escape code) escaped.
                    if os.path.isabs(name) or ".." in parts or not name:
                        refused.append(room.refusal(member.name, "a name outside the folder"))
                    elif member.isdir():
                        make_folders(out, parts)
                    elif member.isreg():
                        why = room.too_large(member.size, total)
                        if why:
                            refused.append(room.refusal(name, why))
                        else:
                            total += member.size
                            folder = make_folders(out, parts[:-1])
                            write_file(folder, parts[-1], tar.extractfile(member))
                    else:
                        kind = ("a symbolic link" if member.issym() else
                                "a hard link" if member.islnk() else
                                "a FIFO" if member.isfifo() else
                                "a device" if member.isdev() else "not a regular file")
                        refused.append(room.refusal(name, kind))
        except tarfile.TarError as error:
            raise Refused(f"the build's output cannot be read: {error}")
    if refused:
        raise room.refused_output(refused)


def make_folders(out, parts):
    """out/PARTS..., made as folders where missing: refused where one is
    there as anything but a folder."""
    path = out
    for part in parts:
        path = os.path.join(path, part)
        try:
            os.mkdir(path, 0o755)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                raise Refused(f"{path} is there already, and not as a folder")
    return path


def write_file(folder, name, data):
    """Writes the stream data to folder/name, never through a link."""
    fd = os.open(os.path.join(folder, name),
                 os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
    with os.fdopen(fd, "wb") as f:
        shutil.copyfileobj(data, f, 1 << 20)


def in_root(debian, commit, command, out, packages=None, as_root=False, minutes=60,
            cache=None, log=None):
    """Runs command in a fresh clone of commit, in a clean root of the
    Debian release; /root/out is copied to out. What the run prints is
    shown escaped and kept in log (default OUT.log, beside out). Returns 0, the
    status of a failure, or LACKS_VERSIONS when the archive lacks a version
    of packages (then nothing was built). A time-out, SIGTERM or Ctrl-C
    stops it; whatever way it ends, what it left is removed and said.
    The recorded packages are bounded in count (PACKAGES_BOUND) before
    anything is made, and in what they download with all they depend on
    (DOWNLOAD_BOUND) before any of them is fetched; the package cache takes
    only the debs of what dpkg installed, once the versions are confirmed."""
    if packages:
        bounded_count(packages)
    codename = published.CODENAMES[debian]
    mirror, security, mirror_from = mirrors()
    euid = os.geteuid()
    sudo = []
    if euid == 0:
        mode = "root"
        say("making the root as root (mode root): this user is root")
    elif as_root:
        if shutil.which("sudo") is None:
            raise Refused("--as-root: there is no sudo here; run it as root")
        mode, sudo = "root", ["sudo", "--"]
        say("making the root as root (mode root, through sudo), as --as-root asks")
    else:
        problems = rootless_problems()
        if problems:
            raise Refused("a root made without root needs what this machine lacks:\n  "
                          + "\n  ".join(problems)
                          + "\nor rebuild as root instead: --as-root (through sudo)")
        mode = "unshare"
        say(f"making the root as {pwd.getpwuid(euid).pw_name}, without root "
            "(mode unshare: a user namespace of its own)")
    if cache is None:
        home = os.environ.get("XDG_CACHE_HOME") or os.path.join(
            pwd.getpwuid(euid).pw_dir, ".cache")
        cache = os.path.join(home, "qm2-rebuild", codename)
    cache = os.path.realpath(cache)
    for path in (cache, out):
        if re.search(r"\s", path):
            raise Refused(f"{path}: mmdebstrap's copies take no path with blanks")
    os.makedirs(cache, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qm2-root.", dir=WORK)
    # mmdebstrap's own folders (its root, its gpg home) go into work/tmp,
    # where the root's users of a root made without root must pass.
    os.chmod(work, 0o711)
    scratch = os.path.join(work, "tmp")
    os.mkdir(scratch, 0o711)
    previous = signal.signal(signal.SIGTERM, interrupted)
    try:
        # The clone, as git holds the commit: none of the caller's settings,
        # and nothing but the commit and its history.
        clone = os.path.join(work, "qm2")
        room.clone(repo.SOURCES, commit, clone, repo.GIT_ENV)
        say(f"a fresh clone of {commit[:12]} goes to /root/qm2; Debian's archive: {mirror}, "
            f"security updates: {security} (from {mirror_from})")
        include = ["git", "ca-certificates"]
        hooks = ["--setup-hook=mkdir -p \"$1\"/var/cache/apt/archives",
                 f"--setup-hook=sync-in {cache} /var/cache/apt/archives/"]
        if packages:
            # A record's lines too: mmdebstrap splits --include at commas.
            odd = [f"{n} {v}" for n, v in sorted(packages.items()) if not is_package(n, v)]
            if odd:
                raise Refused(f"not a package and its version: {', '.join(odd)}")
            listed = os.path.join(work, "packages.txt")
            with open(listed, "w", encoding="utf-8") as f:
                f.write("".join(f"{n} {v}\n" for n, v in sorted(packages.items())))
            include += [f"{n}={v}" for n, v in sorted(packages.items())]
            # The check's verdict comes out before the run stops on it.
            hooks += [f"--extract-hook=upload {listed} /root/recorded-packages.txt",
                      f"--extract-hook={hook('extract-check-versions', str(DOWNLOAD_BOUND))}"
                      " || true",
                      f"--extract-hook=download /root/lacking.txt {work}/lacking.txt",
                      "--extract-hook=touch \"$1\"/root/too-large.txt",
                      f"--extract-hook=download /root/too-large.txt {work}/too-large.txt",
                      "--extract-hook=[ ! -s \"$1\"/root/lacking.txt ] && "
                      "[ ! -s \"$1\"/root/too-large.txt ]",
                      f"--customize-hook={hook('customize-check-installed')}"]
        # The cache goes out before the build runs; the build runs sealed
        # (room.py build) and leaves its output packed, which is read here
        # taking only regular files and folders.
        hooks += [f"--customize-hook=copy-in {clone} /root"]
        if not packages:
            # No versions recorded: the packages the commit's build asks for,
            # as its setup script lists them (run sealed), from the archive.
            hooks += [f"--customize-hook={room_hook('build', LIST_PACKAGES)}",
                      f"--customize-hook={hook('customize-install-listed')}"]
        # Into the cache go only the debs of what dpkg installed (after the
        # recorded versions are confirmed): nothing fetched and left
        # unused, nothing half downloaded.
        hooks += [f"--customize-hook={hook('customize-keep-installed')}",
                  f"--customize-hook=sync-out /var/cache/apt/archives {cache}",
                  f"--customize-hook={room_hook('build', command)}",
                  f"--customize-hook=download /root/qm2-out.tar {work}/out.tar"]
        mmdebstrap = [*sudo, "mmdebstrap", f"--mode={mode}", "--variant=apt", "--quiet",
                      "--skip=download/empty", "--skip=essential/unlink",
                      f"--include={','.join(include)}",
                      "--aptopt=APT::Get::allow-downgrades \"true\"",
                      "--aptopt=Acquire::Check-Valid-Until \"false\""
                      if mirror_from == "QM2_DEBIAN_MIRROR" else "",
                      *hooks, codename, "/dev/null",
                      f"deb {mirror} {codename} main",
                      f"deb {mirror} {codename}-updates main",
                      f"deb {security} {codename}-security main"]
        mmdebstrap = [word for word in mmdebstrap if word]
        say(f"in a clean Debian {debian} ({codename}) root, for at most {minutes:g} min: "
            f"{shown_path(command)}")
        started = time.monotonic()
        env = {**os.environ, "TMPDIR": scratch, "LC_ALL": "C.UTF-8"}
        output = room.Output(log or out.rstrip("/") + ".log")
        try:
            status = room.run(mmdebstrap, output, float(minutes), env=env)
        finally:
            output.close()
        if status is None:
            raise Refused(f"Debian {debian} ({codename}): stopped after {minutes:g} min")
        if sudo:
            published.run("sudo", "--", "chown", "-R", f"{euid}:{os.getegid()}", cache,
                          os.path.join(work, "out.tar"))
        lacking = os.path.join(work, "lacking.txt")
        if os.path.exists(lacking) and os.path.getsize(lacking):
            with open(lacking, encoding="utf-8") as f:
                say("the archive lacks recorded versions:\n" + f.read().rstrip())
            say("nothing was built: point QM2_DEBIAN_MIRROR (and "
                "QM2_DEBIAN_SECURITY) at an archive that still has them, such as Debian's "
                "snapshot archive of the record's date, or rebuild with the archive's versions "
                "(--todays-versions), which may not give the same bytes")
            return published.LACKS_VERSIONS
        too_large = os.path.join(work, "too-large.txt")
        if os.path.exists(too_large) and os.path.getsize(too_large):
            with open(too_large, encoding="utf-8", errors="replace") as f:
                lines = [shown_path(line) for line in f.read(1 << 16).splitlines()]
            raise Refused("the recorded versions are not fetched:\n" + "\n".join(lines)
                          + "\nnothing was downloaded for them, and the package cache is as "
                          "it was")
        say(f"in Debian {debian} ({codename}): {'passed' if status == 0 else 'failed'}, "
            f"status {status}, in {time.monotonic() - started:.0f} s")
        if status == 0:
            copy_out(os.path.join(work, "out.tar"), out)
        return status
    finally:
        signal.signal(signal.SIGTERM, previous)
        removed = room.leftovers(scratch, sudo, mode == "unshare")
        if removed:
            say(f"removed what the run left: {'; '.join(removed)}")
        shutil.rmtree(work, ignore_errors=True)


def interrupted(number, frame):
    """SIGTERM, taken as Ctrl-C: the run stops, and what it left goes."""
    raise KeyboardInterrupt


# Rebuilding a published release.

def rebuild_checks(folder, key):
    """The checks before a rebuild: the folder whole, its record one that
    can be rebuilt here, how it stands to the log, and the key that will
    sign the same bytes. Returns (release, Debian number)."""
    release = Release(folder)
    say(f"{release.zip_name} and {release.record_name} match {SUMS}, and the record's sums "
        "match the zip")
    fields = release.fields
    say(f"the record: {release.release}, commit {fields['Commit']}, tree "
        f"{fields['Tree'][0].split(':')[0]}, Debian {fields['Debian']}")
    debian = repo.check(release)
    # The Command that the root runs: the build script and its output
    # folder, and nothing else; refused here, before any root is made.
    repo.build_command(fields["Command"])
    logged = log.log_entry(release.release)
    if logged is None:
        say(f"{LOG}/{release.release}/ is not in this checkout's log (yet)")
    elif logged[0].sums != release.sums:
        raise Refused(f"the folder's {SUMS} is not the one logged in {LOG}/{release.release}/: "
                      "these are not the published files")
    else:
        say(f"{SUMS} is the one logged in {LOG}/{release.release}/")
    if key:
        signer, print_of = keys.may_sign(key)
        if logged is None:
            raise Refused(f"--sign: {release.release} is not in the log yet; a rebuilder signs "
                          "what the team has logged")
        say(f"the same bytes will be signed by {signer} with {print_of}")
    return release, debian


def host_line_ends():
    """Refuses a checkout whose shell scripts that the rebuild runs here have
    CRLF line ends despite .gitattributes (a local attribute, a copy made
    without git): bash would stumble over them."""
    for name in ("debian-archive.sh", "setup.sh"):
        with open(os.path.join(repo.SOURCES, "scripts", name), "rb") as f:
            if b"\r" in f.read():
                raise Refused(f"scripts/{name} has CRLF line ends, not the LF that "
                              ".gitattributes gives: a local attribute or a copy changed them; "
                              "clone again with git")


def rebuild(args):
    started = time.monotonic()
    if not args.check:
        host_line_ends()
    release, debian = rebuild_checks(args.dir, args.sign)
    script = repo.build_script(release.fields)
    if not args.todays_versions:
        bounded_count(release.packages)
    if args.check:
        say(f"checked: it would rebuild commit {release.fields['Commit']} in a clean Debian "
            f"{debian} root" + ("" if args.todays_versions else
                                f", with the {len(release.packages)} recorded package versions")
            + f", with the commit's bash {script}")
        return 0
    if args.todays_versions:
        say("with today's versions of the archive, not the recorded ones (--todays-versions)")
    work = tempfile.mkdtemp(prefix="qm2-rebuild.", dir=WORK)
    keep = False
    try:
        # The Command as recorded: its output folder is one of /root/out's.
        command = release.fields["Command"]
        _, output = repo.build_command(command)
        status = in_root(debian, release.fields["Commit"], command,
                         os.path.join(work, "out"),
                         None if args.todays_versions else release.packages,
                         args.as_root, args.timeout or 60, args.cache)
        if status == published.LACKS_VERSIONS:
            return status
        if status != 0:
            raise Refused(f"the rebuild in Debian {debian} failed (status {status})")
        rebuilt = os.path.join(work, "out", os.path.basename(output))
        # What the build left, read as a stranger's: not even the folder
        # may be a link.
        again = Release(published.Folder(rebuilt, follow=False))
        result = compare(release, again, args.todays_versions)
        if result != 0:
            keep = True
            say(f"kept the rebuilt files in {rebuilt}, and the log of its root in "
                f"{work}/out.log")
            if release.digest != again.digest:
                report(os.path.join(os.path.abspath(args.dir), release.zip_name),
                       os.path.join(rebuilt, again.zip_name),
                       os.path.join(work, "diffoscope.html"),
                       [m.name for m in release.members], [m.name for m in again.members])
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    if result == 0 and args.sign:
        target, signer, print_of = keys.sign(args.sign, args.dir)
        say(f"signed the same bytes: {target}, by {signer} with {print_of}")
        name, written = log.log_release(args.dir)
        say(f"{LOG}/{name}/: wrote {', '.join(written) or 'nothing new'}; commit it "
            f"(git add {LOG}/{name} && git commit)")
    elif args.sign:
        say("not signed: the rebuild did not give the same bytes")
    say(f"took {time.monotonic() - started:.0f} s")
    return result


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1], add_help=False,
                                     allow_abbrev=False)
    parser.add_argument("verb", choices=("rebuild", "compare", "root"))
    parser.add_argument("paths", nargs="*")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--todays-versions", action="store_true")
    parser.add_argument("--sign")
    parser.add_argument("--as-root", action="store_true")
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--cache")
    parser.add_argument("--commit")
    parser.add_argument("--command")
    parser.add_argument("--out")
    parser.add_argument("--packages")
    parser.add_argument("--repo", help="the git checkout whose keys and log count (default: "
                        "the one these scripts are in)")
    args = parser.parse_args()
    if args.repo:
        repo.SOURCES = os.path.realpath(args.repo)
    wanted = {"rebuild": 1, "compare": 2, "root": 1}
    if len(args.paths) != wanted[args.verb] or (args.timeout is not None and args.timeout <= 0):
        parser.print_usage(sys.stderr)
        return 2
    try:
        if args.verb == "rebuild":
            if not os.path.isdir(args.paths[0]):
                print(f"rebuild: {args.paths[0]} is not a folder", file=sys.stderr)
                return 2
            args.dir = args.paths[0]
            return rebuild(args)
        if args.verb == "compare":
            # (Not named published: that is the module, here as elsewhere.)
            ours, theirs = Release(args.paths[0]), Release(args.paths[1])
            result = compare(ours, theirs, args.todays_versions)
            if ours.digest != theirs.digest:
                report(os.path.join(args.paths[0], ours.zip_name),
                       os.path.join(args.paths[1], theirs.zip_name),
                       os.path.join(os.path.dirname(os.path.abspath(args.paths[1])),
                                    "diffoscope.html"),
                       [m.name for m in ours.members], [m.name for m in theirs.members])
            return result
        if args.paths[0] not in published.ROOTS or not (args.commit and args.command and args.out):
            parser.print_usage(sys.stderr)
            return 2
        status, commit = repo.git("rev-parse", "--verify", "-q", f"{args.commit}^{{commit}}")
        if status != 0:
            raise Refused(f"{args.commit} is no commit of {repo.SOURCES}")
        try:
            packages = read_packages(args.packages) if args.packages else None
        except Refused as error:
            print(f"root: {error}", file=sys.stderr)
            return 2
        status = in_root(args.paths[0], commit.strip(), args.command,
                         os.path.realpath(args.out), packages, args.as_root,
                         args.timeout or 60, args.cache)
        return status if status in (0, published.LACKS_VERSIONS) else 1
    except Refused as error:
        print(f"{args.verb}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{args.verb}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
