#include "core/decode/mpc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/decode/contract_testutil.h"
#include "core/decoders/decoders.h"
#include "tests/support/mpc_writer.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ReadAll;
using testutil::SV7Options;
using testutil::WriteSV7;

std::string MpcFixture(const std::string& name) { return testutil::FixtureDir("mpc") + "/" + name; }

Result<std::unique_ptr<Decoder>> OpenMpc(std::vector<uint8_t> bytes, bool* closed = nullptr) {
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(std::move(bytes), "x.mpc", closed);
  return mpcOpen(f);
}

mpcDecoder& MpcImpl(Decoder& d) { return dynamic_cast<mpcDecoder&>(d); }

std::vector<uint8_t> Tag(size_t size, uint8_t flags = 0) {
  std::vector<uint8_t> t = {'I', 'D', '3', 4, 0, flags};
  for (int s : {21, 14, 7, 0}) t.push_back(uint8_t((size >> s) & 0x7F));
  t.resize(10 + size, 0);
  return t;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MpcOpenTest, TagsAndMarkers) {
  std::vector<uint8_t> sv7 = WriteSV7(SV7Options{});
  std::vector<uint8_t> notSyncsafe = Tag(2048);
  notSyncsafe[8] = 0x80;
  std::vector<uint8_t> sv8 = {'M', 'P', 'C', 'K'};
  std::vector<uint8_t> footer = Concat(Tag(100, 0x10), std::vector<uint8_t>(10, 0));
  const struct {
    const char* what;
    std::vector<uint8_t> head;
    int64_t tag;
    bool sniff;
  } cases[] = {
      {"SV7", sv7, 0, true},
      {"SV7 behind a tag of 2048 bytes", Concat(Tag(2048), sv7), 2058, true},
      {"tag size byte 0x80", Concat(notSyncsafe, sv7), -1, false},
      {"tag with a footer", Concat(footer, sv8), 120, true},
      {"SV8", sv8, 0, true},
      {"SV7 minor version ignored", {'M', 'P', '+', 0x27}, 0, true},
      {"stream version 8 behind MP+", {'M', 'P', '+', 0x18}, 0, false},
      {"stream version 6", {'M', 'P', '+', 0x06}, 0, false},
      {"too short", {'M', 'P', 'C'}, 0, false},
      {"tag and nothing else", Tag(20), 30, false},
      {"something else", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mpcID3Size(std::span(c.head).first(std::min<size_t>(16, c.head.size()))), c.tag);
    EXPECT_EQ(mpcSniff(c.head), c.sniff);
  }

  auto tagged = OpenMpc(Concat(Tag(2048), sv7));
  ASSERT_TRUE(tagged) << tagged.error().Text();
  EXPECT_EQ(MpcImpl(**tagged).sv, 7);
  EXPECT_EQ(MpcImpl(**tagged).base7, 2058 + 4);
  for (auto bad : {Concat(notSyncsafe, sv7), std::vector<uint8_t>{'M', 'P', '+', 0x18, 0, 0},
                   std::vector<uint8_t>{'x'}, std::vector<uint8_t>{}}) {
    auto dec = OpenMpc(bad);
    ASSERT_FALSE(dec);
    EXPECT_TRUE(dec.error().SameAs(errUnsupported())) << dec.error().Text();
  }
}

TEST(MpcOpenTest, SV7Header) {
  const struct {
    const char* what;
    SV7Options o;
    int64_t frames;
    int64_t length;
  } cases[] = {
      {"true gapless",
       {.frames = 10, .gapless = true, .lastFrameSamples = 700},
       10,
       9 * 1152 + 700},
      {"true gapless, last frame whole",
       {.frames = 10, .gapless = true, .lastFrameSamples = 0},
       10,
       10 * 1152},
      {"not gapless", {.frames = 10, .gapless = false}, 10, 10 * 1152 - 481},
      {"no frames", {.frames = 0, .gapless = false}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dec = OpenMpc(WriteSV7(c.o));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(MpcImpl(**dec).frames, c.frames);
    EXPECT_EQ((*dec)->Length(), c.length);
    EXPECT_EQ((*dec)->Channels(), 2);
    EXPECT_EQ((*dec)->BitsPerSample(), 16);
    EXPECT_EQ(int64_t(ReadAll(**dec).size()), 2 * c.length);
  }

  // More frames announced than the file can hold: as many as fit 20 bits each.
  std::vector<uint8_t> small = WriteSV7({.frames = 3, .declaredFrames = 100000});
  auto dec = OpenMpc(small);
  ASSERT_TRUE(dec);
  EXPECT_EQ(MpcImpl(**dec).frames, (8 * int64_t(small.size() - 4) - 168) / 20);

  std::vector<uint8_t> cut = WriteSV7({});
  cut.resize(27);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"max band 0", WriteSV7({.maxBand = 0})},
      {"last frame above 1152", WriteSV7({.gapless = true, .lastFrameSamples = 1153})},
      {"shorter than the header", cut},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto d = OpenMpc(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().SameAs(errMusepackHeader())) << d.error().Text();
    EXPECT_EQ(d.error().Text(), "decode: musepack : en-tête invalide");
  }
}

// The offset and size of the first packet with this key.
std::pair<size_t, size_t> Packet(const std::vector<uint8_t>& d, const char* key) {
  size_t o = 4;
  while (o + 3 <= d.size()) {
    size_t s = 0, i = o + 2;
    while (d[i] & 0x80) s = (s << 7) | (d[i++] & 0x7F);
    s = (s << 7) | d[i];
    if (d[o] == key[0] && d[o + 1] == key[1]) return {o, s};
    o += s;
  }
  return {0, 0};
}

// Changes the stream header's payload and stores its checksum again.
std::vector<uint8_t> PatchSH(std::vector<uint8_t> d, const std::function<void(uint8_t*)>& fn,
                             bool fixCRC = true) {
  auto [o, s] = Packet(d, "SH");
  uint8_t* p = d.data() + o + 3;  // a one-byte size
  fn(p);
  if (fixCRC) {
    uint32_t crc = uint32_t(crc32(0, p + 4, uInt(s - 3 - 4)));
    for (int i = 0; i < 4; i++) p[i] = uint8_t(crc >> (24 - 8 * i));
  }
  return d;
}

TEST(MpcOpenTest, SV8Headers) {
  std::vector<uint8_t> good = testutil::ReadBytes(MpcFixture("s16.mpc"));
  ASSERT_GT(good.size(), 1000u);
  auto dec = OpenMpc(good);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(MpcImpl(**dec).blockPwr, 6) << "the encoder puts 64 frames in an audio packet";
  EXPECT_EQ((*dec)->Length(), 132300);
  EXPECT_EQ((*dec)->SampleRate(), 44100);

  auto [sh, shSize] = Packet(good, "SH");
  auto [ap, apSize] = Packet(good, "AP");
  ASSERT_GT(sh, 0u);
  ASSERT_GT(ap, sh);
  const size_t last = shSize - 3 - 1;  // channels, mid/side and block power
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const Error* is;
    std::string text;
  } cases[] = {
      {"checksum",
       PatchSH(
           good, [](uint8_t* p) { p[5] ^= 1; }, false),
       &errMusepackHeader(), "decode: musepack : en-tête invalide (CRC de l'en-tête SV8)"},
      {"stream version 9", PatchSH(good, [](uint8_t* p) { p[4] = 9; }), &errUnsupported(),
       "decode: format non pris en charge"},
      {"3 channels", PatchSH(good, [&](uint8_t* p) { p[last] = uint8_t((p[last] & 0x0F) | 0x20); }),
       &errUnsupported(), "decode: format non pris en charge"},
      {"max band 32", PatchSH(good, [&](uint8_t* p) { p[last - 1] |= 0x1F; }), &errMusepackHeader(),
       "decode: musepack : en-tête invalide"},
      {"audio before the stream header",
       Concat({'M', 'P', 'C', 'K'}, std::vector<uint8_t>(good.begin() + long(ap), good.end())),
       &errMusepackHeader(), "decode: musepack : en-tête invalide"},
      {"stream end before audio",
       {'M', 'P', 'C', 'K', 'S', 'E', 3},
       &errMusepackHeader(),
       "decode: musepack : en-tête invalide"},
      {"bad key",
       {'M', 'P', 'C', 'K', 's', 'h', 3},
       &errMusepackHeader(),
       "decode: musepack : en-tête invalide"},
      {"stream header too short",
       {'M', 'P', 'C', 'K', 'S', 'H', 10, 1, 2, 3, 4, 5, 6, 7},
       &errMusepackHeader(),
       "decode: musepack : en-tête invalide"},
      {"packet past the end", std::vector<uint8_t>(good.begin(), good.begin() + long(sh + 8)),
       &errMusepackHeader(), "decode: musepack : en-tête invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenMpc(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), *c.is)) << d.error().Text();
    EXPECT_EQ(d.error().Text(), c.text);
  }
}

TEST(MpcDecoderTest, Contract) {
  testing::ExpectDecoderContract([] { return OpenMpc(WriteSV7({.frames = 30, .seed = 3})); });
  testing::ExpectDecoderContract(
      [] { return OpenMpc(testutil::ReadBytes(MpcFixture("telephone.mpc"))); });
}

TEST(MpcDecoderTest, SeekPositions) {
  auto sv8 = OpenMpc(testutil::ReadBytes(MpcFixture("s16.mpc")));
  ASSERT_TRUE(sv8);
  mpcDecoder& d8 = MpcImpl(**sv8);
  ASSERT_TRUE(d8.SeekSample(1152 * 40 + 7));
  EXPECT_EQ(d8.fi, 0);
  EXPECT_EQ(d8.skip, d8.begSil + 1152 * 40 + 7 + 481);
  ASSERT_TRUE(d8.SeekSample(1152 * 70 + 7));
  EXPECT_EQ(d8.fi, 64) << "the first frame of the second packet";

  auto sv7 = OpenMpc(WriteSV7({.frames = 60}));
  ASSERT_TRUE(sv7);
  mpcDecoder& d7 = MpcImpl(**sv7);
  ASSERT_TRUE(d7.SeekSample(1152 * 40 + 7));
  EXPECT_EQ(d7.fi, 8);
  EXPECT_EQ(d7.skip, 32 * 1152 + 7 + 481);
  EXPECT_EQ(d7.parse.scf[1][31][2], 0x01010101);
  ASSERT_TRUE(d7.SeekSample(1152 * 32 + 5));
  EXPECT_EQ(d7.fi, 0);
  EXPECT_EQ(d7.skip, 1152 * 32 + 5 + 481);
}

TEST(MpcDecoderTest, SeekEdgesAndSmallReads) {
  auto dec = OpenMpc(WriteSV7({.frames = 12}));
  ASSERT_TRUE(dec);
  Decoder& d = **dec;
  std::vector<int32_t> one(1), buf(4096);
  ReadResult r = d.Read(one);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << "room for less than a frame is no error";

  ASSERT_TRUE(d.SeekSample(d.Length()));
  r = d.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(io::Eof()));

  Status st = d.SeekSample(-1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decode: musepack : position négative -1");
  ASSERT_TRUE(d.SeekSample(100));
  r = d.Read(buf);
  EXPECT_GT(r.n, 0u) << "the decoder stays usable";
  EXPECT_FALSE(r.err);
}

TEST(MpcDecoderTest, FaultIsKept) {
  for (bool inSeek : {false, true}) {
    SCOPED_TRACE(inSeek ? "in SeekSample" : "in Read");
    auto dec = OpenMpc(WriteSV7({.frames = 12}));
    ASSERT_TRUE(dec);
    Decoder& d = **dec;
    std::vector<int32_t> buf(4096);
    MpcImpl(d).faultForTest = true;
    Error err;
    if (inSeek) {
      Status st = d.SeekSample(10);
      ASSERT_FALSE(st);
      err = st.error();
    } else {
      ReadResult r = d.Read(buf);
      EXPECT_EQ(r.n, 0u);
      err = r.err;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, errMusepackInternal()));
    EXPECT_EQ(err.Text(), "decode: musepack : erreur interne : faute provoquée pour un test");
    for (int i = 0; i < 2; i++) {
      ReadResult again = d.Read(buf);
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(again.err.SameAs(err));
      Status st = d.SeekSample(0);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(err));
    }
    EXPECT_TRUE(d.Close());
    EXPECT_TRUE(d.Read(buf).err.SameAs(io::Closed())) << "a closed decoder is reported first";
  }
}

TEST(MpcDecoderTest, Close) {
  bool closed = false;
  auto dec = OpenMpc(WriteSV7({.frames = 4}), &closed);
  ASSERT_TRUE(dec);
  EXPECT_FALSE(closed);
  EXPECT_TRUE((*dec)->Close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*dec)->Close());
  std::vector<int32_t> buf(64);
  ReadResult r = (*dec)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(io::Closed()));
  EXPECT_TRUE((*dec)->SeekSample(0).error().SameAs(io::Closed()));

  bool refusedClosed = false;
  std::unique_ptr<io::ReadableFile> f =
      io::MemoryFile({'M', 'P', 'C', 'K'}, "x.mpc", &refusedClosed);
  ASSERT_FALSE(mpcOpen(f));
  EXPECT_TRUE(f) << "a refused file stays with the caller";
  EXPECT_FALSE(refusedClosed);
}

// The delivered samples of frame f of an SV7 stream start at f * 1152 - 481.
TEST(MpcDecoderTest, SV7DamagePlaysSilence) {
  SV7Options o{.frames = 20, .seed = 5};
  std::vector<uint8_t> plain = WriteSV7(o);
  std::vector<int64_t> pos = testutil::SV7FramePositions(o);
  auto all = [](std::vector<uint8_t> b) {
    auto dec = OpenMpc(std::move(b));
    EXPECT_TRUE(dec);
    return dec ? ReadAll(**dec) : std::vector<int32_t>{};
  };
  std::vector<int32_t> want = all(plain);
  auto fileByte = [](int64_t p) { return size_t(4 + (p / 32) * 4 + (3 - (p / 8) % 4)); };

  // The middle of frame 10 overwritten: that frame is silent, the others
  // play, and the length stays.
  std::vector<uint8_t> damaged = plain;
  for (int64_t p = pos[10] + 200; p < pos[11] - 200; p += 8) damaged[fileByte(p)] ^= 0x5A;
  std::vector<int32_t> got = all(damaged);
  ASSERT_EQ(got.size(), want.size());
  const size_t frame10 = 2 * (10 * 1152 - 481);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(frame10), got.begin()));
  for (size_t i = frame10 + 2 * 480; i < frame10 + 2 * 1152; i++) ASSERT_EQ(got[i], 0) << i;
  EXPECT_FALSE(std::all_of(got.end() - 2000, got.end(), [](int32_t v) { return v == 0; }));

  // A broken length field: the stream is found again further on, with the
  // frames lost in between played as silence.
  std::vector<uint8_t> broken = plain;
  for (int64_t p = pos[6]; p < pos[6] + 20; p += 8) broken[fileByte(p)] = 0xFF;
  got = all(broken);
  EXPECT_EQ(got.size(), want.size());
  auto dec = OpenMpc(broken);
  ASSERT_TRUE(dec);
  ReadAll(**dec);
  const mpcDecoder& d = MpcImpl(**dec);
  ASSERT_EQ(d.pos7.size(), 20u);
  const double avg = double(8 * int64_t(plain.size() - 4) - 168) / 20;
  const size_t lost = size_t(std::max<int64_t>(1, std::llround(double(pos[7] - pos[6]) / avg)));
  for (size_t i = 6; i < 6 + lost; i++) EXPECT_EQ(d.pos7[i], -1) << i;
  EXPECT_EQ(d.pos7[6 + lost], pos[7]) << "found again at the next frame";
}

TEST(MpcDecoderTest, TruncatedPrefixes) {
  const std::vector<std::vector<uint8_t>> files = {
      testutil::ReadBytes(MpcFixture("s16.mpc")),
      WriteSV7({.frames = 6, .seed = 9}),
  };
  for (const auto& whole : files) {
    ASSERT_FALSE(whole.empty());
    for (size_t n = 0; n < whole.size(); n += (n < 80 ? 1 : 397)) {
      SCOPED_TRACE(n);
      auto dec = OpenMpc(std::vector<uint8_t>(whole.begin(), whole.begin() + long(n)));
      if (!dec) continue;
      std::vector<int32_t> got = ReadAll(**dec, 3000);
      EXPECT_LE(int64_t(got.size()), 2 * (*dec)->Length());
    }
  }
}

TEST(MpcDecoderTest, RealWorldFiles) {
  if (testutil::SharedFixtures().empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  const struct {
    const char* name;
    bool opens;
  } files[] = {
      {"click.mpc", true},      {"sv4_header.mpc", false}, {"sv5_header.mpc", false},
      {"sv8_header.mpc", true}, {"infloop.mpc", false},    {"segfault.mpc", false},
      {"segfault2.mpc", false}, {"zerodiv.mpc", false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    auto dec = Open(testutil::SharedFixtures() + "/taglib/" + f.name);
    ASSERT_EQ(bool(dec), f.opens) << (dec ? "" : dec.error().Text());
    if (!dec) continue;
    std::vector<int32_t> all = ReadAll(**dec);
    EXPECT_EQ(int64_t(all.size()), 2 * (*dec)->Length());
    EXPECT_TRUE((*dec)->Close());
  }
}

}  // namespace
}  // namespace sumbra::decode
