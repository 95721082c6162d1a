#!/usr/bin/env bash
# Says which Debian archive a clean Debian root takes its packages from, as
# one line "MIRROR SECURITY FROM": the archive, its security updates, and
# where the choice came from. QM2_DEBIAN_MIRROR (with QM2_DEBIAN_SECURITY)
# wins; else the mirror that the machine's own apt sources name for a Debian
# release, with their security source (or the debian-security folder beside
# the mirror where they name none). Where neither names an archive it says
# so, naming the two settings, and fails: no archive is guessed.
#
#   bash scripts/debian-archive.sh [APT_DIR]
#
# APT_DIR is a folder laid out like /etc/apt; by default, the one apt's own
# configuration names (Dir::Etc, which APT_CONFIG can point elsewhere).
set -euo pipefail
apt=${1:-}
if [ -z "$apt" ]; then
  command -v apt-config > /dev/null && eval "$(apt-config shell apt Dir::Etc/d 2> /dev/null)"
  apt=${apt:-/etc/apt}
fi
apt=${apt%/}

# "URI SUITE" for each suite of each deb source that apt reads, in the
# one-line form and in the deb822 form.
apt_sources() {
  local f
  for f in "$apt/sources.list" "$apt"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } print $i, $(i + 1) }' "$f"
  done
  for f in "$apt"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush(  n, m, i, j, u, s) {
           if (types ~ /(^| )deb( |$)/ && enabled != "no") {
             n = split(uris, u, " "); m = split(suites, s, " ")
             for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
           }
           types = uris = suites = enabled = ""
         }
         /^[ \t]*$/ { flush(); next }
         /^#/ { next }
         tolower($1) == "types:" { $1 = ""; types = $0 }
         tolower($1) == "uris:" { $1 = ""; uris = $0 }
         tolower($1) == "suites:" { $1 = ""; suites = $0 }
         tolower($1) == "enabled:" { enabled = tolower($2) }
         END { flush() }' "$f"
  done
}

# The security archive beside a mirror: .../debian-security next to
# .../debian.
beside() { local base=${1%/}; echo "${base%/debian}/debian-security"; }

suite='^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)'
if [ -n "${QM2_DEBIAN_MIRROR:-}" ]; then
  # The security archive beside it, unless QM2_DEBIAN_SECURITY names it (a
  # snapshot archive keeps it apart: .../archive/debian-security/DATE).
  mirror=$QM2_DEBIAN_MIRROR from=QM2_DEBIAN_MIRROR
  security=${QM2_DEBIAN_SECURITY:-$(beside "$mirror")}
else
  sources=$(apt_sources)
  mirror=$(awk -v re="$suite(-updates|-backports)?\$" '$2 ~ re { print $1; exit }' <<< "$sources")
  security=$(awk -v re="$suite-security\$" '$2 ~ re { print $1; exit }' <<< "$sources")
  from="this machine's apt sources"
  if [ -z "$mirror" ]; then
    echo "no Debian archive: $apt's sources name none for a Debian release; set" \
      "QM2_DEBIAN_MIRROR to the archive's URL (the folder holding dists/, such as" \
      "http://<mirror>/debian) and, where its security updates are elsewhere than" \
      "the debian-security folder beside it, QM2_DEBIAN_SECURITY to theirs" >&2
    exit 1
  fi
  security=${security:-$(beside "$mirror")}
fi
echo "${mirror%/} ${security%/} $from"
