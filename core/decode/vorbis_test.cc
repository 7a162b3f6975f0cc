// The Vorbis decoder on real oggenc streams, re-paged to make the timeline's
// edge cases: trimming at the start and the end, a stream cut from a longer
// one, headers missing or refused, other streams beside it, chained files,
// packets that fail, contained faults, and the conversion.
#include "core/decode/vorbis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/decode/contract_testutil.h"
#include "core/decode/fault.h"
#include "core/decode/vorbis_testutil.h"
#include "core/decoders/decoders.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using namespace vbtest;
using testing::ReadAll;

std::string VorbisFixture(const std::string& name) {
  return testutil::FixtureDir("vorbis") + "/" + name;
}

Result<std::unique_ptr<vorbisDecoder>> OpenVorbis(const Bytes& b) {
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(b, "x.ogg");
  return newVorbisDecoder(f, int64_t(b.size()));
}

std::vector<int32_t> Decode(const Bytes& b, int64_t* length = nullptr) {
  auto d = OpenVorbis(b);
  EXPECT_TRUE(d) << d.error().Text();
  if (!d) return {};
  if (length != nullptr) *length = (*d)->Length();
  return ReadAll(**d);
}

std::vector<int32_t> Frames(const std::vector<int32_t>& v, size_t from, size_t n, size_t ch = 2) {
  from = std::min(from * ch, v.size());
  n = std::min(n * ch, v.size() - from);
  return {v.begin() + long(from), v.begin() + long(from + n)};
}

TEST(VorbisDecoderTest, Conversion) {
  const struct {
    float in;
    int32_t want;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {0.5f / 32768, 0},
      {1.5f / 32768, 2},
      {2.5f / 32768, 2},
      {-0.5f / 32768, 0},
      {-1.5f / 32768, -2},
      {1000.0f, 32767},
      {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vbToInt16(c.in), c.want) << c.in;
}

// The block conversion takes four frames at a time where it can: every
// channel count, lengths that leave a tail, and the values at the limits in
// every lane give what the sample conversion gives.
TEST(VorbisDecoderTest, BlockConversionMatchesSampleConversion) {
  const float special[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           0.5f / 32768,
                           1.5f / 32768,
                           -2.5f / 32768,
                           32767.5f / 32768,
                           1e30f,
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::denorm_min()};
  uint32_t seed = 12345;
  for (size_t ch : {1, 2, 3, 6, 8}) {
    for (size_t n : {0, 1, 3, 4, 5, 7, 8, 13}) {
      SCOPED_TRACE(std::to_string(ch) + " channels, " + std::to_string(n) + " frames");
      std::vector<std::vector<float>> planes(ch, std::vector<float>(n));
      size_t k = 0;
      for (auto& plane : planes) {
        for (float& v : plane) {
          seed = seed * 1664525u + 1013904223u;
          v = (seed & 3) == 0 ? special[k++ % std::size(special)]
                              : float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 22);
        }
      }
      std::vector<const float*> src;
      for (const auto& plane : planes) src.push_back(plane.data());
      std::vector<int32_t> got(ch * n + 1, 7);
      vbConvert(src.data(), ch, n, got.data());
      for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < ch; ++j) {
          ASSERT_EQ(got[i * ch + j], vbToInt16(planes[j][i])) << i << " " << j;
        }
      }
      EXPECT_EQ(got.back(), 7) << "written past the end";
    }
  }
}

TEST(VorbisDecoderTest, IdentificationChecks) {
  auto id = [](auto edit) {
    Bytes b = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x44, 0xAC, 0, 0};
    b.resize(30);
    b[28] = 0xB8;  // 256 and 2048
    b[29] = 1;
    edit(b);
    return b;
  };
  const struct {
    const char* what;
    Bytes packet;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"stereo 44100", id([](Bytes&) {}), nullptr},
      {"29 bytes", id([](Bytes& b) { b.resize(29); }), "vorbis: en-tête d'identification absent"},
      {"type 3", id([](Bytes& b) { b[0] = 3; }), "vorbis: en-tête d'identification absent"},
      {"version 1", id([](Bytes& b) { b[7] = 1; }),
       "vorbis: version inconnue: decode: format non pris en charge"},
      {"no channel", id([](Bytes& b) { b[11] = 0; }), "vorbis: zéro canal"},
      {"8 channels", id([](Bytes& b) { b[11] = 8; }), nullptr},
      {"9 channels", id([](Bytes& b) { b[11] = 9; }),
       "vorbis: 9 canaux: decode: format non pris en charge"},
      {"rate 0", id([](Bytes& b) { b[12] = b[13] = 0; }),
       "vorbis: fréquence 0: decode: format non pris en charge"},
      {"rate 768000", id([](Bytes& b) { StoreU32le(b.data() + 12, 768000); }), nullptr},
      {"rate 768001", id([](Bytes& b) { StoreU32le(b.data() + 12, 768001); }),
       "vorbis: fréquence 768001: decode: format non pris en charge"},
      {"short block 32", id([](Bytes& b) { b[28] = 0xB5; }), "vorbis: tailles de bloc invalides"},
      {"long block 16384", id([](Bytes& b) { b[28] = 0xE8; }), "vorbis: tailles de bloc invalides"},
      {"long below short", id([](Bytes& b) { b[28] = 0x78; }), "vorbis: tailles de bloc invalides"},
      {"equal blocks", id([](Bytes& b) { b[28] = 0x88; }), nullptr},
      {"no framing bit", id([](Bytes& b) { b[29] = 0; }), "vorbis: bit de trame absent"},
  };
  for (const auto& c : cases) {
    Status st = vbCheckID(c.packet);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Text(), c.want) << c.what;
    }
  }
}

// The q3 fixture taken apart, and its intact decoding.
struct Q3 {
  Q3() : file(testutil::ReadBytes(VorbisFixture("q3.ogg"))), s(Split(file)), intact(Decode(file)) {}
  Bytes file;
  Stream s;
  std::vector<int32_t> intact;
};

TEST(VorbisDecoderTest, TimelineOfReworkedStreams) {
  Q3 q;
  ASSERT_EQ(q.intact.size(), 176400u * 2);
  const int64_t firstGranule = q.s.audio.at(0).granule;
  ASSERT_GT(firstGranule, 1000);
  const size_t n = q.intact.size() / 2;
  auto shifted = [&](int64_t by) {
    std::vector<Page> audio = q.s.audio;
    for (Page& p : audio) {
      if (p.granule != -1) p.granule += by;
    }
    return Join(Assemble(q.s.headers, audio, 77));
  };
  const struct {
    const char* what;
    Bytes file;
    int64_t base, startTrim;
    std::vector<int32_t> want;
  } cases[] = {
      {"re-paged headers", Join(Assemble(q.s.headers, q.s.audio, 77)), 0, 0, q.intact},
      {"comment header missing", Join(Assemble({q.s.headers[0], q.s.headers[2]}, q.s.audio, 77)), 0,
       0, q.intact},
      // The first page decodes to more frames than its granule position:
      // the excess at the start is dropped.
      {"granules 600 lower", shifted(-600), 0, 600, Frames(q.intact, 600, n)},
      // A stream cut from a longer one: its granules start far from 0.
      {"granules 439976 higher", shifted(439976), 439976, 0, q.intact},
      {"one page, the last, granule 500",
       [&] {
         std::vector<Page> audio = {q.s.audio[0]};
         audio[0].flags |= kVbLast;
         audio[0].granule = 500;
         return Join(Assemble(q.s.headers, audio, 77));
       }(),
       0, 0, Frames(q.intact, 0, 500)},
      {"other streams start together with it",
       [&] {
         std::vector<Page> pages = Assemble(q.s.headers, q.s.audio, 77);
         std::vector<Page> out = {PacketsPage({Bytes(40, 'k')}, 2, 0, 5, 0), pages[0],
                                  PacketsPage({Bytes(20, 'z')}, 2, 0, 6, 0)};
         for (size_t i = 1; i < pages.size(); ++i) {
           out.push_back(pages[i]);
           if (i % 3 == 0) out.push_back(PacketsPage({Bytes(30, 'k')}, 0, 0, 5, uint32_t(i)));
         }
         out.push_back(PacketsPage({Bytes(30, 'z')}, 4, 0, 6, 1));
         return Join(out);
       }(),
       0, 0, q.intact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenVorbis(c.file);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->testBase(), c.base);
    EXPECT_EQ((*d)->testStartTrim(), c.startTrim);
    EXPECT_EQ((*d)->Length(), int64_t(c.want.size() / 2));
    std::vector<int32_t> got = ReadAll(**d);
    EXPECT_TRUE(got == c.want) << got.size() << " values, " << c.want.size() << " wanted";
    testing::ExpectDecoderContract([&]() -> Result<std::unique_ptr<Decoder>> {
      auto o = OpenVorbis(c.file);
      if (!o) return o.error();
      return std::unique_ptr<Decoder>(std::move(*o));
    });
  }
}

TEST(VorbisDecoderTest, RefusedStreams) {
  Q3 q;
  const Bytes setupBody(q.s.headers[2].begin() + 7, q.s.headers[2].end());
  std::vector<Page> pages = Assemble(q.s.headers, q.s.audio, 77);
  auto with = [&](auto edit) {
    std::vector<Page> ps = pages;
    edit(ps);
    return Join(ps);
  };
  const std::string unsupported = "decode: format non pris en charge";
  const struct {
    const char* what;
    Bytes file;
    std::string want;
  } cases[] = {
      {"no Ogg page", Bytes(5000, 'x'), unsupported},
      {"no Vorbis stream", with([](std::vector<Page>& ps) { ps[0].body[1] = 'V'; }), unsupported},
      {"identification header only", with([](std::vector<Page>& ps) {
         ps.resize(1);
         ps[0].flags |= kVbLast;
       }),
       "vorbis: en-têtes incomplets: " + unsupported},
      {"setup header replaced", with([](std::vector<Page>& ps) { ps[2].body[0] = 3; }),
       "vorbis: en-tête de configuration absent"},
      {"setup header cut", with([&](std::vector<Page>& ps) {
         Bytes cut(q.s.headers[2].begin(), q.s.headers[2].begin() + 12);
         ps[2] = PacketsPage({cut}, 0, 0, 77, 2);
       }),
       "vorbis: en-tête de configuration refusé (tronqué): " + unsupported},
      {"identification refused", with([](std::vector<Page>& ps) { ps[0].body[11] = 0; }),
       "vorbis: zéro canal"},
      {"a second stream after the first",
       [&] {
         Bytes b = Join(pages);
         Bytes other = Join(Assemble(q.s.headers, {q.s.audio.back()}, 78));
         b.insert(b.end(), other.begin(), other.end());
         return b;
       }(),
       "vorbis: flux Ogg enchaîné (plusieurs morceaux à la suite): " + unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenVorbis(c.file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(VorbisDecoderTest, PagesWithoutGranulesDecodeInBoundedGroups) {
  // Only the last of the 1764000 frames' pages keeps its granule position:
  // the groups end by their size instead, and the decoding is unchanged.
  const Bytes file = testutil::ReadBytes(VorbisFixture("long.ogg"));
  const std::vector<int32_t> intact = Decode(file);
  Stream s = Split(file);
  for (size_t i = 0; i + 1 < s.audio.size(); ++i) s.audio[i].granule = -1;
  auto d = OpenVorbis(Join(Assemble(s.headers, s.audio, 9)));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Length(), 1764000);
  std::vector<int32_t> got = ReadAll(**d);
  EXPECT_TRUE(got == intact) << got.size() << " values, " << intact.size() << " wanted";
}

TEST(VorbisDecoderTest, EveryTruncatedPrefixDecodesItsCompletePages) {
  const Bytes file = testutil::ReadBytes(VorbisFixture("mono8.ogg"));
  const std::vector<int32_t> intact = Decode(file);
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    auto d = OpenVorbis(Bytes(file.begin(), file.begin() + long(n)));
    if (!d) {
      ASSERT_TRUE(Is(d.error(), errUnsupported())) << d.error().Text();
      continue;
    }
    std::vector<int32_t> got = ReadAll(**d);
    ASSERT_EQ(int64_t(got.size()), (*d)->Length());
    ASSERT_TRUE(got == Frames(intact, 0, got.size(), 1)) << "a prefix of the intact decoding";
  }
}

TEST(VorbisDecoderTest, FixturesKeepTheContract) {
  for (const char* name : {"q3.ogg", "mono8.ogg", "m51.ogg", "missing.ogg"}) {
    SCOPED_TRACE(name);
    testing::ExpectDecoderContract(
        [&]() -> Result<std::unique_ptr<Decoder>> { return Open(VorbisFixture(name)); });
  }
}

TEST(VorbisDecoderTest, RegistryEntry) {
  Bytes head = {'O', 'g', 'g', 'S'};
  head.resize(36, 0);
  const Bytes magic = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  Bytes withMagic = head;
  std::copy(magic.begin(), magic.end(), withMagic.begin() + 28);
  Bytes late = Bytes(4000, 0);
  std::copy(head.begin(), head.begin() + 4, late.begin());
  std::copy(magic.begin(), magic.end(), late.begin() + 3990);
  const struct {
    const char* what;
    Bytes head;
    bool want;
  } cases[] = {
      {"36 bytes with the magic", withMagic, true},
      {"35 bytes", Bytes(withMagic.begin(), withMagic.end() - 1), false},
      {"magic at byte 3990", late, true},
      {"no magic", head, false},
      {"no capture pattern",
       [&] {
         Bytes b = withMagic;
         b[0] = 'o';
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffVorbis(c.head), c.want) << c.what;
  EXPECT_TRUE(Supported("OGA"));
  EXPECT_TRUE(Supported(".ogg"));
  auto d = Open(VorbisFixture("mono22.ogg"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(dynamic_cast<vorbisDecoder*>(d->get()), nullptr);
  EXPECT_EQ((*d)->BitsPerSample(), 16);
  EXPECT_EQ((*d)->SampleRate(), 22050);
}

TEST(VorbisDecoderTest, SeeksAndClose) {
  auto d = Open(VorbisFixture("q3.ogg"));
  ASSERT_TRUE(d) << d.error().Text();
  Decoder& dec = **d;
  Status neg = dec.SeekSample(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "vorbis: position négative");
  std::vector<int32_t> buf(200);
  EXPECT_EQ(dec.Read(buf).n, 200u) << "a refused seek leaves the decoder working";
  ASSERT_TRUE(dec.SeekSample(dec.Length()));
  ReadResult end = dec.Read(buf);
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.err.SameAs(io::Eof()));
  EXPECT_TRUE(dec.Close());
  ReadResult closed = dec.Read(buf);
  EXPECT_EQ(closed.err.Text(), "vorbis: décodeur fermé");
  EXPECT_EQ(dec.SeekSample(0).error().Text(), "vorbis: décodeur fermé");
  EXPECT_TRUE(dec.Close());
}

// A test hook that raises a fault.
void Raise() { RaiseFault("faute d'essai"); }

TEST(VorbisDecoderTest, FaultsAreContained) {
  {
    vbOpenTestHook = Raise;
    auto d = Open(VorbisFixture("q3.ogg"));
    vbOpenTestHook = nullptr;
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "vorbis: en-têtes illisibles (faute d'essai)");
  }
  for (bool inSeek : {false, true}) {
    SCOPED_TRACE(inSeek);
    std::unique_ptr<io::ReadableFile> f = *io::Open(VorbisFixture("q3.ogg"));
    auto o = newVorbisDecoder(f, int64_t(testutil::ReadBytes(VorbisFixture("q3.ogg")).size()));
    ASSERT_TRUE(o) << o.error().Text();
    vorbisDecoder& dec = **o;
    std::vector<int32_t> buf(256);
    ASSERT_EQ(dec.Read(buf).n, 256u);
    dec.testHook = Raise;
    const std::string want = "vorbis: erreur interne (faute d'essai)";
    if (inSeek) {
      EXPECT_EQ(dec.SeekSample(1000).error().Text(), want);
    } else {
      ReadResult r = dec.Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Text(), want);
    }
    dec.testHook = nullptr;
    EXPECT_EQ(dec.Read(buf).err.Text(), want) << "the error is kept";
    EXPECT_EQ(dec.SeekSample(0).error().Text(), want);
    EXPECT_EQ(dec.SeekSample(-1).error().Text(), "vorbis: position négative");
    EXPECT_TRUE(dec.Close());
  }
}

int64_t failFrom = 0, failTo = 0;
void FailSome(int64_t n) {
  if (n >= failFrom && n < failTo) RaiseFault("paquet d'essai");
}

TEST(VorbisDecoderTest, FailedPacketsBecomeSilenceOrFailTheStream) {
  Q3 q;
  // Stream packets 15 to 19 fail (the last five of the first page): silence
  // in their place and in that of the next page's first packet, which only
  // primes the overlap; the length kept, the samples before and after those
  // of the intact decoding. The hook counts the packets of the first page,
  // decoded while opening, too.
  const int64_t first = Page(q.s.audio[0]).segs.size() -
                        std::count(q.s.audio[0].segs.begin(), q.s.audio[0].segs.end(), 255);
  failFrom = first + 15;
  failTo = first + 20;
  vbPacketTestHook = FailSome;
  int64_t length = 0;
  std::vector<int32_t> some = Decode(q.file, &length);
  vbPacketTestHook = nullptr;
  ASSERT_EQ(some.size(), q.intact.size());
  size_t lo = 0, hi = some.size();
  while (lo < hi && some[lo] == q.intact[lo]) ++lo;
  while (hi > lo && some[hi - 1] == q.intact[hi - 1]) --hi;
  ASSERT_LT(lo, hi);
  EXPECT_GT(lo / 2, 14u * 128) << "packets decode to 128 to 1024 frames";
  EXPECT_LT((hi - lo) / 2, 8u * 1024);
  size_t zeros = 0;
  for (size_t i = lo; i < hi; ++i) zeros += some[i] == 0;
  EXPECT_GT(zeros, (hi - lo) / 2) << "mostly silence";

  // Every packet fails: after 256 in a row the stream fails, and stays so.
  failFrom = 0;
  failTo = std::numeric_limits<int64_t>::max();
  vbPacketTestHook = FailSome;
  auto d = OpenVorbis(testutil::ReadBytes(VorbisFixture("long.ogg")));
  ASSERT_TRUE(d) << d.error().Text();
  std::vector<int32_t> buf(4096);
  Error err;
  size_t delivered = 0;
  for (int i = 0; i < 1000 && !err; ++i) {
    ReadResult r = (*d)->Read(buf);
    delivered += r.n;
    err = r.err;
  }
  vbPacketTestHook = nullptr;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "vorbis: aucun paquet décodable");
  EXPECT_LT(delivered, 300u * 1024 * 2) << "silence for the 256 packets at most";
  EXPECT_EQ((*d)->Read(buf).err.Text(), "vorbis: aucun paquet décodable");
}

}  // namespace
}  // namespace sumbra::decode
