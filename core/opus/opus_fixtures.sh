# Makes the Ogg Opus test media into $out: one file for each
# coding mode (SILK narrow- and wideband, mono and stereo, 60 ms packets;
# hybrid super- and fullband, code-3 packets; CELT 10 ms and 2.5 ms; 5.1 as
# family 1 and as family 255 of six streams), three 4-second files of short
# pages for the seeks (SILK wideband stereo, hybrid fullband, CELT stereo of a
# chirp, so that a sample from the wrong place shows) and, beside each, the
# number of samples that the reference decoder gives at 48 kHz
# (x.opus.samples).
# Run by tests/support/make-fixtures.sh.
cd "$tmp"

SOX="sox -D -R"
$SOX -n -r 16000 -c 1 -b 16 m16k.wav synth 2 sine 300 gain -6
$SOX -n -r 16000 -c 2 -b 16 s16k.wav synth 2 sine 300 sine 500 gain -6
$SOX -n -r 48000 -c 1 -b 16 mix48.wav synth 2 sine 440 synth 2 sine mix 12000
$SOX -n -r 48000 -c 2 -b 16 s48.wav synth 2 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 16 s44.wav synth 1.3 sine 440 sine 660 gain -6
$SOX -n -r 48000 -c 6 -b 16 m51.wav synth 1 sine 200 sine 300 sine 400 sine 50 sine 500 sine 600 gain -6

E="opusenc --quiet"
$E --bitrate 10 --speech m16k.wav "$out/silk-wb-mono.opus"
$E --bitrate 8 --speech --framesize 60 m16k.wav "$out/silk-nb-60ms.opus"
$E --bitrate 24 --speech --set-ctl-int 4004=1103 s16k.wav "$out/silk-wb-stereo.opus"
$E --bitrate 24 --speech mix48.wav "$out/hybrid-fb.opus"
$E --bitrate 24 --speech --set-ctl-int 4008=1104 mix48.wav "$out/hybrid-swb.opus"
$E --bitrate 24 --speech --framesize 60 mix48.wav "$out/hybrid-60ms.opus"
$E --bitrate 64 --music --framesize 10 s48.wav "$out/celt-10ms.opus"
$E --bitrate 64 --music --framesize 2.5 s48.wav "$out/celt-2.5ms.opus"
$E --bitrate 64 s44.wav "$out/celt-44k.opus"
$E --bitrate 160 m51.wav "$out/family1-51.opus"
ffmpeg -v error -y -i m51.wav -c:a libopus -b:a 160k -mapping_family 255 "$out/family255-51.opus"
ffmpeg -v error -y -i s48.wav -c:a libopus -application lowdelay -b:a 96k "$out/ffmpeg-celt.opus"
ffmpeg -v error -y -i m16k.wav -c:a libopus -application voip -b:a 12k "$out/ffmpeg-silk.opus"

# Pages of one to three packets: a seek lands on the page before its
# 200 ms pre-roll rather than on a whole second earlier.
$SOX -n -r 48000 -c 1 -b 16 v1.wav synth 4 sawtooth 110-190 gain -14 lowpass 6000 tremolo 4 80
$SOX -n -r 48000 -c 1 -b 16 v2.wav synth 4 sawtooth 150-260 gain -14 lowpass 5000 tremolo 3 70
$SOX -n -r 48000 -c 1 -b 16 hiss.wav synth 4 whitenoise gain -30 highpass 9000 tremolo 3 90
$SOX -M v1.wav v2.wav voices.wav
$SOX -m v1.wav hiss.wav speech.wav
$SOX -n -r 48000 -c 2 -b 16 chirp.wav synth 4 sine 200-4000 sine 3000-300 gain -8
$E --speech --bitrate 16 --set-ctl-int 4004=1103 --max-delay 20 voices.wav "$out/seek-silk.opus"
$E --speech --bitrate 32 --max-delay 40 speech.wav "$out/seek-hybrid.opus"
$E --music --bitrate 48 --max-delay 60 chirp.wav "$out/seek-celt.opus"

# The reference decoder does not open every file (six streams of family 255):
# those have no count.
for f in "$out"/*.opus; do
  rm -f pcm.raw
  opusdec --quiet --rate 48000 "$f" pcm.raw 2>/dev/null || continue
  ch=$(od -An -tu1 -j37 -N1 "$f" | tr -d ' ')
  echo $(( $(stat -c %s pcm.raw) / (2 * ch) )) > "$f.samples"
done
