#!/bin/sh
# Fails when a C++ file of the tree differs from what clang-format makes of it
# (the settings of .clang-format). `make format` rewrites them in place.
#   check-format.sh [source folder] [--fix]
set -eu
root=${1:-$(dirname "$0")/..}
mode="--dry-run -Werror"
[ "${2:-}" = "--fix" ] && mode="-i"
cd "$root"
# The generated folders (build output, the browser test's packages) are skipped.
find core features server tools bench tests \
  \( -name node_modules -o -name build -o -name '.*' \) -prune -o \
  \( -name '*.cc' -o -name '*.h' \) -type f -print | sort |
  xargs clang-format $mode
