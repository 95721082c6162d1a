#!/usr/bin/env bash
# Says which Debian archive a clean Debian root takes its packages from, as
# one line "MIRROR SECURITY FROM": the archive, its security updates, and
# where the choice came from. QM2_DEBIAN_MIRROR (with QM2_DEBIAN_SECURITY)
# wins; else the mirror that the machine's own apt sources name for a Debian
# release, with their security source; else Debian's own.
#
#   bash scripts/debian-archive.sh [APT_DIR]     (default /etc/apt)
set -euo pipefail
apt=${1:-/etc/apt}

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

suite='^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)'
if [ -n "${QM2_DEBIAN_MIRROR:-}" ]; then
  # The security archive beside it, unless QM2_DEBIAN_SECURITY names it (a
  # snapshot archive keeps it apart: .../archive/debian-security/DATE).
  mirror=$QM2_DEBIAN_MIRROR security=${QM2_DEBIAN_MIRROR%/}
  security=${QM2_DEBIAN_SECURITY:-${security%/debian}/debian-security} from=QM2_DEBIAN_MIRROR
else
  sources=$(apt_sources)
  mirror=$(awk -v re="$suite(-updates|-backports)?\$" '$2 ~ re { print $1; exit }' <<< "$sources")
  security=$(awk -v re="$suite-security\$" '$2 ~ re { print $1; exit }' <<< "$sources")
  from="this machine's apt sources"
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian from="Debian's own"
  security=${security:-http://deb.debian.org/debian-security}
fi
echo "${mirror%/} ${security%/} $from"
