#!/usr/bin/env bash
# Builds qm2.exe from scratch with the cross compiler (no Wine, no tests) and
# packs the release: DIST/qm2-<release>.zip, its build record
# DIST/qm2-<release>-build.txt, and DIST/SHA256SUMS listing both.
#
#   bash release-tools/build.sh [--sign KEY [--unconfirmed]] [--worktree]
#                               [DIST_DIR [BUILD_DIR]]  (default dist, build/release-exe)
#
# Options may stand anywhere; an unknown one is refused by name. Only the
# commit and the Debian packages the record names decide the bytes: the
# commit (HEAD) is exported afresh, as git holds it, into BUILD_DIR/src and
# built and packed from there, so nothing of the working tree, of git's
# settings or attributes, and no ignored, untracked or byte-compiled file
# reaches it; and everything runs in an environment of its own (the system's
# PATH, a fixed locale, time zone and umask, nothing else of the caller's),
# which starts before anything of the caller's can act. A program or header
# of the build that no package holds stops the release.
#
# --worktree packs the working tree as it stands instead, for trying
# changes: its record says so, and it can never be signed. Sources that are
# not a git checkout are packed so too.
#
# --sign KEY signs SHA256SUMS (ssh-keygen -Y sign) as the key's signer in
# keys/allowed_signers, giving DIST/SHA256SUMS.<signer>.sig, after every
# check that a rebuild makes. KEY is the private key's file, or its .pub with
# the key in ssh-agent; it is refused before anything is built unless it is
# listed there, not retired, and outside the sources. Before it signs, it
# checks that a rebuilder can follow the record: a rebuild runs its Command
# only with DIST in /root/out, as in a clean root, and Debian's archive must
# still offer every package version it names (each one it lacks is named):
# a machine whose packages lag the archive makes a record no rebuilder can
# install. release-tools/release.sh makes the release in a clean root.
# --unconfirmed signs without these checks (for throwaway keys, offline).

# The seal: unless this process has the release's environment and nothing
# else (no other variable, no function), it starts itself again in it,
# through programs named by their paths. What the caller's shell read
# (BASH_ENV, ENV, exported functions, a wrapper earlier on PATH, CXXFLAGS,
# PYTHONPATH, ...) goes no further than this check. ssh-agent's socket is
# kept for a key that lives there.
sealed=1
[ "${PATH:-}" = /usr/sbin:/usr/bin:/sbin:/bin ] || sealed=0
if [ -r "/proc/$$/environ" ]; then
  while IFS= read -r -d '' entry; do
    case ${entry%%=*} in
    PATH | LC_ALL | TZ | HOME | QM2_RELEASE_SEALED | SSH_AUTH_SOCK) ;;
    *) sealed=0 ;;
    esac
  done < "/proc/$$/environ"
fi
[ -z "$(declare -F)" ] || sealed=0
[ -n "${QM2_RELEASE_SEALED:-}" ] || sealed=0
if [ "$sealed" = 0 ]; then
  if [ -n "${QM2_RELEASE_SEALED:-}" ]; then
    echo "release: the release's own environment could not be made" >&2
    exit 1
  fi
  exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC0 \
    HOME=/nonexistent QM2_RELEASE_SEALED=1 ${SSH_AUTH_SOCK:+"SSH_AUTH_SOCK=$SSH_AUTH_SOCK"} \
    /bin/bash --noprofile --norc -- "$0" "$@"
fi
set -euo pipefail
umask 022
# What the build and the packing run in: these variables and nothing else,
# not even what this shell adds (PWD, SHLVL, ...).
clean=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC0
  HOME=/nonexistent)
# Python reads nothing of the environment, no site, no byte-compiled file.
python=("${clean[@]}" /usr/bin/python3 -E -s -S -B)
# git as the commit holds it: no replaced objects, no system or user settings.
git() {
  /usr/bin/env GIT_NO_REPLACE_OBJECTS=1 GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null \
    /usr/bin/git "$@"
}

usage() {
  echo "release: $*" >&2
  echo "usage: bash release-tools/build.sh [--sign KEY [--unconfirmed]] [--worktree]" \
    "[DIST_DIR [BUILD_DIR]]" >&2
  exit 2
}
key="" worktree=0 places=() archive=()
while [ $# -gt 0 ]; do
  case $1 in
  --sign) [ $# -ge 2 ] || usage "--sign needs the key's file"; key=$2; shift ;;
  --sign=*) key=${1#--sign=} ;;
  --worktree) worktree=1 ;;
  --unconfirmed) archive=(--unconfirmed) ;;
  --) shift; places+=("$@"); break ;;
  -*) usage "unknown option $1" ;;
  *) places+=("$1") ;;
  esac
  shift
done
[ ${#places[@]} -le 2 ] || usage "more than DIST_DIR and BUILD_DIR: ${places[*]}"
if [ -n "$key" ]; then
  [ -e "$key" ] || usage "no key file $key"
  key=$(realpath "$key")
fi
cd "$(dirname "$0")/.."
repo=$(pwd -P)
dist=$(realpath -m "${places[0]:-dist}")
build=$(realpath -m "${places[1]:-build/release-exe}")
[ ${#archive[@]} -eq 0 ] || [ -n "$key" ] || usage "--unconfirmed goes with --sign KEY"
# The command as the record tells it, the one a rebuild runs: the script and
# the release's folder. Signing, the key and the build folder decide no byte.
command="bash release-tools/build.sh"
[ "$worktree" = 0 ] || command+=" --worktree"
command+=" ${places[0]:-dist}"

commit=""
if [ "$worktree" = 0 ] && [ -e .git ]; then
  # A checkout that git will not read (another owner's, say) is said, not
  # packed as a working tree instead.
  top=$(git rev-parse --show-toplevel) || usage "git cannot read the checkout in $repo (above)"
  [ "$top" = "$repo" ] || usage "$repo is not the top of its git checkout ($top)"
  commit=$(git rev-parse --verify -q 'HEAD^{commit}') ||
    usage "no commit yet: commit the sources, or pack the working tree with --worktree"
elif [ -n "$key" ]; then
  usage "--sign needs a release of a commit: $([ "$worktree" = 1 ] && echo "--worktree packs" ||
    echo "these sources are not a git checkout, so it would pack") the working tree, which" \
    "no commit rebuilds"
fi
[ -z "$key" ] || command -v ssh-keygen > /dev/null || bash scripts/setup.sh sign

# A fresh build folder, with the sources to build in it.
rm -rf "$build"
mkdir -p "$build/src"
src=$build/src
if [ -n "$commit" ]; then
  # The commit's files as git stores them: no filter, no line-end conversion.
  git ls-tree -r -z --full-tree "$commit" | while IFS= read -r -d '' line; do
    path=${line#*$'\t'}
    read -r mode type object <<< "${line%%$'\t'*}"
    mkdir -p "$src/$(dirname "$path")"
    case $mode in
    100644 | 100755)
      git cat-file blob "$object" > "$src/$path"
      [ "$mode" = 100644 ] || chmod +x "$src/$path"
      ;;
    120000) ln -s "$(git cat-file blob "$object")" "$src/$path" ;;
    *) echo "release: $path: a $type, which the release cannot export" >&2; exit 1 ;;
    esac
  done
  dirty=$(git status --porcelain --untracked-files=no | wc -l)
  [ "$dirty" -eq 0 ] || echo "release: packs commit ${commit:0:12}; the working tree's $dirty" \
    "uncommitted change(s) are not in it (--worktree packs them, unsigned)" >&2
  origin=(--commit "$commit")
else
  # The working tree as it stands, but the build's and release's output, git's
  # own folder and byte-compiled Python.
  tar -c --exclude=./build --exclude=./dist --exclude=./.git --exclude=__pycache__ \
    --exclude='*.pyc' . | tar -x -C "$src"
  origin=(--worktree-of "$repo")
fi

# From here on only the exported sources act. Nothing is built or written
# when they may not be released, or the key may not sign.
cd "$src"
bash scripts/setup.sh build
"${python[@]}" release-tools/libexec/pack.py --src . --check > /dev/null
# The key's checks and signature may need ssh-agent's socket.
signing=("${clean[@]}" ${SSH_AUTH_SOCK:+"SSH_AUTH_SOCK=$SSH_AUTH_SOCK"} /usr/bin/python3 -E -s -S -B
  release-tools/libexec/release_files.py --repo "$repo")
[ -z "$key" ] || "${signing[@]}" may-sign "$key"
"${clean[@]}" /bin/bash scripts/build.sh "$build/cmake" > /dev/null
# Signatures an earlier release left beside its SHA256SUMS sign other sums.
rm -f "$dist"/SHA256SUMS.*.sig "$dist/SHA256SUMS.sig"
"${python[@]}" release-tools/libexec/pack.py --src . --exe "$build/cmake/qm2.exe" \
  --build "$build/cmake" --dist "$dist" --command "$command" "${origin[@]}" \
  --installed "$(bash scripts/setup.sh build --list)"
if [ -n "$key" ]; then
  "${signing[@]}" sign "$key" "$dist" "${archive[@]}"
fi
