// The whole Opus decoder against the reference decoder, file by file: the
// Ogg layer, the frame and multistream decoder and both coding layers.
#include "core/opus/opus_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/opus/celt_testing.h"
#include "core/opus/opus.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ReadFloatWav;

// Every stream's final range after every packet, recorded by a packet
// decoder that forwards to the real one.
std::vector<std::vector<uint32_t>> recorded;

class Recording final : public opusMultistream {
 public:
  explicit Recording(std::unique_ptr<opusMultistream> inner) : inner_(std::move(inner)) {}
  Status decode(std::span<const uint8_t> packet, std::span<float> out, int samples) override {
    Status st = inner_->decode(packet, out, samples);
    recorded.push_back(static_cast<opusMultistreamDecoder&>(*inner_).finalRanges());
    return st;
  }
  void conceal(std::span<float> out, int samples) override { inner_->conceal(out, samples); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<opusMultistream> inner_;
};

Result<std::unique_ptr<opusMultistream>> MakeRecording(const opusHead& head) {
  auto ms = newOpusMultistream(head);
  if (!ms) return ms.error();
  return std::unique_ptr<opusMultistream>(std::make_unique<Recording>(std::move(*ms)));
}

// The ranges of opusdec --save-range: per packet, the last range of each stream.
std::vector<std::vector<uint32_t>> ReadStreamRanges(const std::string& path) {
  std::vector<std::vector<uint32_t>> out;
  std::ifstream f(path);
  std::string line;
  static const std::regex kEnd(R"((\d+)\](?=, \[\[|\s*$))");
  while (std::getline(f, line)) {
    std::vector<uint32_t> row;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kEnd);
         it != std::sregex_iterator(); ++it)
      row.push_back(uint32_t(std::stoul((*it)[1])));
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

struct Decoded {
  int channels = 0;
  std::vector<int32_t> pcm;
};

Decoded DecodeFile(const std::string& path) {
  Decoded d;
  auto bytes = io::ReadFile(path);
  EXPECT_TRUE(bytes);
  if (!bytes) return d;
  std::unique_ptr<io::File> f = io::MemoryFile(*bytes);
  recorded.clear();
  auto dec = opusOpen(f, MakeRecording);
  EXPECT_TRUE(dec) << dec.error().Text();
  if (!dec) return d;
  d.channels = (*dec)->Channels();
  std::vector<int32_t> buf(size_t(4096 * d.channels));
  for (;;) {
    ReadResult r = (*dec)->Read(buf);
    d.pcm.insert(d.pcm.end(), buf.begin(), buf.begin() + long(r.n));
    if (r.err) {
      EXPECT_TRUE(r.err.SameAs(io::Eof())) << r.err.Text();
      break;
    }
  }
  return d;
}

int32_t To24(float v) {
  float s = v * 8388608.0f;
  if (s >= 8388607.0f) return 8388607;
  if (s <= -8388608.0f) return -8388608;
  return int32_t(std::nearbyint(s));
}

struct Case {
  const char* fixtures;
  const char* name;
  bool bitExact;
};

void Compare(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string base = testutil::FixtureDir(c.fixtures) + "/" + c.name;
  Decoded got = DecodeFile(base + ".opus");
  ASSERT_GT(got.channels, 0);
  int ch = 0;
  std::vector<float> ref = ReadFloatWav(base + ".wav", &ch);
  ASSERT_EQ(ch, got.channels);
  ASSERT_EQ(got.pcm.size(), ref.size()) << "length";
  size_t frames = ref.size() / size_t(ch);
  for (int j = 0; j < ch; j++) {
    // opusdec writes its WAV file in the WAVE channel order, as we do.
    int from = j;
    if (c.bitExact) {
      size_t bad = frames;
      for (size_t i = 0; i < frames; i++)
        if (got.pcm[i * size_t(ch) + size_t(j)] != To24(ref[i * size_t(ch) + size_t(from)])) {
          bad = i;
          break;
        }
      EXPECT_EQ(bad, frames) << "channel " << j << ": first differing sample";
    } else {
      double sig = 0, err = 0;
      for (size_t i = 0; i < frames; i++) {
        double want = double(ref[i * size_t(ch) + size_t(from)]) * 8388608.0;
        double d = want - got.pcm[i * size_t(ch) + size_t(j)];
        sig += want * want;
        err += d * d;
      }
      double snr = err == 0 ? 200 : 10 * std::log10(sig / err);
      std::printf("%s channel %d: SNR %.1f dB\n", c.name, j, snr);
      EXPECT_GE(snr, 60) << "channel " << j;
    }
  }
  auto want = ReadStreamRanges(base + ".rng");
  ASSERT_EQ(recorded.size(), want.size()) << "packets";
  size_t firstBad = want.size();
  for (size_t k = 0; k < want.size(); k++)
    if (recorded[k] != want[k]) {
      firstBad = k;
      break;
    }
  EXPECT_EQ(firstBad, want.size()) << "first packet whose final ranges differ";
}

TEST(OpusAgainstReference, SilkOnlyBitExact) {
  for (const char* name : {"nb20", "nb60", "mb20", "mb10", "wb20", "wb10", "wb40", "wb60", "wbs20",
                           "wbs60", "nbs10", "wbfec", "wbsfec", "mbfec60"})
    Compare({"silk", name, true});
}

TEST(OpusAgainstReference, HybridCeltAndMultistream) {
  for (const char* name : {"hyb-fb20", "hyb-fb10", "hyb-swb20", "hyb-fb60", "hyb-stereo", "switch",
                           "fam1-51", "three"})
    Compare({"opusstream", name, false});
  for (const char* name : {"s20-96", "s10-96", "s5-128", "s2.5-160", "m20-64", "m2.5-128"})
    Compare({"celt", name, false});
}

}  // namespace
}  // namespace sumbra::decode
