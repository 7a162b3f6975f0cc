// sumbra-mkv: a test program that opens one Matroska/WebM file with our
// reader, so that the test suite and the benchmarks can compare what it finds
// with a reference demuxer.
//
//   sumbra-mkv FILE          the File as one JSON object
//   sumbra-mkv -frames FILE  one line per frame: TRACK PTS LACE KEY DURATION SIZE MD5
//   sumbra-mkv -count FILE   one line per track: TRACK FRAMES
//   sumbra-mkv -tracks FILE  the audio and subtitle tracks offered to clients (JSON)
//   sumbra-mkv -init N FILE  the fragmented-MP4 initialization segment of track N
//
// A failure prints the error's text on standard error, after what was already
// written, and exits 1.
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/flags.h"
#include "core/base/io.h"
#include "core/hls/codec.h"
#include "core/hls/matroska.h"
#include "core/hls/mp4.h"
#include "core/hls/tracks.h"

namespace sumbra::tool {
namespace {

int Fail(const Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

nlohmann::ordered_json Describe(const hls::File& f) {
  nlohmann::ordered_json j;
  j["scale"] = f.scale;
  j["duration"] = f.duration;
  j["segStart"] = f.segStart;
  j["segEnd"] = f.segEnd;
  j["clusters"] = f.clusters;
  j["cues"] = nlohmann::ordered_json::array();
  for (const hls::cuePoint& c : f.cues) j["cues"].push_back({c.time, c.pos});
  j["tracks"] = nlohmann::ordered_json::array();
  for (const hls::Track& t : f.Tracks) {
    nlohmann::ordered_json o;
    o["number"] = t.Number;
    o["type"] = t.Type;
    o["codecID"] = t.CodecID;
    o["language"] = t.Language;
    o["name"] = t.Name;
    o["default"] = t.Default;
    o["forced"] = t.Forced;
    o["defaultDuration"] = t.DefaultDuration;
    o["width"] = t.Width;
    o["height"] = t.Height;
    o["sampleRate"] = t.SampleRate;
    o["channels"] = t.Channels;
    o["private"] = t.Private.size();
    o["strip"] = t.strip.size();
    o["zlib"] = t.zlib;
    o["compressed"] = t.compressed;
    o["firstPTS"] = t.firstPTS;
    o["kind"] = hls::codec(t);
    o["codecName"] = hls::codecName(t);
    o["codecString"] = hls::codecString(t);
    j["tracks"].push_back(std::move(o));
  }
  return j;
}

std::string MD5Hex(const std::vector<uint8_t>& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

// Walks every frame from the first cluster, as a segment read does.
Status Walk(const hls::File& f, const hls::FrameFn& onFrame) {
  auto h = io::Open(f.Path);
  if (!h) return h.error();
  hls::matroskaReader r(f, **h);
  Status st = r.readFrom(f.clusters, onFrame, [](int64_t, int64_t) { return true; });
  (void)(*h)->Close();
  return st;
}

struct Options {
  bool frames = false;
  bool count = false;
  bool tracks = false;
  int64_t init = -1;  // a track number when given
};

int Run(const std::string& path, const Options& o) {
  auto f = hls::Open(path);
  if (!f) return Fail(f.error());
  if (o.init >= 0) {
    const hls::Track* t = f->track(static_cast<uint64_t>(o.init));
    if (t == nullptr) return Fail(Error::Plain("no track " + std::to_string(o.init)));
    std::vector<uint8_t> b = hls::initSegment(*t);
    std::fwrite(b.data(), 1, b.size(), stdout);
    return 0;
  }
  if (o.tracks) {
    nlohmann::ordered_json j = hls::Media(*hls::newStream(std::move(*f)));
    std::printf("%s\n",
                j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
  }
  const bool frames = o.frames, count = o.count;
  if (frames) {
    Status st = Walk(*f, [](hls::Frame fr) {
      std::printf("%" PRIu64 " %" PRId64 " %d %d %" PRId64 " %zu %s\n", fr.Track, fr.PTS, fr.Lace,
                  fr.Key ? 1 : 0, fr.Duration, fr.Data.size(), MD5Hex(fr.Data).c_str());
      return true;
    });
    if (!st) return Fail(st.error());
    return 0;
  }
  if (count) {
    std::map<uint64_t, int64_t> n;
    Status st = Walk(*f, [&](hls::Frame fr) {
      ++n[fr.Track];
      return true;
    });
    // Each number once, in the order of the tracks.
    std::map<uint64_t, bool> shown;
    for (const hls::Track& t : f->Tracks) {
      if (shown[t.Number]) continue;
      shown[t.Number] = true;
      std::printf("%" PRIu64 " %" PRId64 "\n", t.Number, n[t.Number]);
    }
    if (!st) return Fail(st.error());
    return 0;
  }
  std::string out =
      Describe(*f).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace
}  // namespace sumbra::tool

int main(int argc, char** argv) {
  using sumbra::FlagSet;
  FlagSet fs("sumbra-mkv", FlagSet::OnError::kExit);
  sumbra::tool::Options o;
  fs.Bool(&o.frames, "frames", false,
          "une ligne par trame : PISTE PTS LACE CLÉ DURÉE TAILLE MD5, depuis le premier cluster");
  fs.Bool(&o.count, "count", false, "le nombre de trames de chaque piste : PISTE TRAMES");
  fs.Bool(&o.tracks, "tracks", false, "les pistes audio et de sous-titres proposées (JSON)");
  fs.Int64(&o.init, "init", -1, "écrit le segment d'initialisation MP4 de la piste `N`");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);
  if (fs.Args().size() != 1 ||
      int(o.frames) + int(o.count) + int(o.tracks) + int(o.init >= 0) > 1) {
    std::fprintf(stderr,
                 "usage : sumbra-mkv FICHIER\n"
                 "        sumbra-mkv -frames FICHIER\n"
                 "        sumbra-mkv -count FICHIER\n"
                 "        sumbra-mkv -tracks FICHIER\n"
                 "        sumbra-mkv -init N FICHIER\n");
    return 2;
  }
  return sumbra::tool::Run(fs.Args()[0], o);
}
