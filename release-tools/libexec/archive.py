#!/usr/bin/env python3
"""What Debian's archive offers: the archive a clean root takes its packages
from, and whether it still offers every version that a build record names.

A record is worth signing only if a rebuilder can install its versions: a
release made on a machine whose packages lag the archive names versions
that no clean root gets any more, and every rebuild of it stops before it
builds (status 4). So the team's signing asks the archive first, the way a
rebuild does before it installs: apt's own lists of the record's Debian
release, read into a folder of their own (none of this machine's apt state
or settings, no root needed), and the rebuild's own version check run on
them.
"""
import os
import re
import shutil
import subprocess
import tempfile

import repo
from published import Refused, record_debian, run

# The version check that a rebuild's root runs once the archive's lists are
# read, a program of its own: it reads ROOT/root/recorded-packages.txt, asks
# apt (APT_CONFIG=$MMDEBSTRAP_APT_CONFIG) what the archive offers, and
# writes the lacking versions to ROOT/root/lacking.txt.
VERSION_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hooks",
                             "extract-check-versions")
# The archive's keys, as Debian's debian-archive-keyring installs them.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def mirrors():
    """(mirror, security, where the choice came from): the archive the root
    takes its packages from, as scripts/debian-archive.sh says."""
    script = os.path.join(repo.SOURCES, "scripts", "debian-archive.sh")
    status, output = run("bash", script)
    words = output.strip().split(maxsplit=2)
    if status != 0 or len(words) != 3:
        raise Refused(f"scripts/debian-archive.sh cannot name Debian's archive: {output.strip()}")
    return words


def apt_folder(work, codename, architecture):
    """An apt of its own in work, for the codename's archive, suites and
    security updates: its configuration file's path."""
    mirror, security, mirror_from = mirrors()
    for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                   "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial",
                   "var/cache/apt/archives/partial", "var/lib/dpkg", "var/log/apt"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    open(os.path.join(work, "var/lib/dpkg/status"), "w").close()
    signed = f"[signed-by={KEYRING}] " if os.path.exists(KEYRING) else ""
    with open(os.path.join(work, "etc/apt/sources.list"), "w") as f:
        f.write(f"deb {signed}{mirror} {codename} main\n"
                f"deb {signed}{mirror} {codename}-updates main\n"
                f"deb {signed}{security} {codename}-security main\n")
    config = os.path.join(work, "apt.conf")
    options = [f'Dir "{work}/";', f'Dir::Etc "{work}/etc/apt/";',
               f'Dir::State::status "{work}/var/lib/dpkg/status";',
               f'APT::Architecture "{architecture}";',
               f'APT::Architectures {{ "{architecture}"; }};',
               'Acquire::Languages "none";', 'Debug::NoLocking "true";',
               'APT::Sandbox::User "root";' if os.geteuid() == 0 else "",
               'Acquire::Check-Valid-Until "false";' if mirror_from == "QM2_DEBIAN_MIRROR" else ""]
    with open(config, "w") as f:
        f.write("".join(option + "\n" for option in options if option))
    return config, mirror


def lacking(fields, packages):
    """The lines of the version check: each recorded package whose version
    the archive no longer offers, with what it offers; [] when it offers
    them all."""
    debian = record_debian(fields)
    if debian is None:
        raise Refused(f"the record's Debian '{fields['Debian']}' names no Debian release")
    _, codename, architecture = debian
    if shutil.which("apt-get") is None:
        raise Refused("there is no apt-get here to ask Debian's archive")
    with tempfile.TemporaryDirectory(prefix="qm2-archive.") as work:
        config, mirror = apt_folder(work, codename, architecture)
        env = {"APT_CONFIG": config, "LC_ALL": "C.UTF-8"}
        status, output = run("apt-get", "-q", "update", env=env)
        if status != 0 or re.search(r"^(?:E|W): ", output, re.MULTILINE):
            last = output.strip().splitlines()[-1:] or ["no output"]
            raise Refused(f"cannot read {mirror}'s lists of Debian {codename} (apt-get update): "
                          f"{last[0]}")
        os.makedirs(os.path.join(work, "root"))
        with open(os.path.join(work, "root", "recorded-packages.txt"), "w") as f:
            f.write("".join(f"{n} {v}\n" for n, v in sorted(packages.items())))
        done = subprocess.run(["sh", VERSION_CHECK, work], capture_output=True, check=False,
                              env={**os.environ, "MMDEBSTRAP_APT_CONFIG": config})
        if done.returncode not in (0, 1):
            raise Refused("the version check failed: "
                          + done.stderr.decode("utf-8", "replace").strip())
        with open(os.path.join(work, "root", "lacking.txt"), encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line]


def confirmable(release, verb="release"):
    """Refuses a release that no rebuilder can follow: a record whose
    Command is not the one a rebuild runs (a build outside a clean root
    names its own folders), that names no package versions, or that names
    a version the archive lacks,
    each named, with the clean-root command that makes a record a rebuilder
    can follow."""
    try:
        repo.build_command(release.fields["Command"])
    except Refused as error:
        raise Refused(f"{error}: no rebuild runs it; make the release in a clean root instead "
                      "(bash release-tools/release.sh --sign KEY OUT)")
    if not release.packages:
        # A rebuild given no versions installs the archive's of its day.
        raise Refused(f"{release.record_name} names no package versions, so no rebuild can "
                      "install what the build had: make the release in a clean root instead "
                      "(bash release-tools/release.sh --sign KEY OUT)")
    missing = lacking(release.fields, release.packages)
    if missing:
        raise Refused(
            f"Debian's archive no longer offers versions that {release.record_name} names, so "
            "no rebuilder can install them and every rebuild would stop (status 4):\n"
            + "\n".join(missing) + "\n"
            "the machine that built it lags the archive: make the release in a clean root "
            "instead (bash release-tools/release.sh --sign KEY OUT), which takes the "
            "archive's versions")
    print(f"{verb}: Debian's archive offers all {len(release.packages)} recorded versions",
          flush=True)
