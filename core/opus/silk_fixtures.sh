# SILK-only Ogg Opus files into $out, with what the reference decoder makes of
# them: name.opus, name.wav (opusdec --rate 48000 --float, pre-skip removed)
# and name.rng (opusdec --save-range).
# Narrow-, medium- and wideband, mono and stereo, 10 to 60 ms, in-band FEC.
# With the reference library's headers installed, its own driver
# (celt_libopus_driver.c) also decodes some files with chosen packets lost:
# name-lost.f32 and name-lost.rng.
# Run by tests/support/make-fixtures.sh, with the driver as an input.
# Speech-like input: a buzzing voice gliding in pitch with syllable-rate
# tremolo, a stretch of quiet background (inactive frames), then a second
# voice with hiss (unvoiced frames).
S="sox -D -R"
$S -n -r 16000 -c 1 -b 16 "$tmp/v1.wav" synth 1.2 sawtooth 110-170 gain -14 lowpass 3200 tremolo 4 80
$S -n -r 16000 -c 1 -b 16 "$tmp/q.wav" synth 0.6 pinknoise gain -46
$S -n -r 16000 -c 1 -b 16 "$tmp/v2a.wav" synth 1.2 sawtooth 200-150 gain -16 lowpass 2600 tremolo 3 70
$S -n -r 16000 -c 1 -b 16 "$tmp/h.wav" synth 1.2 whitenoise gain -30 highpass 3000 tremolo 2 90
$S -m "$tmp/v2a.wav" "$tmp/h.wav" "$tmp/v2.wav"
$S "$tmp/v1.wav" "$tmp/q.wav" "$tmp/v2.wav" "$tmp/m.wav"
$S "$tmp/v2.wav" "$tmp/q.wav" "$tmp/v1.wav" "$tmp/r.wav"
$S -M "$tmp/m.wav" "$tmp/r.wav" "$tmp/s.wav"
make() { # name source kbit/s framesize [opusenc options]
  name=$1 src=$2 rate=$3 fs=$4
  shift 4
  opusenc --quiet --speech --bitrate "$rate" --framesize "$fs" "$@" "$tmp/$src.wav" "$out/$name.opus"
  opusdec --quiet --rate 48000 --float --save-range "$out/$name.rng" "$out/$name.opus" "$out/$name.wav"
}
make nb20 m 8 20 --set-ctl-int 4008=1101
make nb60 m 8 60 --set-ctl-int 4008=1101
make mb20 m 10 20 --set-ctl-int 4008=1102
make mb10 m 10 10 --set-ctl-int 4008=1102
make wb20 m 12 20 --set-ctl-int 4004=1103
make wb10 m 12 10 --set-ctl-int 4004=1103
make wb40 m 12 40 --set-ctl-int 4004=1103
make wb60 m 12 60 --set-ctl-int 4004=1103
make wbs20 s 24 20 --set-ctl-int 4004=1103
make wbs60 s 24 60 --set-ctl-int 4004=1103
make nbs10 s 16 10 --set-ctl-int 4008=1101
make wbfec m 16 20 --set-ctl-int 4004=1103 --set-ctl-int 4012=1 --expect-loss 20
make wbsfec s 24 20 --set-ctl-int 4004=1103 --set-ctl-int 4012=1 --expect-loss 20
make mbfec60 m 12 60 --set-ctl-int 4008=1102 --set-ctl-int 4012=1 --expect-loss 20
if [ -f /usr/include/opus/opus.h ]; then
  cc -O1 -o "$tmp/driver" "$here/celt_libopus_driver.c" -lopus
  lost=20,21,22,40,66,67,68,69,100,120,121,122,123,124,125,126
  for name in wb20 nb20 wbs20 wbfec; do
    "$tmp/driver" "$out/$name.opus" "$out/$name-lost.f32" "$out/$name-lost.rng" $lost
  done
  for name in wb60 mb10; do
    "$tmp/driver" "$out/$name.opus" "$out/$name-lost.f32" "$out/$name-lost.rng" 5,6,20,21,22,30,40,41
  done
fi
