#!/usr/bin/env python3
"""The cases of check_fields.sh, which makes REPO (a commit holding
release-tools/build.sh) and says the host's ARCHITECTURE. Each release
folder goes under WORK.

    check_fields.py SRC REPO COMMIT ARCHITECTURE WORK UNSCRIPTED

UNSCRIPTED is a commit of REPO's history that does not hold the build
script.
"""
import contextlib
import hashlib
import io
import os
import re
import subprocess
import sys
import warnings
import zipfile

src, repo, commit, arch, work, unscripted = sys.argv[1:]
sys.path.insert(0, os.path.join(src, "release-tools", "libexec"))
import archive  # noqa: E402
from published import Entry, Refused, Release  # noqa: E402

RELEASE = "9.9.9.9"
ZIP, RECORD = f"qm2-{RELEASE}.zip", f"qm2-{RELEASE}-build.txt"
OTHER_ARCH = "arm64" if arch != "arm64" else "amd64"
CHUNK = 1 << 20
# A zip that holds a name twice is a case below, not a mistake here.
warnings.filterwarnings("ignore", "Duplicate name")


def fail(text, output=""):
    sys.exit(f"FAIL: {text}" + (f"\n{output}" if output else ""))


def page(name, members=None, packages=("cmake 3.25.1-1", "make 4.3-4.1"), listed=None,
         edit=None, sums=None, **fields):
    """A release folder whose files agree with each other: members as
    [(name, bytes, or a count of MiB of zeros streamed)], the first listed
    of them (all by default) in the record, the record's fields as written
    by the release tools but for those given; edit(text) changes the
    record's text and sums(text) SHA256SUMS's, the sums of the record
    rewritten to match."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    members = members or [("qm2.exe", b"MZ" + bytes(3000)), ("README.txt", b"read me\r\n")]
    files = []
    with zipfile.ZipFile(os.path.join(folder, ZIP), "w", zipfile.ZIP_DEFLATED) as packed:
        for member, data in members:
            digest = hashlib.sha256()
            with packed.open(member, "w", force_zip64=isinstance(data, int)) as f:
                for chunk in ([bytes(CHUNK)] * data if isinstance(data, int) else [data]):
                    f.write(chunk)
                    digest.update(chunk)
            files.append(f"{digest.hexdigest()}  {member}")
    files = files if listed is None else files[:listed]
    with open(os.path.join(folder, ZIP), "rb") as f:
        files.append(f"{hashlib.sha256(f.read()).hexdigest()}  {ZIP}")
    values = {"Date": "2026-01-02", "Debian": f"12.11 (bookworm), {arch}",
              "Command": "bash release-tools/build.sh /root/out/dist", **fields}
    record = "\n".join([
        f"qm2 {RELEASE}: how this release was built", "", f"Version: {RELEASE}",
        f"Date: {values['Date']}", f"Commit: {commit}", "Tree: clean",
        f"Debian: {values['Debian']}",
        "Environment: HOME=/nonexistent LC_ALL=C.UTF-8 PATH=/usr/bin:/bin TZ=UTC0; umask 022",
        f"Command: {values['Command']}", "Packages:", *[f" {line}" for line in packages],
        "Files:", *[f" {line}" for line in files]]) + "\n"
    record = edit(record) if edit else record
    with open(os.path.join(folder, RECORD), "w", encoding="utf-8") as f:
        f.write(record)
    text = f"{files[-1]}\n{hashlib.sha256(record.encode()).hexdigest()}  {RECORD}\n"
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        f.write(sums(text) if sums else text)
    return folder


def tool(*command):
    """(status, output) of a release tool."""
    done = subprocess.run(command, capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


def check(folder):
    return tool("bash", os.path.join(src, "release-tools", "rebuild.sh"), folder, "--check",
                "--repo", repo)


# rebuild.sh --check: the good record passes, and so does one that names a
# package of two architectures (two packages to apt); each other is
# refused, with its cause. The bound on what a zip inflates to is on the
# whole zip, not on each member; a package is named once, in the form a
# rebuild installs; the Date is the YYYY-MM-DD the release tools write, in
# ASCII digits; the Debian release is one a clean root is made of, on this
# machine's architecture.
for name, packages in [("good", ["cmake 3.25.1-1", "make 4.3-4.1"]),
                       ("multiarch", [f"zlib1g:{arch} 1:1.2.13.dfsg-1",
                                      f"zlib1g:{OTHER_ARCH} 1:1.2.13.dfsg-1"]),
                       ("most-packages", [f"pkg{n} 1.0-1" for n in range(200)])]:
    status, output = check(page(name, packages=packages))
    if status != 0 or f"checked: it would rebuild commit {commit}" not in output:
        fail(f"rebuild.sh --check refuses the {name} record (status {status})", output)
CASES = [
    ("two-members", {"members": [("qm2.exe", 200), ("README.txt", 200)]},
     f"{ZIP}: its members inflate to more than 256 MiB"),
    ("package-twice", {"packages": ["make 4.3-4.1", "cmake 3.25.1-1", "make 4.3-4.2"]},
     "the build record's package line 'make 4.3-4.2' is not 'NAME VERSION', or repeats"),
    ("package-again", {"packages": ["make 4.3-4.1", "make 4.3-4.1"]},
     "the build record's package line 'make 4.3-4.1' is not 'NAME VERSION', or repeats"),
    ("package-native", {"packages": [f"make:{arch} 4.3-4.2", "make 4.3-4.1"]},
     "the build record's package line 'make 4.3-4.1' is not 'NAME VERSION', or repeats"),
    # One package more than a rebuild installs: refused by the count, before
    # any root is made or anything fetched.
    ("packages-past-bound", {"packages": [f"pkg{n} 1.0-1" for n in range(201)]},
     "the record names 201 packages, more than the 200 that a rebuild installs at recorded "
     "versions"),
    # What a rebuild's root would refuse to install, refused as the record
    # is read.
    *[(f"package-{n}", {"packages": ["cmake 3.25.1-1", line]},
       f"the build record's package line {line!r} is not 'NAME VERSION'")
      for n, line in enumerate(["make 4.3-4.1,zlib1g=1", "make v4.3", "m 1", "Make 4.3-4.1",
                                "make 4.3-4.1 extra", "make  4.3-4.1", "make"])],
    *[(f"date-{n}", {"Date": date}, f"the build record's Date {date!r} is not a date")
      for n, date in enumerate(["2026-W01-5", "20260102", "2026-002", "2026-13-01",
                                "2026-02-30", "2026-1-02", "\uff12\uff10\uff12\uff16-01-02",
                                "2026-01-02T00:00"])],
    ("old-debian", {"Debian": f"11.11 (bullseye), {arch}"},
     "is not one that a clean root is made of here"),
    ("not-debian", {"Debian": "not Debian"}, "is not one that a clean root is made of here"),
    ("codename", {"Debian": f"12.11 (trixie), {arch}"}, "Debian 12 is not trixie"),
    ("no-point", {"Debian": f"12 (bookworm), {arch}"}, "is not 'NUMBER (CODENAME), ARCHITECTURE'"),
    ("digits", {"Debian": f"1\u0662.11 (bookworm), {arch}"},
     "is not 'NUMBER (CODENAME), ARCHITECTURE'"),
    ("architecture", {"Debian": f"12.11 (bookworm), {OTHER_ARCH}"},
     f"the record's architecture {OTHER_ARCH} is not this machine's ({arch})"),
    ("debian-tail", {"Debian": f"12.11 (bookworm), {arch} and more"},
     "is not 'NUMBER (CODENAME), ARCHITECTURE'"),
    # Each file and field exactly where and as the release tools write it:
    # SHA256SUMS lists the zip and the record alone; the fields in their
    # order; the Files the zip's members, in its order, none twice; the
    # Version the release's whole name; the Commit a commit's full id that
    # holds the build script named; the Tree one of its forms; no text on
    # the line of Packages or Files.
    ("sums-extra", {"sums": lambda text: text + f"{'0' * 64}  evil.exe\n"},
     "SHA256SUMS must list the zip and then its build record, of one release, and nothing else"),
    ("field-order", {"edit": lambda text: re.sub(r"(Version: .*\n)(Date: .*\n)", r"\2\1", text)},
     "field Version after Date"),
    ("files-order", {"edit": lambda text: re.sub(r"( \S+  qm2\.exe\n)( \S+  README\.txt\n)",
                                                 r"\2\1", text)},
     "Files do not match the zip"),
    ("member-twice", {"members": [("qm2.exe", b"MZ" + bytes(3000)), ("README.txt", b"read me\r\n"),
                                  ("qm2.exe", b"MZ" + bytes(3000))], "listed": 2},
     "Files do not match the zip"),
    # (UNSCRIPTED's parent holds the build script.)
    ("commit-parent", {"edit": lambda text: text.replace(f"Commit: {commit}",
                                                         f"Commit: {unscripted}~1")},
     "names no commit"),
    ("unscripted", {"edit": lambda text: text.replace(f"Commit: {commit}", f"Commit: {unscripted}")},
     f"which commit {unscripted[:12]} does not hold"),
    ("other-script", {"Command": "bash tools/other/build.sh /root/out/dist"},
     "not one of the release's build scripts"),
    ("tree-tail", {"edit": lambda text: text.replace("Tree: clean\n",
                                                     "Tree: clean\n plus 1 change: src/main.cpp\n")},
     "the build record's Tree 'clean' with 1 line(s) under it is none of the forms"),
    ("packages-head", {"edit": lambda text: text.replace("Packages:\n", "Packages: gcc 99.0-1\n")},
     "Packages holds text on its own line ('gcc 99.0-1')"),
    ("files-head", {"edit": lambda text: text.replace("Files:\n", "Files: and evil.dll\n")},
     "Files holds text on its own line ('and evil.dll')"),
    ("files-zip", {"edit": lambda text: re.sub(r" [0-9a-f]{64}  (qm2-.*\.zip)\n", f" {'1' * 64}  \\1\n",
                                               text)},
     "the build record's Files do not end with the zip's line in SHA256SUMS"),
]


def revision(name):
    """A page whose zip and record are named as RELEASE's revision -2 while
    the record's title and Version say RELEASE: a record of another
    release, its name a prefix of the page's."""
    folder, other = page(name), f"{RELEASE}-2"
    with open(os.path.join(folder, RECORD)) as f:
        record = f.read().replace(f"  {ZIP}\n", f"  qm2-{other}.zip\n")
    os.remove(os.path.join(folder, RECORD))
    os.rename(os.path.join(folder, ZIP), os.path.join(folder, f"qm2-{other}.zip"))
    with open(os.path.join(folder, f"qm2-{other}-build.txt"), "w") as f:
        f.write(record)
    with open(os.path.join(folder, f"qm2-{other}.zip"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        f.write(f"{digest}  qm2-{other}.zip\n"
                f"{hashlib.sha256(record.encode()).hexdigest()}  qm2-{other}-build.txt\n")
    return folder


for name, changes, cause in CASES + [("version-prefix", None, f"the build record is of {RELEASE}, "
                                      f"SHA256SUMS of {RELEASE}-2")]:
    status, output = check(revision(name) if changes is None else page(name, **changes))
    if status != 1 or cause not in output or "Traceback" in output:
        fail(f"rebuild.sh --check, {name}: status {status}, not 1 with {cause!r}", output)
# The log's entries are read by the same reader without the zip: the
# record's last Files line must be the zip's line of SHA256SUMS there too.
with open(os.path.join(work, "files-zip", "SHA256SUMS"), "rb") as f, \
        open(os.path.join(work, "files-zip", RECORD), "rb") as g:
    try:
        Entry(f.read(), g.read())
        fail("a log entry whose record's Files end with another zip's line is taken")
    except Refused as error:
        if "Files do not end with the zip's line" not in str(error):
            fail(f"a log entry whose record's Files end with another zip's line: {error}")
print("rebuild.sh --check refuses two members that inflate past the bound together, a "
      "package named twice, more packages than a rebuild installs, a Date other than "
      "YYYY-MM-DD, a Debian release or "
      "architecture no clean root here is made of, and any file or field off the form the "
      "release tools write")

# compare: the same bytes from a record of another architecture, or of no
# Debian, are a difference; from another point release they are the same.
good = os.path.join(work, "good")
for name, debian, same in [("arm", f"12.11 (bookworm), {OTHER_ARCH}", False),
                           ("nowhere", "not Debian", False),
                           ("point", f"12.12 (bookworm), {arch}", True)]:
    status, output = tool(sys.executable, os.path.join(src, "release-tools", "libexec",
                                                      "rebuild.py"),
                          "compare", good, page(f"compare-{name}", Debian=debian))
    said_same = re.search(r"^the same bytes: ", output, re.MULTILINE) is not None
    if same != (status == 0) or same != said_same or (
            not same and f"DIFFERENT: {ZIP}: the same bytes, from what the record does not "
            "name" not in output):
        fail(f"compare, Debian {debian!r}: status {status}, the same bytes {said_same}; "
             f"expected the same: {same}", output)
# A package that only the rebuild's record names is a difference too.
status, output = tool(sys.executable, os.path.join(src, "release-tools", "libexec", "rebuild.py"),
                      "compare", good, page("compare-extra", packages=(
                          "cmake 3.25.1-1", "make 4.3-4.1", "zzhostile 6.6-6")))
if status != 1 or "zzhostile" not in output or re.search(r"^the same bytes", output, re.MULTILINE):
    fail(f"compare, a package only the rebuild names: status {status}", output)
print("compare: another architecture, no Debian or a package more is a difference; another "
      "point release is not")

# The archive check before signing, against a stand-in for apt first on
# PATH: apt-get update does nothing, apt-cache madison lists the versions
# that ARCHIVE offers for the codename and architecture that the apt
# configuration asks for. Each call goes to CALLS.
bin_dir, table, calls = (os.path.join(work, name) for name in ("bin", "archive", "calls"))
os.makedirs(bin_dir)
with open(os.path.join(bin_dir, "apt-get"), "w") as f:
    f.write('#!/bin/sh\necho "apt-get $*" >> "$STAND_IN_CALLS"\n'
            '[ -z "${STAND_IN_SAYS:-}" ] || echo "$STAND_IN_SAYS"\nexit "${STAND_IN_UPDATE:-0}"\n')
with open(os.path.join(bin_dir, "apt-cache"), "w") as f:
    f.write(r"""#!/bin/sh
# apt-cache madison NAME[:ARCH], from the table's "CODENAME ARCH NAME VERSION"
# lines of the configured codename and architecture, each listed by its NAME
# alone as apt lists them; an ARCH that is not the configured one has none.
echo "apt-cache $*" >> "$STAND_IN_CALLS"
[ "$1" = madison ] || exit 100
arch=$(sed -n 's/^APT::Architecture "\(.*\)";$/\1/p' "$APT_CONFIG")
etc=$(sed -n 's/^Dir::Etc "\(.*\)";$/\1/p' "$APT_CONFIG")
codename=$(awk 'NR == 1 { print $(NF - 1) }' "${etc}sources.list")
case $2 in *:*) [ "${2#*:}" = "$arch" ] || exit 0 ;; esac
awk -v c="$codename" -v a="$arch" -v n="${2%%:*}" '$1 == c && $2 == a && $3 == n {
  printf "%10s | %s | http://mirror.invalid/debian %s/main %s Packages\n", $3, $4, c, a }' \
  "$STAND_IN_ARCHIVE"
""")
for name in ("apt-get", "apt-cache"):
    os.chmod(os.path.join(bin_dir, name), 0o755)
os.environ.update(PATH=f"{bin_dir}:{os.environ['PATH']}", STAND_IN_CALLS=calls,
                  STAND_IN_ARCHIVE=table, QM2_DEBIAN_MIRROR="http://mirror.invalid/debian",
                  QM2_DEBIAN_SECURITY="http://mirror.invalid/debian-security")
with open(table, "w") as f:
    f.write("".join(f"{c} {a} {line}\n" for c in ("bookworm", "trixie")
                    for a in ("amd64", "arm64") for line in (
                        "binutils 2.40-2", "cmake 3.25.1-1", "cmake 3.25.1-2", "make 4.3-4.1",
                        "zlib1g 1:1.2.13.dfsg-1")))
    f.write("bookworm amd64 only-amd64 1.0-1\ntrixie amd64 only-trixie 1.0-1\n")


def confirmed(folder):
    """(None, what it says) when the archive check passes, else (the
    refusal, what it says), and the stand-in's calls."""
    open(calls, "w").close()
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            archive.confirmable(Release(folder), verb="sign")
        refusal = None
    except Refused as error:
        refusal = str(error)
    with open(calls) as f:
        return refusal, said.getvalue(), f.read()


ALL = ["binutils 2.40-2", "cmake 3.25.1-1", "make 4.3-4.1", "zlib1g 1:1.2.13.dfsg-1"]
# (case, the record's packages and fields, the lacking lines, or [] when all
# are offered)
ARCHIVE = [
    ("offered", {"packages": ALL}, []),
    ("last-lacking", {"packages": ALL[:3] + ["zlib1g 1:1.2.13.dfsg-2"]},
     ["  zlib1g: recorded 1:1.2.13.dfsg-2, the archive has 1:1.2.13.dfsg-1"]),
    ("first-lacking", {"packages": ["binutils 2.40-1"] + ALL[1:]},
     ["  binutils: recorded 2.40-1, the archive has 2.40-2"]),
    ("only-one", {"packages": ["make 4.3-4.2"]},
     ["  make: recorded 4.3-4.2, the archive has 4.3-4.1"]),
    ("absent", {"packages": ALL + ["zzz 1"]}, ["  zzz: recorded 1, the archive has none"]),
    ("qualified", {"packages": [f"zlib1g:{arch} 1:1.2.13.dfsg-1", "make 4.3-4.1"]}, []),
    ("foreign", {"packages": [f"zlib1g:{OTHER_ARCH} 1:1.2.13.dfsg-1", "make 4.3-4.1"]},
     [f"  zlib1g:{OTHER_ARCH}: recorded 1:1.2.13.dfsg-1, the archive has none"]),
    ("arm", {"packages": ["make 4.3-4.1"], "Debian": "12.11 (bookworm), arm64"}, []),
    ("other-arch", {"packages": ["only-amd64 1.0-1"], "Debian": "12.11 (bookworm), arm64"},
     ["  only-amd64: recorded 1.0-1, the archive has none"]),
    ("trixie", {"packages": ["only-trixie 1.0-1"], "Debian": "13.1 (trixie), amd64"}, []),
    ("other-codename", {"packages": ["only-trixie 1.0-1"], "Debian": "12.11 (bookworm), amd64"},
     ["  only-trixie: recorded 1.0-1, the archive has none"]),
]
for name, changes, lacking in ARCHIVE:
    refusal, said, asked = confirmed(page(f"archive-{name}", **changes))
    wanted = len(changes["packages"])
    if "apt-get -q update" not in asked or asked.count("apt-cache madison") != wanted:
        fail(f"archive, {name}: the stand-in was not asked for each of the {wanted} packages",
             asked)
    if not lacking:
        if refusal or f"sign: Debian's archive offers all {wanted} recorded versions" not in said:
            fail(f"archive, {name}: not confirmed", f"{refusal}\n{said}")
        continue
    listed = refusal and refusal.split("(status 4):\n", 1)[1].split("\nthe machine")[0]
    if listed != "\n".join(lacking):
        fail(f"archive, {name}: lacking {listed!r}, not {lacking}", f"{refusal}\n{said}")

# apt-get update failing, or warning that it could not read a list, is a
# refusal, not a pass.
for status, says in [("100", ""), ("100", "E: The repository is not signed."),
                     ("0", "W: Failed to fetch http://mirror.invalid/debian-security"),
                     ("0", "Hit:1 http://mirror.invalid/debian bookworm InRelease\n"
                           "W: Failed to fetch http://mirror.invalid/debian-security")]:
    os.environ.update(STAND_IN_UPDATE=status, STAND_IN_SAYS=says)
    refusal, said, asked = confirmed(os.path.join(work, "archive-offered"))
    if not refusal or f"cannot read http://mirror.invalid/debian's lists" not in refusal or \
            (says.splitlines()[-1] if says else "no output") not in refusal:
        fail(f"archive: apt-get update said {says!r} (status {status}), and the check says "
             f"{refusal or said!r}")
del os.environ["STAND_IN_UPDATE"], os.environ["STAND_IN_SAYS"]

# A Command that no rebuild runs (another output folder than one of
# /root/out's, another script, more words) is refused before apt is asked.
for number, command in enumerate([
        "bash release-tools/build.sh /root/outside", "bash release-tools/build.sh /tmp/dist",
        "bash release-tools/build.sh /root/out", "bash release-tools/build.sh /root/out/",
        "bash release-tools/build.sh /root/out/..", "bash release-tools/build.sh /root/out/a/b",
        "bash release-tools/build.sh /root/out/dist/../../../tmp",
        "bash release-tools/build.sh /root/out/dist more",
        "bash release-tools/build.sh  /root/out/dist", "sh release-tools/build.sh /root/out/dist",
        "bash tests/other.sh /root/out/dist", "bash tools/other/build.sh /root/out/dist"]):
    refusal, said, asked = confirmed(page(f"command-{number}", packages=ALL, Command=command))
    if not refusal or "no rebuild runs it" not in refusal or asked:
        fail(f"archive, Command {command!r}: {refusal or said!r}; apt asked: {asked!r}")
# A record of no packages: a rebuild would take the archive's versions of
# its day, whatever the build had.
refusal, said, asked = confirmed(page("no-packages", packages=[]))
if not refusal or "names no package versions" not in refusal or asked:
    fail(f"archive, no packages: {refusal or said!r}; apt asked: {asked!r}")
print("the archive check asks apt for every recorded version, of the record's codename and "
      "architecture, names each lacking one, refuses when apt cannot read the lists, and "
      "refuses a Command no rebuild runs, or a record of no packages, before asking")
