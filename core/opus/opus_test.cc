// The Ogg Opus decoder over streams whose packets a stand-in decodes to
// known values: the timeline (start, pre-skip, end, holes, overlaps), the
// conversion to 24 bits, the channel order, seeking, kept failures.
#include "core/opus/opus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/decode/contract_testutil.h"
#include "core/opus/opus_testutil.h"
#include "tests/support/failing_file.h"

namespace sumbra::decode {
namespace {

using namespace testing;

Result<std::unique_ptr<Decoder>> OpenBytes(const Bytes& file) {
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(file, "test.opus");
  return opusOpen(f, MakeStandIn);
}

// Reports a failure and returns null when opening fails; callers check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<Decoder> MustOpen(const Bytes& file) {
  auto d = OpenBytes(file);
  EXPECT_TRUE(d) << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

// Values of the samples at positions [from, to) of the timeline.
std::vector<int32_t> Span(int64_t from, int64_t to) {
  // Each value equals its position, so a sample lost or repeated shows at once. Span(312, 315) is
  // 312, 313, 314; an empty or reversed range gives nothing.
  std::vector<int32_t> v;
  for (int64_t t = from; t < to; ++t) v.push_back(int32_t(t));
  return v;
}
std::vector<int32_t> Cat(std::vector<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct TimelineCase {
  std::string name;
  StreamSpec spec;
  // Samples per channel after the pre-skip has been taken off; a stream's starting offset does not
  // count.
  int64_t length;
  std::vector<int32_t> values;  // what a reading from the start gives
};

TEST(OpusDecoder, Timeline) {
  const int64_t all = 60 * kPacketSamples;  // 57600
  // Starts from the default StreamSpec and lets the case change it, so each row below states just
  // what differs from the plain stream.
  auto spec = [](auto change) {
    StreamSpec s;
    change(s);
    return s;
  };
  const std::vector<TimelineCase> cases = {
      {"plain", {}, all - 312, Span(312, all)},
      {"no pre-skip", spec([](StreamSpec& s) { s.preSkip = 0; }), all, Span(0, all)},
      {"start at 48000, one packet a page", spec([](StreamSpec& s) {
         // The first position is 48000 instead of 0. The length stays the same and the values move
         // up by 48000.
         s.startOff = 48000;
         s.perPage = 1;
       }),
       all - 312, Span(48000 + 312, 48000 + all)},
      {"end 100 short", spec([](StreamSpec& s) { s.endShort = 100; }), all - 100 - 312,
       Span(312, all - 100)},
      {"missing page", spec([](StreamSpec& s) { s.missingPage = 4; }), all - 312,
       Cat({Span(312, 4 * 4800), std::vector<int32_t>(4800, kConcealed), Span(5 * 4800, all)})},
      {"group allowing fewer samples", spec([](StreamSpec& s) {
         // The page holds 4800 samples but its granule position leaves room for 4700. They are
         // laid to end at that position: the first 100 are dropped, values 14500 to 19199 follow,
         // and the 100 positions up to the next page are concealed.
         s.shortPage = 3;
         s.shortBy = 100;
       }),
       all - 312,
       Cat({Span(312, 3 * 4800), Span(3 * 4800 + 100, 4 * 4800),
            std::vector<int32_t>(100, kConcealed), Span(4 * 4800, all)})},
      {"failing packet concealed", spec([](StreamSpec& s) { s.flagged = {7}; }), all - 312,
       Cat({Span(312, 7 * 960), std::vector<int32_t>(960, kConcealed), Span(8 * 960, all)})},
      {"shorter than the pre-skip",
       spec([](StreamSpec& s) {
         // One packet of 960 samples is less than the pre-skip of 1000. The length must come out
         // as 0, not -40, and the stream still opens.
         s.packets = 1;
         s.preSkip = 1000;
       }),
       0,
       {}},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = MustOpen(BuildStream(c.spec));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Length(), c.length);
    EXPECT_EQ(d->SampleRate(), 48000);
    EXPECT_EQ(d->BitsPerSample(), 24);
    // Reads of 1000 do not line up with packets of 960, so most reads begin or end inside a packet
    // and leftovers have to be carried over.
    const std::vector<int32_t> got = ReadAll(*d, 1000);
    ASSERT_EQ(got.size(), c.values.size());
    EXPECT_TRUE(got == c.values);
  }
}

TEST(OpusDecoder, Contract) {
  // Pages of 960, 4800 and 38400 samples, so the contract is tried with page borders that fall
  // often and seldom. Each call of the lambda opens a new decoder over the same bytes.
  for (int perPage : {1, 5, 40}) {
    StreamSpec s;
    s.perPage = perPage;
    s.packets = 300;
    const Bytes file = BuildStream(s);
    ExpectDecoderContract([&] { return OpenBytes(file); });
  }
}

TEST(OpusDecoder, Seeks) {
  StreamSpec s;
  s.packets = 400;  // 384000 samples, about 3 KiB of pages
  s.perPage = 2;
  s.startOff = 960;
  const Bytes file = BuildStream(s);
  auto d = MustOpen(file);
  ASSERT_TRUE(d);
  const int64_t len = d->Length();
  // The offset of 960 is left out of the length, but it does show in the sample values below.
  ASSERT_EQ(len, 400 * 960 - 312);
  std::vector<int32_t> buf(10);
  for (int64_t at : {int64_t(0), int64_t(1), int64_t(9600), int64_t(9601), int64_t(100000), len - 1,
                     int64_t(-5)}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(d->SeekSample(at));
    ReadResult r = d->Read(buf);
    ASSERT_FALSE(r.err);
    ASSERT_GE(r.n, 1u);
    // Output sample 0 is at position 960 + 312 = 1272, after the start and the pre-skip. A
    // negative target counts as 0, so -5 also reads 1272.
    EXPECT_EQ(buf[0], int32_t(std::max<int64_t>(at, 0) + 312 + 960));
  }
  // A seek to the end or beyond succeeds; the end shows on the next read, as no samples and Eof.
  for (int64_t at : {len, len + 1, int64_t(1) << 62}) {
    ASSERT_TRUE(d->SeekSample(at));
    ReadResult r = d->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.SameAs(io::Eof()));
  }
}

TEST(OpusDecoder, SeekIntoAFileWithAHole) {
  StreamSpec s;
  s.packets = 400;
  s.perPage = 2;
  // With two packets a page, page 150 carries packets 300 and 301: positions 288000 up to 289920
  // are the hole.
  s.missingPage = 150;
  auto d = MustOpen(BuildStream(s));
  ASSERT_TRUE(d);
  std::vector<int32_t> buf(4);
  // After the hole the positions are those of the file.
  ASSERT_TRUE(d->SeekSample(310 * 960));
  ASSERT_EQ(d->Read(buf).n, 4u);
  EXPECT_EQ(buf[0], 310 * 960 + 312);
  // In the hole: concealment.
  ASSERT_TRUE(d->SeekSample(300 * 960));
  ASSERT_EQ(d->Read(buf).n, 4u);
  EXPECT_EQ(buf[0], kConcealed);
}

TEST(OpusDecoder, RoomForLessThanAFrame) {
  StreamSpec s;
  s.channels = 2;
  s.coupled = 1;
  auto d = MustOpen(BuildStream(s));
  ASSERT_TRUE(d);
  // A stereo frame needs two values. With room for one, Read() gives nothing and no error, so a
  // caller must not take n == 0 alone for the end.
  std::vector<int32_t> one(1);
  ReadResult r = d->Read(one);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  r = d->Read(std::span<int32_t>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST(OpusDecoder, Conversion) {
  struct Case {
    std::string name;
    float sample;
    int gain;
    int32_t want;
  };
  const float g5 = float(std::pow(10.0, 0.25));
  // Covers the clamp at both ends, NaN becoming 0, and ties going to the even neighbour: 1.5 and
  // 2.5 both give 2. Gains are in 1/256 dB, so 1280 is 5 dB, a factor of 10^0.25.
  const std::vector<Case> cases = {
      {"1.0", 1.0f, 0, 8388607},
      {"-1.0", -1.0f, 0, -8388608},
      {"beyond", 3.0f, 0, 8388607},
      {"below", -3.0f, 0, -8388608},
      {"NaN", std::nanf(""), 0, 0},
      {"half", 0.5f, 0, 4194304},
      {"tie down", 0.5f / 8388608.0f, 0, 0},
      {"tie up", 1.5f / 8388608.0f, 0, 2},
      {"tie to even", 2.5f / 8388608.0f, 0, 2},
      {"-2.5", -2.5f / 8388608.0f, 0, -2},
      {"5 dB", 0.25f, 1280, int32_t(std::nearbyint(0.25f * g5 * 8388608.0f))},
      {"-5 dB", 0.25f, -1280,
       int32_t(std::nearbyint(0.25f * float(std::pow(10.0, -0.25)) * 8388608.0f))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSpec s;
    s.gain = c.gain;
    s.packets = 2;
    StandIn::constant = c.sample;
    auto d = MustOpen(BuildStream(s));
    ASSERT_TRUE(d);
    std::vector<int32_t> buf(16);
    ReadResult r = d->Read(buf);
    StandIn::constant.reset();
    ASSERT_EQ(r.n, buf.size());
    EXPECT_EQ(buf[0], c.want);
    EXPECT_EQ(buf[15], c.want);
  }
  // Checks the factor against a fixed number, since the table works out its own expected values
  // with the same formula.
  EXPECT_NEAR(g5 * 0.25f * 8388608.0f, 3729322.0, 1.0);
}

TEST(OpusDecoder, ChannelOrder) {
  struct Case {
    std::string name;
    StreamSpec spec;
    // order[j] is the stream channel expected at output j. Family 1 stores 5.1 as left, centre,
    // right, surrounds, LFE; the output is in WAVE order, so output 3, the LFE, takes channel 5.
    // Family 255 gives its channels no such meaning and is not reordered.
    std::vector<int> order;
  };
  auto spec = [](int ch, int family, int streams, int coupled, Bytes mapping) {
    StreamSpec s;
    s.channels = ch;
    s.family = family;
    s.streams = streams;
    s.coupled = coupled;
    s.mapping = std::move(mapping);
    s.packets = 3;
    return s;
  };
  const std::vector<Case> cases = {
      {"family 1, 5.1", spec(6, 1, 4, 2, {0, 4, 1, 2, 3, 5}), {0, 2, 1, 5, 3, 4}},
      {"family 1, 3 channels", spec(3, 1, 2, 1, {0, 2, 1}), {0, 2, 1}},
      {"family 1, 7.1", spec(8, 1, 5, 3, {0, 6, 1, 2, 3, 4, 5, 7}), {0, 2, 1, 7, 5, 6, 3, 4}},
      {"family 255 keeps the order", spec(6, 255, 6, 0, {0, 1, 2, 3, 4, 5}), {0, 1, 2, 3, 4, 5}},
      {"family 0 stereo", spec(2, 0, 1, 1, {}), {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = MustOpen(BuildStream(c.spec));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Channels(), int(c.order.size()));
    std::vector<int32_t> buf(c.order.size());
    ASSERT_EQ(d->Read(buf).n, buf.size());
    for (size_t j = 0; j < c.order.size(); ++j)
      EXPECT_EQ(buf[j], 312 + (c.order[j] << 20)) << "output channel " << j;
  }
}

TEST(OpusDecoder, ReadFailureKeptUntilSeek) {
  StreamSpec s;
  s.packets = 200;
  const Bytes file = BuildStream(s);
  const Error broken = Error::Plain("disque illisible");
  auto inner = io::MemoryFile(file);
  auto ff = std::make_unique<testutil::FailingFile>(std::move(inner), int64_t(file.size()) / 2,
                                                    broken, false);
  // Taken before the pointer is moved away. The object itself stays where it is, owned by the
  // decoder, so the test can switch the failure on and off while the decoder is in use.
  testutil::FailingFile& fail = *ff;
  std::unique_ptr<io::ReadableFile> f = std::move(ff);
  auto opened = opusOpen(f, MakeStandIn);
  ASSERT_TRUE(opened);
  Decoder& d = **opened;
  fail.broken = true;
  std::vector<int32_t> buf(1000);
  size_t total = 0;
  ReadResult r;
  // The bound allows for a million samples, well beyond the 192000 in the stream, so the loop ends
  // by an error and a hang cannot occur here.
  for (int i = 0; i < 1000; ++i) {
    r = d.Read(buf);
    total += r.n;
    if (r.err) break;
  }
  EXPECT_TRUE(r.err.SameAs(broken)) << r.err.Text();
  EXPECT_GT(total, 0u);
  fail.broken = false;
  // The file reads normally again, so the same error must come from the decoder's own state; the
  // seek below is what clears it.
  EXPECT_TRUE(d.Read(buf).err.SameAs(broken)) << "kept";
  ASSERT_TRUE(d.SeekSample(0));
  r = d.Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, buf.size());
  EXPECT_EQ(buf[0], 312);
}

TEST(OpusDecoder, FaultKeptUntilSeek) {
  StreamSpec s;
  s.packets = 40;
  s.flagged = {20};
  // Unlike the failing packet in Timeline, which is concealed, this one raises a fault. It must
  // end as an error with the fault's text, and be kept like a read failure.
  s.flag = kFaultPacket;
  auto d = MustOpen(BuildStream(s));
  ASSERT_TRUE(d);
  std::vector<int32_t> buf(960);
  ReadResult r;
  for (int i = 0; i < 100 && !r.err; ++i) r = d->Read(buf);
  EXPECT_EQ(r.err.Text(), "decode: Opus illisible (paquet piégé)");
  r = d->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "decode: Opus illisible (paquet piégé)");
  ASSERT_TRUE(d->SeekSample(0));
  r = d->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf[0], 312);
}

TEST(OpusDecoder, Close) {
  bool closed = false;
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(BuildStream({}), "x.opus", &closed);
  auto d = opusOpen(f, MakeStandIn);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*d)->Close());
  std::vector<int32_t> buf(10);
  EXPECT_EQ((*d)->Read(buf).err.Text(), "decode: décodeur fermé");
  // Seeking clears a kept failure but does not reopen a closed decoder, so the read after it gives
  // the same error.
  EXPECT_EQ((*d)->SeekSample(0).error().Text(), "decode: décodeur fermé");
  EXPECT_EQ((*d)->Read(buf).err.Text(), "decode: décodeur fermé");
}

TEST(OpusDecoder, Sniff) {
  const Bytes file = BuildStream({});
  EXPECT_TRUE(opusSniff(file));
  // The eight letters of OpusHead fill bytes 28 to 35, so 36 bytes are the least that can be
  // recognised and 35 cut off the last letter.
  EXPECT_TRUE(opusSniff(std::span(file).first(36)));
  EXPECT_FALSE(opusSniff(std::span(file).first(35)));
  Bytes vorbis = file;
  // Puts a Vorbis signature where OpusHead was: an Ogg page alone is not enough to be taken for
  // Opus.
  std::copy_n("\x01vorbis\0", 8, vorbis.begin() + 28);
  EXPECT_FALSE(opusSniff(vorbis));
  Bytes notOgg = file;
  notOgg[0] = 'o';
  EXPECT_FALSE(opusSniff(notOgg));
}

TEST(OpusDecoder, OpenFailures) {
  StreamSpec s;
  const Bytes good = BuildStream(s);
  {
    // The real packet decoder takes the stream; the decoder owns the file.
    std::unique_ptr<io::ReadableFile> f = io::MemoryFile(good);
    auto d = opusOpen(f);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_FALSE(f) << "the decoder took the file";
  }
  {
    std::unique_ptr<io::ReadableFile> f = io::MemoryFile(good);
    // A fault raised while the packet decoder is being made must come back from opusOpen() as an
    // error and not escape to the caller.
    auto d = opusOpen(f, [](const opusHead&) -> Result<std::unique_ptr<opusMultistream>> {
      RaiseFault("indice hors limites");
    });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "decode: Opus illisible (indice hors limites)");
  }
  {
    // Headers and no audio packet with a granule position.
    Bytes f = RenderPage(PacketsPage({OpusHeadBytes(1)}, 0, 0, kOggBOS));
    Append(f, RenderPage(PacketsPage({OpusTagsBytes()}, 1, 0)));
    // A single table entry of 255 means that the packet runs on into another page. No packet ends
    // here, which is what the granule position of -1 says.
    Append(f, RenderPage(PageSpec{0, -1, 1, 2, {255}, Bytes(255, 0xF8)}));
    auto d = OpenBytes(f);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "decode: aucun paquet Opus lisible");
  }
}

TEST(OpusDecoder, TruncatedFiles) {
  StreamSpec s;
  s.packets = 30;
  s.perPage = 3;
  const Bytes whole = BuildStream(s);
  // Steps of 7 bytes put the cut in page headers, tables and bodies alike. A cut file may be
  // refused; if it opens, the length it reports must be what it delivers.
  for (size_t n = 0; n <= whole.size(); n += 7) {
    SCOPED_TRACE(n);
    auto d = OpenBytes(Bytes(whole.begin(), whole.begin() + long(n)));
    if (!d) continue;
    const std::vector<int32_t> got = ReadAll(**d, 500);
    EXPECT_EQ(int64_t(got.size()), (*d)->Length());
    // The samples must run on from 312 without a break: a cut shortens the stream and leaves no
    // concealed samples in it.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), Span(312, 312 + int64_t(got.size())).begin()));
  }
}

}  // namespace
}  // namespace sumbra::decode

namespace sumbra::decode {
namespace {

// Rewrites the granule position of audio page `page` (from 0) of a stream
// built by BuildStream, with its checksum.
Bytes WithGranule(Bytes file, int page, int64_t granule) {
  size_t off = 0;
  // Counting starts at -2 because two header pages come before audio page 0.
  for (int p = -2; off + 27 <= file.size(); ++p) {
    size_t size = 27 + file[off + 26];
    for (size_t i = 0; i < file[off + 26]; ++i) size += file[off + 27 + i];
    if (p == page) {
      // The granule position is the eight bytes at offset 6 and the checksum the four at 22. The
      // checksum is zeroed before it is computed, or the old one would enter the sum.
      StoreU64le(file.data() + off + 6, uint64_t(granule));
      StoreU32le(file.data() + off + 22, 0);
      StoreU32le(file.data() + off + 22, OggCrc(std::span(file).subspan(off, size)));
      return file;
    }
    off += size;
  }
  ADD_FAILURE() << "no page " << page;
  return file;
}

TEST(OpusDecoder, CraftedGranulePositions) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  StreamSpec s;
  s.packets = 20;
  s.perPage = 2;
  const Bytes plain = BuildStream(s);  // 10 audio pages
  struct Case {
    std::string name;
    Bytes file;
    int64_t length;
  };
  // Negative positions do not count towards the length: with the last two pages negative, 8 pages
  // or 15360 samples remain, less 312. The largest position sets the end, even in a middle page.
  // When the first page has it, the length is that page's two packets less the pre-skip, 1608.
  const std::vector<Case> cases = {
      {"first at the largest", WithGranule(plain, 0, kMax), 2 * 960 - 312},
      {"first at the smallest", WithGranule(plain, 0, kMin), 20 * 960 - 312},
      {"last at the largest", WithGranule(plain, 9, kMax), kMax - 312},
      {"middle at the largest", WithGranule(plain, 5, kMax), kMax - 312},
      {"middle at the smallest", WithGranule(plain, 5, kMin), 20 * 960 - 312},
      {"middle 30 hours on", WithGranule(plain, 5, int64_t(30) * 3600 * 48000),
       int64_t(30) * 3600 * 48000 - 312},
      {"all negative", WithGranule(WithGranule(plain, 9, -5), 8, -7), 16 * 960 - 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = MustOpen(c.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Length(), c.length);
    std::vector<int32_t> buf(4096);
    size_t total = 0;
    // Some of these streams claim a length near the largest int64, far too long to read to the
    // end, so the reading is bounded.
    for (int i = 0; i < 200; ++i) {
      ReadResult r = d->Read(buf);
      total += r.n;
      if (r.err || r.n == 0) break;
    }
    // The targets reach up to the largest int64, where adding the start or the pre-skip could
    // overflow. The seek has to succeed; what is read afterwards is left open.
    for (int64_t at : {int64_t(0), d->Length() / 3, d->Length() - 1, d->Length(), kMax}) {
      EXPECT_TRUE(d->SeekSample(at));
      (void)d->Read(buf);
    }
  }
}

}  // namespace
}  // namespace sumbra::decode
