# What every script here starts with, sourced as `. "$(dirname "$0")/common.sh"`
# (CTest runs them as `sh SCRIPT PROGRAM FIXTURES`): the program under test in
# $bin, the fixture set's folder in $dir, this folder in $here, a work folder
# $tmp removed at the end, and fail, which notes a failure and goes on, so that
# one run reports every difference; finish ends the script on what it found.
set -eu
bin=$1
dir=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# The real-world files beside the project, absent in a clone of it alone:
# $shared is their folder of taglib's files; without_real_world says, once, in
# the words by which `make test` counts the tests that run without them, that
# they are absent.
shared=$(cd "${SUMBRA_SOURCE_DIR:-$here/../../..}/.." && pwd -P)/shared/fixtures/taglib
real_world=$shared
said_absent=0
without_real_world() {
  [ "$said_absent" = 1 ] || echo "the real-world files of $real_world are absent"
  said_absent=1
}
# finish [WHAT]: exit 1 after a failure, else "ok" (": WHAT").
finish() {
  [ "$failed" = 0 ] || exit 1
  echo "ok${1:+: $1}"
}
