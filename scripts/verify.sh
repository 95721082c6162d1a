#!/usr/bin/env bash
# release-tools/verify.sh, under the name that the README.txt of 0.2.2.74-2
# gives players: bash scripts/verify.sh DIR [--threshold N].
exec bash "$(dirname "$(realpath "$0")")/../release-tools/verify.sh" "$@"
