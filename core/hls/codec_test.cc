#include "core/hls/codec.h"

#include <gtest/gtest.h>

#include "core/hls/ebml_testutil.h"
#include "core/hls/matroska.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

using testing::Buf;

Track codecTrack(std::string codecID, Buf priv = {}, double rate = 0, int channels = 0) {
  Track t;
  t.CodecID = std::move(codecID);
  t.Private = std::move(priv);
  t.SampleRate = rate;
  t.Channels = channels;
  return t;
}

TEST(Codec, KindsAndNames) {
  struct Case {
    Track t;
    int kind;
    const char* name;
  };
  Track compressed = codecTrack("A_AAC");
  compressed.compressed = true;
  const Case cases[] = {
      {codecTrack("V_MPEG4/ISO/AVC", Buf(6, 1)), 0, "MPEG4/ISO/AVC"},
      {codecTrack("V_MPEG4/ISO/AVC", Buf(7, 1)), 1, "MPEG4/ISO/AVC"},
      {codecTrack("V_MPEGH/ISO/HEVC", Buf(22, 1)), 0, "MPEGH/ISO/HEVC"},
      {codecTrack("V_MPEGH/ISO/HEVC", Buf(23, 1)), 2, "MPEGH/ISO/HEVC"},
      {codecTrack("V_MPEG2", Buf(11, 1)), 0, "MPEG-2"},
      {codecTrack("V_MPEG2", Buf(12, 1)), 3, "MPEG-2"},
      {codecTrack("A_AAC"), 4, "AAC"},
      {codecTrack("A_AAC/MPEG4/LC/SBR"), 4, "AAC"},
      {compressed, 0, "AAC"},
      {codecTrack("A_AC3"), 5, "AC-3"},
      {codecTrack("A_EAC3"), 6, "E-AC-3"},
      {codecTrack("A_DTS"), 0, "DTS"},
      {codecTrack("A_MPEG/L3"), 0, "MP3"},
      {codecTrack("A_OPUS"), 0, "Opus"},
      {codecTrack("S_TEXT/UTF8"), 8, "SRT"},
      {codecTrack("S_TEXT/ASS"), 8, "ASS"},
      {codecTrack("S_TEXT/SSA"), 8, "SSA"},
      {codecTrack("S_TEXT/WEBVTT"), 8, "WebVTT"},
      {codecTrack("S_HDMV/PGS"), 9, "PGS (image)"},
      {codecTrack("S_VOBSUB"), 10, "VobSub (image)"},
      {codecTrack("D_WEBVTT/SUBTITLES"), 0, "D_WEBVTT/SUBTITLES"},
      {codecTrack("V_AV1"), 0, "AV1"},
      {codecTrack("S_HDMV/TEXTST"), 0, "HDMV/TEXTST"},
      {codecTrack("V_A_S_X"), 0, "X"},  // each prefix removed once, in turn
      {codecTrack(""), 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec(c.t), c.kind) << c.t.CodecID;
    EXPECT_EQ(codecName(c.t), c.name) << c.t.CodecID;
    EXPECT_EQ(c.t.isBitmap(), c.kind == 9 || c.kind == 10) << c.t.CodecID;
  }
}

TEST(Codec, CodecStrings) {
  Buf hevc(23, 0);
  hevc[1] = 0x01;
  hevc[2] = 0x60;
  hevc[6] = 0x90;
  hevc[12] = 93;
  Buf hevcMain10 = hevc;  // profile 2, tier H, space 1, constraints 90 00 00 00 00 B0
  hevcMain10[1] = 0x40 | 0x20 | 0x02;
  hevcMain10[2] = 0x20;
  hevcMain10[11] = 0xB0;
  hevcMain10[12] = 120;
  Buf hevcBare = hevc;
  hevcBare[6] = 0;
  struct Case {
    Track t;
    const char* want;
  };
  const Case cases[] = {
      {codecTrack("V_MPEG4/ISO/AVC", {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00}), "avc1.640028"},
      {codecTrack("V_MPEG4/ISO/AVC", {0x01, 0x4d, 0x40, 0x1f, 0xFF, 0xE1, 0x00}), "avc1.4D401F"},
      {codecTrack("V_MPEGH/ISO/HEVC", hevc), "hvc1.1.6.L93.90"},
      {codecTrack("V_MPEGH/ISO/HEVC", hevcBare), "hvc1.1.6.L93"},
      {codecTrack("V_MPEGH/ISO/HEVC", hevcMain10), "hvc1.A2.4.H120.90.0.0.0.0.B0"},
      {codecTrack("V_MPEG2", Buf(12, 0)), "mp4v.61"},
      {codecTrack("A_AAC", {}, 44100, 2), "mp4a.40.2"},
      {codecTrack("A_AAC/MPEG2/MAIN", {}, 48000, 2), "mp4a.40.1"},
      {codecTrack("A_AAC", {0xF8, 0x00}), "mp4a.40.31"},  // an escaped object type
      {codecTrack("A_AC3"), "ac-3"},
      {codecTrack("A_EAC3"), "ec-3"},
      {codecTrack("A_DTS"), ""},
      {codecTrack("S_TEXT/UTF8"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(codecString(c.t), c.want) << c.t.CodecID;
  // A record cut short reads as zeros.
  EXPECT_EQ(hevcCodecString(Buf{0x01, 0x01}), "hvc1.1.0.L0");
}

TEST(Codec, AACConfig) {
  struct Case {
    Track t;
    Buf want;
  };
  const Case cases[] = {
      {codecTrack("A_AAC", {}, 44100, 2), {0x12, 0x10}},
      {codecTrack("A_AAC/MPEG2/MAIN", {}, 48000, 2), {0x09, 0x90}},
      {codecTrack("A_AAC", {}, 45000, 2), {0x12, 0x10}},  // not in the table: index 4
      {codecTrack("A_AAC", {}, 7350, 1), {0x16, 0x08}},
      {codecTrack("A_AAC", {}, 96000, 18), {0x10, 0x10}},     // channels keep 4 bits
      {codecTrack("A_AAC", {0x13}, 48000, 1), {0x11, 0x88}},  // one byte is not a config
      {codecTrack("A_AAC", {0x13, 0x90, 0x56}, 0, 0), {0x13, 0x90, 0x56}},
  };
  for (const Case& c : cases) EXPECT_EQ(aacConfig(c.t), c.want) << c.t.SampleRate;
}

// An AC-3 sync frame: sync word, crc1, fscod/frmsizecod, bsid/bsmod,
// acmod and what follows, padded to its size.
Buf ac3Frame(int fscod, int frmsizecod, int acmod, int lfeon, size_t size = 0) {
  Buf f = {0x0B, 0x77, 0, 0, uint8_t(fscod << 6 | frmsizecod), uint8_t(8 << 3 | 0)};
  // acmod (3), then its mix levels, then lfeon.
  uint32_t bits = uint32_t(acmod);
  int n = 3;
  if ((acmod & 1) && acmod != 1) bits <<= 2, n += 2;
  if (acmod & 4) bits <<= 2, n += 2;
  if (acmod == 2) bits <<= 2, n += 2;
  bits = bits << 1 | uint32_t(lfeon);
  n += 1;
  bits <<= (16 - n);
  f.push_back(uint8_t(bits >> 8));
  f.push_back(uint8_t(bits));
  f.resize(std::max<size_t>(f.size(), size));
  return f;
}

// An E-AC-3 sync frame of `size` bytes (numblkscod 3: 6 blocks).
Buf eac3Frame(int strmtyp, size_t size, int acmod, int lfeon, int chanmap = -1) {
  const uint32_t frmsiz = uint32_t(size / 2 - 1);
  Buf f = {0x0B, 0x77, uint8_t(strmtyp << 6 | (frmsiz >> 8)), uint8_t(frmsiz),
           uint8_t(0 << 6 | 3 << 4 | acmod << 1 | lfeon)};
  // bsid 16, dialnorm 0, compre 0; for a dependent frame chanmape and chanmap.
  uint64_t bits = 16;  // 5 bits
  int n = 5;
  bits <<= 6, n += 6;  // dialnorm and compre
  if (acmod == 0) bits <<= 6, n += 6;
  if (strmtyp == 1) {
    if (chanmap >= 0) {
      bits = (bits << 1 | 1) << 16 | uint64_t(chanmap);
      n += 17;
    } else {
      bits <<= 1, n += 1;
    }
  }
  bits <<= (40 - n);
  for (int i = 4; i >= 0; --i) f.push_back(uint8_t(bits >> (8 * i)));
  f.resize(size);
  return f;
}

TEST(Codec, ParseDolby) {
  bool ok = false;
  dolbyHeader h = parseDolby(ac3Frame(0, 28, 7, 1), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(h.size, 1536);
  EXPECT_TRUE(h.independent);
  EXPECT_EQ(h.blocks, 6);
  EXPECT_EQ(h.bsid, 8);
  EXPECT_EQ(h.acmod, 7);
  EXPECT_EQ(h.lfeon, 1);
  EXPECT_EQ(h.chanmap, -1);
  EXPECT_EQ(parseDolby(ac3Frame(1, 21, 2, 0), &ok).size, 836);
  EXPECT_EQ(parseDolby(ac3Frame(2, 37, 1, 0), &ok).size, 3840);
  // fscod 3 and frmsizecod 38 are not valid sizes.
  h = parseDolby(ac3Frame(3, 28, 7, 1), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(h.size, 0);
  EXPECT_EQ(h.acmod, 7);  // what was read stays
  EXPECT_FALSE(parseDolby(ac3Frame(0, 38, 7, 1), &ok).size);
  EXPECT_FALSE(ok);
  // No sync word, or fewer than 8 bytes.
  parseDolby(Buf{0x0B, 0x78, 0, 0, 0, 0, 0, 0}, &ok);
  EXPECT_FALSE(ok);
  parseDolby(Buf{0x0B, 0x77, 0, 0, 0, 0x40, 0}, &ok);
  EXPECT_FALSE(ok);

  h = parseDolby(eac3Frame(0, 768, 2, 0), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(h.size, 768);
  EXPECT_TRUE(h.independent);
  EXPECT_EQ(h.blocks, 6);
  EXPECT_EQ(h.bsid, 16);
  EXPECT_EQ(h.acmod, 2);
  h = parseDolby(eac3Frame(1, 256, 0, 1, 0x1234), &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(h.independent);
  EXPECT_EQ(h.chanmap, 0x1234);
  // An E-AC-3 header that stops early: the missing bits read as zeros.
  Buf cut = eac3Frame(0, 512, 7, 1);
  cut.resize(8);
  h = parseDolby(cut, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(h.size, 512);
}

TEST(Codec, FramesSamplesAndBoxes) {
  const Buf one = ac3Frame(0, 28, 7, 1, 1536);
  EXPECT_EQ(dac3(one), (Buf{0x10, 0x3D, 0xC0}));
  Track ac3 = codecTrack("A_AC3", {}, 48000, 6);
  Buf two = testing::cat({one, one});
  EXPECT_EQ(dolbyFrames(two).size(), 2u);
  EXPECT_EQ(samplesPerFrame(ac3, two), 3072);
  EXPECT_EQ(samplesPerFrame(ac3, Buf{1, 2, 3}), 1536);  // no sync word still counts one
  // A frame whose size runs past the bytes, and fscod 3, end the list.
  EXPECT_EQ(dolbyFrames(testing::cat({one, Buf(one.begin(), one.end() - 1)})).size(), 1u);
  EXPECT_EQ(dolbyFrames(testing::cat({one, ac3Frame(3, 28, 7, 1, 1536)})).size(), 1u);

  Track eac3 = codecTrack("A_EAC3", {}, 48000, 2);
  const Buf ind = eac3Frame(0, 768, 7, 1);
  EXPECT_EQ(dec3(ind, 48000), (Buf{0x06, 0x00, 0x20, 0x0F, 0x00}));
  const Buf withDep = testing::cat({ind, eac3Frame(1, 256, 2, 0, 0x1234)});
  Buf d = dec3(withDep, 48000);
  ASSERT_EQ(d.size(), 6u);
  // data_rate counts the dependent frame's bytes too: (768 + 256) * 8 * 48000 / 1536 / 1000.
  EXPECT_EQ((d[0] << 5) | (d[1] >> 3), 256);
  const int chanLoc = (0x1234 >> 5) & 0x1FF;
  EXPECT_EQ(d[4], 0x02 | chanLoc >> 8);  // reserved, num_dep_sub 1, chan_loc's high bit
  EXPECT_EQ(d[5], uint8_t(chanLoc));
  EXPECT_EQ(samplesPerFrame(eac3, withDep), 1536);
  EXPECT_EQ(samplesPerFrame(eac3, Buf{1, 2}), 1536);
  EXPECT_EQ(dec3(Buf{1, 2, 3}, 48000), Buf(5, 0));
  EXPECT_EQ(samplesPerFrame(codecTrack("A_AAC"), Buf{1}), 1024);
}

// Our AC-3 and E-AC-3 headers against ffprobe on every frame of real streams.
TEST(Codec, DolbyHeadersOfRealStreams) {
  const std::string path = testutil::FixtureDir("hls") + "/codecs.mkv";
  auto f = Open(path);
  ASSERT_TRUE(f) << f.error().Text();
  int audio = -1;
  for (const Track& t : f->Tracks) {
    if (t.Type == 2) ++audio;
    int kind = codec(t);
    if (kind != kAC3 && kind != kEAC3) continue;
    testutil::CommandResult probe = testutil::RunCommand(
        "ffprobe -v error -select_streams a:" + std::to_string(audio) +
        " -show_entries stream=sample_rate,channels -of csv=p=0 " + testutil::ShellQuote(path));
    int rate = 0, channels = 0;
    ASSERT_EQ(std::sscanf(probe.out.c_str(), "%d,%d", &rate, &channels), 2) << probe.out;
    static const int kRates[] = {48000, 44100, 32000};
    static const int kChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};
    auto h = io::Open(path);
    ASSERT_TRUE(h);
    matroskaReader r(*f, **h);
    int frames = 0;
    ASSERT_TRUE(r.readFrom(
        f->clusters,
        [&](Frame fr) {
          if (fr.Track != t.Number) return true;
          ++frames;
          std::vector<dolbyHeader> hs = dolbyFrames(fr.Data);
          EXPECT_FALSE(hs.empty());
          for (const dolbyHeader& d : hs) {
            EXPECT_LT(d.fscod, 3);
            if (d.fscod < 3) {
              EXPECT_EQ(kRates[d.fscod], rate);
            }
            EXPECT_EQ(kChannels[d.acmod] + d.lfeon, channels);
          }
          return true;
        },
        [](int64_t, int64_t) { return true; }));
    EXPECT_GT(frames, 10);
  }
}

}  // namespace
}  // namespace sumbra::hls
