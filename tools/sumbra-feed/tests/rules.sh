#!/bin/sh
# The value rules through sumbra-feed: each line of the table is the option,
# its arguments and what the program must print.
set -eu
bin=$1
fail=0
check() { # want args...
  want=$1
  shift
  got=$(TZ=UTC "$bin" "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: sumbra-feed $*: got [$got], want [$want]"
    fail=1
  fi
}
tab=$(printf '\t')
check 301 -duration 4:61
check 3723 -duration 1:02:03
check 1.5 -duration 1.5
check 0 -duration 1:2:3:4
check 0 -duration -5
check 0 -duration 1::2
check 0.000000001 -duration 0.000000001
check 12345 -size " 12345 "
check 0 -size "12 MB"
check 0 -size -1
check "audio/mpeg${tab}true" -mime "Audio/MP3; charset=x" x
check "audio/mpeg${tab}true" -mime application/octet-stream "http://h/a.MP3?x=1"
check "audio/mpeg${tab}false" -mime application/octet-stream "http://h/b.pdf"
check "audio/mp4${tab}true" -mime audio/x-m4a ""
check "audio/ogg${tab}true" -mime "" "http://h/e.opus"
check "audio/mpeg${tab}true" -mime "" "http://h/e.flac"
check 2024-03-05T19:00:00Z -date "Tue, 5 Mar 2024 14:00:00 EST"
check 2024-03-05T13:00:00Z -date "Tue, 05 Mar 2024 14:00:00 +0100"
check 2024-03-05T13:00:00Z -date "2024-03-05T14:00:00+01:00"
check 2024-03-05T00:00:00Z -date 2024-03-05
check 2024-03-05T14:00:00Z -date "2024-03-05T14:00:00 Z"
check "" -date "5 mars 2024"
check "$(printf 'One\nTwo')" -clean 4000 "<p>One</p><p>Two</p>"
check "$(printf 'a\n\nb')" -clean 4000 "a<br><br><br><br><br>b"
check "ab…" -clean 3 "abéé"
if TZ=America/New_York "$bin" -date "Tue, 5 Mar 2024 14:00:00 EST" | grep -qx 2024-03-05T19:00:00Z; then :; else
  echo "FAIL: EST under America/New_York"
  fail=1
fi
exit $fail
