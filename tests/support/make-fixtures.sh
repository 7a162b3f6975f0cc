#!/bin/sh
# Makes one fixture set: runs its script in a fresh folder and stamps the
# folder with the SHA-256 of the script and of the inputs it names, so a set
# is made again exactly when what makes it has changed, and left alone
# otherwise.
#   make-fixtures.sh <folder> <script> [input…]
# The script is run by this shell (set -eu) in <folder>, and finds:
#   $out   the folder, absolute;   $tmp  a scratch folder, removed afterwards;
#   $here  the script's folder;    $src  the source tree;
#   ff     ffmpeg, quiet, overwriting, never reading standard input.
set -eu
[ $# -ge 2 ] && [ -n "$1" ] || { echo "usage: make-fixtures.sh <folder> <script> [input…]" >&2; exit 2; }
out=$1
script=$2
shift 2
sum=$(cat "$script" "$@" | sha256sum | cut -d' ' -f1)
[ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$sum" ] && exit 0

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$script")" && pwd)
script=$here/$(basename "$script")
src=${SUMBRA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -nostdin -v error -y "$@"; }

cd "$out"
. "$script"
echo "$sum" >"$out/.stamp"
