# Sourced by the release tests: the sources a throwaway clone starts from.
#
# copy_sources DIR: the files of $src that a clone would hold, the tracked
# ones and new ones not ignored (so that work not yet committed is checked
# too), or, outside git, all but the build and release folders and
# byte-compiled Python. Without the log in releases/ (each test logs its own
# releases), and with a changelog that lists no unreleased change, so that
# the bytes are checked whatever the notes and the log say.
copy_sources() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
      xargs -0 cp --parents -t "$1")
  else
    (cd "$src" && tar -c --exclude=./build --exclude=./dist --exclude=__pycache__ .) |
      tar -x -C "$1"
  fi
  rm -rf "$1/releases"
  sed -i '/^## \[Unreleased\]/,/^## \[[0-9]/{/^## /!d}' "$1/CHANGELOG.md"
  sed -i 's/^## \[Unreleased\]$/&\n/' "$1/CHANGELOG.md"
}

# script_repo DIR: a history of one commit that holds the build script a
# record's Command names, and no keys: what a record needs to name.
script_repo() {
  mkdir -p "$1/release-tools" "$1/keys"
  echo 'echo a build' > "$1/release-tools/build.sh"
  : > "$1/keys/allowed_signers"
  git -C "$1" init -q
  commit_all "$1" sources
}

# commit_all DIR MESSAGE: everything in DIR's work tree, one commit.
commit_all() {
  git -C "$1" add -A
  git -C "$1" -c user.name=test -c user.email=test@invalid commit -q -m "$2"
}

# commit_signed DIR MESSAGE KEY: everything in DIR's work tree, one commit
# carrying KEY's git SSH signature.
commit_signed() {
  git -C "$1" add -A
  git -C "$1" -c user.name=test -c user.email=test@invalid -c gpg.format=ssh \
    -c user.signingkey="$3" commit -q -S -m "$2"
}
