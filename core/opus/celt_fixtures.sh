# CELT-only Ogg Opus files into $out, with what the reference decoder makes of
# them: name.opus, name.wav (opusdec --rate 48000 --float, pre-skip removed)
# and name.rng (opusdec --save-range, one line per packet ending in the final
# range). With the reference library's headers installed, its own driver
# (celt_libopus_driver.c) also decodes two files with chosen packets lost:
# name-lost.f32 and name-lost.rng, and the whole of them: name-lib.rng.
# Run by tests/support/make-fixtures.sh, with the driver as an input.
# Tones, noise and a burst of clicks (transients): every kind of band
# coding, folding, transient frames and the post-filter get exercised.
sox -D -R -n -r 48000 -c 1 -b 16 "$tmp/tone.wav" synth 1.5 sine 330 sine 2500 gain -10
sox -D -R -n -r 48000 -c 1 -b 16 "$tmp/noise.wav" synth 1.5 pinknoise gain -18
sox -D -R -n -r 48000 -c 1 -b 16 "$tmp/clicks.wav" synth 1.5 square 4 gain -24
sox -D -m "$tmp/tone.wav" "$tmp/noise.wav" "$tmp/clicks.wav" "$tmp/m.wav"
sox -D -R -n -r 48000 -c 1 -b 16 "$tmp/r.wav" synth 1.5 sine 523 sine 7000 gain -12
sox -D -M "$tmp/m.wav" "$tmp/r.wav" "$tmp/s.wav"
make() { # name source bitrate framesize
  opusenc --quiet --music --bitrate "$3" --framesize "$4" "$tmp/$2.wav" "$out/$1.opus"
  opusdec --quiet --rate 48000 --float --save-range "$out/$1.rng" "$out/$1.opus" "$out/$1.wav"
}
make s20-96 s 96 20
make s10-96 s 96 10
make s5-128 s 128 5
make s2.5-160 s 160 2.5
make s20-64 s 64 20
make m20-64 m 64 20
make m10-96 m 96 10
make m2.5-128 m 128 2.5
if [ -f /usr/include/opus/opus.h ]; then
  cc -O1 -o "$tmp/driver" "$here/celt_libopus_driver.c" -lopus
  for name in s20-96 m10-96; do
    "$tmp/driver" "$out/$name.opus" "$tmp/whole.f32" "$out/$name-lib.rng"
    "$tmp/driver" "$out/$name.opus" "$out/$name-lost.f32" "$out/$name-lost.rng" \
      30,31,32,33,34,35,36,60,90,91
  done
fi
