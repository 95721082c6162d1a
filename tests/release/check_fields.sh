#!/usr/bin/env bash
# The build record's fields as the tools read them, each case a verdict:
# a zip whose members inflate past the bound together, a package named
# twice, a Date in a form the release tools never write, a Debian field
# read alike by every tool (compare, rebuild --check, the archive check);
# and the archive check that sign.sh makes before signing, run offline
# against a stand-in for apt: every recorded version asked for, of the
# record's codename and architecture, and a Command that no rebuild runs
# refused before apt is asked. No build, no network, no Debian root.
#
#   check_fields.sh <source dir>
set -euo pipefail
command -v git > /dev/null || { echo "skipped: no git here"; exit 77; }
command -v dpkg > /dev/null || { echo "skipped: no dpkg here"; exit 77; }
export LC_ALL=C
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/tests/release/sources.sh"

# The history the records name: the build script a rebuild runs, no keys;
# then a commit without it, and HEAD, which holds it again and another
# script by the same name elsewhere.
repo=$work/repo
script_repo "$repo"
git -C "$repo" rm -q release-tools/build.sh
commit_all "$repo" "no build script"
unscripted=$(git -C "$repo" rev-parse HEAD)
mkdir -p "$repo/tools/other" "$repo/release-tools"
echo 'echo a build' > "$repo/release-tools/build.sh"
echo 'echo another build' > "$repo/tools/other/build.sh"
commit_all "$repo" "the build script again, and another"
/usr/bin/python3 "$src/tests/release/check_fields.py" "$src" "$repo" \
  "$(git -C "$repo" rev-parse HEAD)" "$(dpkg --print-architecture)" "$work/cases" "$unscripted"
