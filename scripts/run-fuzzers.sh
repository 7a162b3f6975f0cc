#!/bin/sh
# Runs every libFuzzer program of a fuzz build for a while, each over a
# scratch corpus seeded from the test media. Usage: run-fuzzers.sh BUILD SECONDS
set -eu
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
find "$build" -type f -name '*_fuzz' -perm -u+x | sort | while read -r f; do
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 "$corpus" \
    $(find "$root" "$root/build/test/fixtures" "$root/../shared/fixtures" -maxdepth 3 -type d \
        -path "*testdata*" 2>/dev/null | head -20) 2>&1 | tail -3
done
