#!/bin/sh
# The command line itself: a file that no decoder takes, the usage.
. "$(dirname "$0")/common.sh"

printf 'RIFF\0\0\0\0WAVEfmt ' >"$tmp/x.wav"
if "$bin" "$tmp/x.wav" >"$tmp/out" 2>"$tmp/err"; then rc=0; else rc=$?; fi
[ "$rc" = 1 ] || fail "x.wav: exit $rc"
[ "$(cat "$tmp/err")" = "decode: format non pris en charge" ] || fail "x.wav: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "x.wav: output written"

if "$bin" "$tmp/missing.ape" 2>"$tmp/err"; then fail "missing file decoded"; fi
grep -q "missing.ape" "$tmp/err" || fail "missing file: $(cat "$tmp/err")"

if "$bin" 2>/dev/null; then rc=0; else rc=$?; fi
[ "$rc" = 2 ] || fail "no file: exit $rc"
finish
