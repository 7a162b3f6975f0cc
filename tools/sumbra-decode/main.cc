// sumbra-decode: a test program that decodes one file with our decoders, so
// that the test suite and the benchmarks can compare the output with the
// reference decoders of each format.
//
//   sumbra-decode [-seek N] [-frames N] [-wav OUT] [-info] FILE
//   sumbra-decode -print FILE [FILE2]
//   sumbra-decode -mono FILE
//
// Writes raw PCM (interleaved, little-endian, signed, ⌈bits/8⌉ bytes per
// value) to standard output, or a WAV file with -wav. Exit 0 when reading
// ended with the end of the stream; otherwise the error's text goes to
// standard error, after what was delivered was written, and the exit is 1.
//
// -print and -mono use the fingerprint input instead of the decoders: the
// number of values of a file's acoustic print ("none" without one) or the
// similarity of two files' prints, and the mono 11025 Hz samples of a file
// as 32-bit little-endian floats.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/flags.h"
#include "core/base/io.h"
#include "core/base/path.h"
#include "core/decode/decode.h"
#include "tools/sumbra-decode/prints.h"
#include "tools/sumbra-decode/sink.h"
#include "tools/sumbra-decode/source.h"

namespace sumbra::tool {
namespace {

struct Options {
  std::string path;
  bool seek = false;
  int64_t seek_to = 0;
  int64_t frames = -1;  // below 0: all
  std::string wav;
  bool info = false;
};

// Frames asked of the source per read.
constexpr size_t kBlockFrames = 4096;

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

Result<std::unique_ptr<Source>> OpenSource(const std::string& path) {
  if (LowerExtName(path, kAnySlash) == "flac") return OpenFLACSource(path);
  return OpenRegistrySource(path);
}

int Run(const Options& o) {
  auto src = OpenSource(o.path);
  if (!src) return Fail(src.error());
  Format f = (*src)->format();
  if (o.info) {
    std::printf("rate=%d channels=%d bits=%d length=%lld\n", f.rate, f.channels, f.bits,
                static_cast<long long>(f.length));
    return 0;
  }
  if (f.channels < 1 || f.bits < 1 || f.bits > 32) {
    return Fail(Error::Plain("sumbra-decode: format de sortie invalide"));
  }
  if (o.seek) {
    if (Status st = (*src)->Seek(o.seek_to); !st) return Fail(st.error());
  }
  std::unique_ptr<Sink> sink;
  if (o.wav.empty()) {
    sink = NewRawSink(f, STDOUT_FILENO);
  } else {
    auto s = NewWAVSink(f, o.wav);
    if (!s) return Fail(s.error());
    sink = std::move(*s);
  }

  std::vector<int32_t> buf(kBlockFrames * size_t(f.channels));
  int64_t left = o.frames;
  Error end;
  while (left != 0) {
    decode::ReadResult r = (*src)->Read(buf);
    size_t n = r.n - r.n % size_t(f.channels);
    if (left > 0 && n / size_t(f.channels) > uint64_t(left)) n = size_t(left) * size_t(f.channels);
    if (n > 0) {
      if (Status st = sink->Write(std::span(buf).first(n)); !st) {
        end = st.error();
        break;
      }
      if (left > 0) left -= int64_t(n / size_t(f.channels));
    }
    if (r.err) {
      end = r.err;
      break;
    }
    if (r.n == 0) {
      end = Error::Plain("sumbra-decode: lecture vide sans fin de flux");
      break;
    }
  }
  if (Status st = sink->Finish(); !st && (!end || Is(end, io::Eof()))) end = st.error();
  if (Status st = (*src)->Close(); !st && !end) end = st.error();
  if (end && !Is(end, io::Eof())) return Fail(end);
  return 0;
}

}  // namespace
}  // namespace sumbra::tool

int main(int argc, char** argv) {
  using sumbra::FlagSet;
  sumbra::tool::Options o;
  FlagSet fs("sumbra-decode", FlagSet::OnError::kExit);
  fs.Int64(&o.seek_to, "seek", 0, "commence au numéro d'échantillon `N` (SeekSample)");
  fs.Int64(&o.frames, "frames", -1, "s'arrête après `N` trames d'échantillons");
  fs.String(&o.wav, "wav", "", "écrit un fichier WAV `OUT` au lieu du PCM brut");
  fs.Bool(&o.info, "info", false, "affiche rate=, channels=, bits= et length= puis s'arrête");
  bool print = false, mono = false;
  fs.Bool(&print, "print", false,
          "affiche le nombre de valeurs de l'empreinte (none sans empreinte), ou la similarité "
          "des empreintes de deux fichiers");
  fs.Bool(&mono, "mono", false,
          "écrit les échantillons mono à 11025 Hz de l'empreinte (flottants 32 bits)");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);
  const std::vector<std::string>& rest = fs.Args();
  if (print && !mono && (rest.size() == 1 || rest.size() == 2)) {
    return sumbra::tool::RunPrint(rest);
  }
  if (mono && !print && rest.size() == 1) return sumbra::tool::RunMono(rest[0]);
  if (print || mono || rest.size() != 1) {
    std::fprintf(stderr,
                 "usage : sumbra-decode [-seek N] [-frames N] [-wav OUT] [-info] FICHIER\n"
                 "        sumbra-decode -print FICHIER [FICHIER2]\n"
                 "        sumbra-decode -mono FICHIER\n");
    return 2;
  }
  o.path = fs.Args()[0];
  o.seek = fs.Given("seek");
  return sumbra::tool::Run(o);
}
