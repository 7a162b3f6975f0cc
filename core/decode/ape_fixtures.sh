# Monkey's Audio test files made with jmac (version 3990) from sox sources
# into $out. jmac wants plain-PCM WAV
# sources and does not truncate an existing output, hence `-t wavpcm` and the
# `rm -f`. Files of other versions come from the test encoder in the test
# programs themselves.
src() {  # name channels bits rate length synth...
  name=$1 ch=$2 bits=$3 rate=$4 len=$5
  shift 5
  sox -D -R -r "$rate" -c "$ch" -n -b "$bits" -t wavpcm "$tmp/$name.wav" synth "$len" "$@"
}
enc() {  # level source output
  rm -f "$out/$3"
  jmac "c$1" "$tmp/$2.wav" "$out/$3" >/dev/null 2>&1 || true
  [ -s "$out/$3" ] || { echo "jmac failed on $3" >&2; exit 1; }
}

src n16 2 16 44100 1 pinknoise gain -10
src s24 2 24 48000 0.25 pinknoise gain -10
src m8 1 8 22050 1 sine 440 gain -6
src m16 1 16 44100 1 sine 1000 gain -6
src f3 2 16 44100 3.5 pinknoise gain -60
src f6 2 16 44100 9 pinknoise gain -60
# Frames of 73728 sample frames at c2000: a second frame of 4608 (the
# worker of the second channel runs) or of 1000 (it does not).
src w4608 2 16 44100 78336s pinknoise gain -10
src w1000 2 16 44100 74728s pinknoise gain -10

# jmac starts a JVM each time: two at a time.
enc 1000 n16 c1000.ape & enc 2000 n16 c2000.ape & wait
enc 3000 n16 c3000.ape & enc 4000 n16 c4000.ape & wait
enc 5000 n16 c5000.ape & enc 2000 s24 s24.ape & wait
enc 2000 m8 m8.ape & enc 2000 m16 m16.ape & wait
enc 2000 f3 f3.ape & enc 2000 f6 f6.ape & wait
enc 2000 w4608 w4608.ape & enc 2000 w1000 w1000.ape & wait

# An ID3v2 tag of 1000 bytes in front (size 1000 as four 7-bit bytes: 7, 104).
{ printf 'ID3\003\000\000\000\000\007\150'; head -c 1000 /dev/zero; cat "$out/c2000.ape"; } \
  >"$out/tagged.ape"
cp "$out/c2000.ape" "$out/ape.mp3"
