#!/bin/sh
# Run by `make test` after the tests: where the real-world files beside the
# project are absent (a clone of the project alone, an empty folder, or one
# that holds them one level deeper), one line that says so, naming their
# folder, with how many tests skipped for it and how many ran without them.
# Those are the tests whose output, in CTest's log of the run, says "the
# real-world files of <folder> are absent". Nothing when every file that
# tests/real-world-files.sha256 names is there.
#   scripts/report-real-world.sh SOURCE_DIR BUILD_DIR
set -eu
dir=$(cd "$1/.." && pwd -P)/shared/fixtures/taglib
present=1
while read -r _ name; do
  [ -f "$dir/$name" ] || { present=0; break; }
done <"$1/tests/real-world-files.sha256"
[ "$present" = 1 ] && exit 0
log=$2/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
# A test's record in the log runs from its "N/M Test: name" line to its
# "end time" line; its output stands between "Output:" and "<end of output>".
awk -v dir="$dir" '
  /^[0-9]+\/[0-9]+ Test: / { output = 0; absent = 0; skipped = 0; next }
  $0 == "Output:" { output = 1; next }
  $0 == "<end of output>" { output = 0; next }
  output && /^the real-world files of .* are absent$/ { absent = 1; next }
  !output && /^Skip regular expression found|^Test Skipped/ { skipped = 1; next }
  !output && /^".*" end time: / {
    if (absent && skipped) nskipped++
    else if (absent) nwithout++
    absent = 0
  }
  END {
    printf "make test: the real-world files of %s are absent: %d %s skipped, %d ran without them", \
      dir, nskipped, nskipped == 1 ? "test" : "tests", nwithout
    print " (README, \"Real-world test files\")"
  }
' "$log"
