// Division of packets into frames: every frame-count code, plain and
// self-delimited, with padding, and the malformed forms of each.
#include "core/opus/opus_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sumbra::decode {
namespace {

using Bytes = std::vector<uint8_t>;

// TOC byte of a configuration, stereo flag and code.
uint8_t Toc(int config, int code) { return uint8_t(config << 3 | code); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Fill(size_t n, uint8_t v = 0xA5) { return Bytes(n, v); }

struct Case {
  std::string name;
  Bytes packet;
  bool selfDelimited;
  bool ok;
  std::vector<size_t> sizes;  // of the frames, when ok
  size_t consumed = 0;        // when ok; 0 means the whole packet
};

TEST(OpusPacket, Framing) {
  const int celt20 = 31;                  // CELT fullband 20 ms
  const int celt25 = 16;                  // CELT narrowband 2.5 ms
  const Bytes next = {0xEE, 0xEE, 0xEE};  // the next stream's packet
  const std::vector<Case> cases = {
      {"empty", {}, false, false, {}},
      {"empty, self-delimited", {}, true, false, {}},
      {"code 0, TOC only", {Toc(celt20, 0)}, false, true, {0}},
      {"code 0, 1276 bytes", Cat({{Toc(celt20, 0)}, Fill(1275)}), false, true, {1275}},
      {"code 0, 1277 bytes", Cat({{Toc(celt20, 0)}, Fill(1276)}), false, false, {}},
      {"code 1, even", Cat({{Toc(celt20, 1)}, Fill(8)}), false, true, {4, 4}},
      {"code 1, odd", Cat({{Toc(celt20, 1)}, Fill(7)}), false, false, {}},
      {"code 1, two of 1276", Cat({{Toc(celt20, 1)}, Fill(2552)}), false, false, {}},
      {"code 2, 252 1 is 256",
       Cat({{Toc(celt20, 2), 252, 1}, Fill(256), Fill(10)}),
       false,
       true,
       {256, 10}},
      {"code 2, 252 as the last byte", {Toc(celt20, 2), 252}, false, false, {}},
      {"code 2, first beyond the end", Cat({{Toc(celt20, 2), 5}, Fill(4)}), false, false, {}},
      {"code 2, no length", {Toc(celt20, 2)}, false, false, {}},
      {"code 2, second of 1276", Cat({{Toc(celt20, 2), 0}, Fill(1276)}), false, false, {}},
      {"code 3, no count", {Toc(celt20, 3)}, false, false, {}},
      {"code 3, count 0", Cat({{Toc(celt20, 3), 0x00}, Fill(4)}), false, false, {}},
      {"code 3, 48 of 2.5 ms", Cat({{Toc(celt25, 3), 48}, Fill(96)}), false, true,
       std::vector<size_t>(48, 2)},
      {"code 3, 49 of 2.5 ms", Cat({{Toc(celt25, 3), 49}, Fill(98)}), false, false, {}},
      {"code 3, 7 of 20 ms", Cat({{Toc(celt20, 3), 7}, Fill(7)}), false, false, {}},
      {"code 3, 6 of 20 ms", Cat({{Toc(celt20, 3), 6}, Fill(6)}), false, true,
       std::vector<size_t>(6, 1)},
      {"code 3, constant, remainder", Cat({{Toc(celt20, 3), 2}, Fill(5)}), false, false, {}},
      {"code 3, padding 255 255 10",
       Cat({{Toc(celt20, 3), 0x40 | 1, 255, 255, 10}, Fill(5), Fill(518, 0)}),
       false,
       true,
       {5}},
      {"code 3, padding beyond the end",
       Cat({{Toc(celt20, 3), 0x40 | 1, 255, 255, 10}, Fill(500)}),
       false,
       false,
       {}},
      {"code 3, padding length cut", {Toc(celt20, 3), 0x40 | 1, 255}, false, false, {}},
      {"code 3, variable",
       Cat({{Toc(celt20, 3), 0x80 | 3, 2, 3}, Fill(9)}),
       false,
       true,
       {2, 3, 4}},
      {"code 3, variable, beyond",
       Cat({{Toc(celt20, 3), 0x80 | 3, 2, 8}, Fill(9)}),
       false,
       false,
       {}},
      {"code 3, variable, lengths add beyond",
       Cat({{Toc(celt20, 3), 0x80 | 3, 6, 6}, Fill(9)}),
       false,
       false,
       {}},
      {"code 3, variable, padded",
       Cat({{Toc(celt20, 3), 0xC0 | 2, 3, 4}, Fill(4), Fill(3, 0)}),
       false,
       true,
       {4, 0}},
      {"code 3, variable, last of 1276",
       Cat({{Toc(celt20, 3), 0x80 | 2, 0}, Fill(1276)}),
       false,
       false,
       {}},
      {"self-delimited code 0", Cat({{Toc(celt20, 0), 3}, Fill(3), next}), true, true, {3}, 5},
      {"self-delimited code 0, beyond", Cat({{Toc(celt20, 0), 9}, Fill(3)}), true, false, {}},
      {"self-delimited code 0, no length", {Toc(celt20, 0)}, true, false, {}},
      {"self-delimited code 1", Cat({{Toc(celt20, 1), 2}, Fill(4), next}), true, true, {2, 2}, 6},
      {"self-delimited code 1, beyond", Cat({{Toc(celt20, 1), 3}, Fill(5)}), true, false, {}},
      {"self-delimited code 2",
       Cat({{Toc(celt20, 2), 1, 2}, Fill(3), next}),
       true,
       true,
       {1, 2},
       6},
      {"self-delimited code 2, beyond", Cat({{Toc(celt20, 2), 1, 5}, Fill(3)}), true, false, {}},
      {"self-delimited code 3, constant, padded",
       Cat({{Toc(celt20, 3), 0x40 | 2, 2, 3}, Fill(6), Fill(2, 0), next}),
       true,
       true,
       {3, 3},
       12},
      {"self-delimited code 3, padding beyond",
       Cat({{Toc(celt20, 3), 0x40 | 2, 4, 3}, Fill(6), Fill(2, 0)}),
       true,
       false,
       {}},
      {"self-delimited code 3, variable",
       Cat({{Toc(celt20, 3), 0x80 | 3, 1, 2, 3}, Fill(6), next}),
       true,
       true,
       {1, 2, 3},
       11},
      {"self-delimited code 3, 255 255 10",
       Cat({{Toc(celt20, 3), 0x40 | 1, 255, 255, 10, 4}, Fill(4), Fill(518, 0), next}),
       true,
       true,
       {4},
       1 + 1 + 3 + 1 + 4 + 518},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opusFrameList frames;
    auto r = opusParsePacket(c.packet, c.selfDelimited, frames);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameAs(errOpusPacket()));
      EXPECT_EQ(r.error().Text(), "decode: paquet Opus invalide");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->toc, c.packet[0]);
    ASSERT_EQ(size_t(r->count), c.sizes.size());
    const size_t consumed = c.consumed ? c.consumed : c.packet.size();
    EXPECT_EQ(r->consumed, consumed);
    const uint8_t* prevEnd = nullptr;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(frames[i].size(), c.sizes[i]) << "frame " << i;
      // Frames follow one another inside the packet, none past its end.
      EXPECT_GE(frames[i].data(), c.packet.data());
      EXPECT_LE(frames[i].data() + frames[i].size(), c.packet.data() + consumed);
      if (prevEnd) {
        EXPECT_EQ(frames[i].data(), prevEnd);
      }
      prevEnd = frames[i].data() + frames[i].size();
    }
  }
}

TEST(OpusPacket, TruncatedPacketsNeverReadPastTheEnd) {
  const Bytes whole = Cat({{Toc(16, 3), 0xC0 | 3, 255, 3, 2, 1}, Fill(10), Fill(257, 0)});
  opusFrameList frames;
  ASSERT_TRUE(opusParsePacket(whole, false, frames));
  for (size_t n = 0; n < whole.size(); ++n) {
    // Each prefix lives in its own allocation, so that the sanitizer sees an
    // overrun.
    const Bytes prefix(whole.begin(), whole.begin() + long(n));
    for (bool sd : {false, true}) {
      auto r = opusParsePacket(prefix, sd, frames);
      if (r) {
        for (int i = 0; i < r->count; ++i)
          EXPECT_LE(frames[size_t(i)].data() + frames[size_t(i)].size(),
                    prefix.data() + prefix.size());
        EXPECT_LE(r->consumed, prefix.size());
      }
    }
  }
}

TEST(OpusPacket, Samples) {
  struct S {
    std::string name;
    Bytes packet;
    int samples;
  };
  const std::vector<S> cases = {
      {"empty", {}, 0},
      {"SILK 60 ms", {Toc(3, 0)}, 2880},
      {"SILK 10 ms, code 1", {Toc(0, 1)}, 960},
      {"hybrid 20 ms, code 2", {Toc(15, 2), 0}, 1920},
      {"CELT 2.5 ms", {Toc(16, 0)}, 120},
      {"CELT 5 ms", {Toc(21, 0)}, 240},
      {"CELT 10 ms", {Toc(26, 0)}, 480},
      {"code 3 without count", {Toc(31, 3)}, 0},
      {"code 3, count 0", {Toc(31, 3), 0x40}, 0},
      {"code 3, 2 of 60 ms", {Toc(3, 3), 0x82}, 5760},
      {"code 3, 3 of 60 ms", {Toc(3, 3), 3}, 0},
      {"code 3, 48 of 2.5 ms", {Toc(16, 3), 48}, 5760},
      {"code 3, 49 of 2.5 ms", {Toc(16, 3), 49}, 0},
  };
  for (const S& c : cases) EXPECT_EQ(opusPacketSamples(c.packet), c.samples) << c.name;
}

TEST(OpusPacket, ConfigTable) {
  struct C {
    int config;
    opusMode mode;
    opusBandwidth bw;
    int frameSize;
  };
  for (const C& c : std::vector<C>{
           {0, opusMode::silkOnly, opusBandwidth::narrowband, 480},
           {7, opusMode::silkOnly, opusBandwidth::mediumband, 2880},
           {9, opusMode::silkOnly, opusBandwidth::wideband, 960},
           {12, opusMode::hybrid, opusBandwidth::superwideband, 480},
           {15, opusMode::hybrid, opusBandwidth::fullband, 960},
           {17, opusMode::celtOnly, opusBandwidth::narrowband, 240},
           {22, opusMode::celtOnly, opusBandwidth::wideband, 480},
           {27, opusMode::celtOnly, opusBandwidth::superwideband, 960},
           {28, opusMode::celtOnly, opusBandwidth::fullband, 120},
       }) {
    const opusConfig& k = opusTOCConfig(Toc(c.config, 0) | 0x04);
    EXPECT_EQ(k.mode, c.mode) << c.config;
    EXPECT_EQ(k.bandwidth, c.bw) << c.config;
    EXPECT_EQ(k.frameSize, c.frameSize) << c.config;
  }
  EXPECT_TRUE(opusTOCStereo(0x04));
  EXPECT_EQ(opusTOCCode(0x07), 3);
}

}  // namespace
}  // namespace sumbra::decode
