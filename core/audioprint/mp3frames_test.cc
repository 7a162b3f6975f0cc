#include "core/audioprint/mp3frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/support/testutil.h"

namespace sumbra::audioprint {
namespace {

std::string ReadersDir() { return testutil::FixtureDir("audioprint") + "/readers/"; }

TEST(MP3FrameLen, Headers) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> h;
    int want;
  };
  const Case cases[] = {
      {"MPEG-1 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, 417},
      {"with padding", {0xFF, 0xFB, 0x92, 0x00}, 418},
      {"no CRC bit", {0xFF, 0xFA, 0x90, 0x00}, 417},
      {"48k", {0xFF, 0xFB, 0x94, 0x00}, 384},
      {"32k", {0xFF, 0xFB, 0x98, 0x00}, 576},
      {"320k 32k padded", {0xFF, 0xFB, 0xEA, 0x00}, 1441},
      {"32k lowest", {0xFF, 0xFB, 0x10, 0x00}, 104},
      {"MPEG-2 64k 22.05k", {0xFF, 0xF3, 0x80, 0x00}, 208},
      {"MPEG-2 160k 24k", {0xFF, 0xF3, 0xE4, 0x00}, 480},
      {"MPEG-2.5 8k 8k", {0xFF, 0xE3, 0x18, 0x00}, 72},
      {"MPEG-2.5 8k 11.025k", {0xFF, 0xE3, 0x10, 0x00}, 52},
      {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, 0},
      {"Layer II", {0xFF, 0xFD, 0x90, 0x00}, 0},
      {"Layer I", {0xFF, 0xFF, 0x90, 0x00}, 0},
      {"free format", {0xFF, 0xFB, 0x00, 0x00}, 0},
      {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x00}, 0},
      {"sample-rate index 3", {0xFF, 0xFB, 0x9C, 0x00}, 0},
      {"no sync", {0xFE, 0xFB, 0x90, 0x00}, 0},
      {"short sync", {0xFF, 0xDB, 0x90, 0x00}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mp3FrameLen(c.h.data()), c.want) << c.name;
}

// A frame: the header, then its own number as filler up to its length.
void AddFrame(std::vector<uint8_t>& b, std::array<uint8_t, 4> h, uint8_t fill) {
  const int len = mp3FrameLen(h.data());
  ASSERT_GT(len, 4);
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), size_t(len - 4), fill);
}

constexpr std::array<uint8_t, 4> k441 = {0xFF, 0xFB, 0x90, 0x00};  // 417 bytes
constexpr std::array<uint8_t, 4> k48 = {0xFF, 0xFB, 0x94, 0x00};   // 384 bytes
constexpr std::array<uint8_t, 4> kV2 = {0xFF, 0xF3, 0x80, 0x00};   // MPEG-2, 208 bytes

// Every byte the filter hands out, through reads of `chunk` bytes.
std::vector<uint8_t> Filter(std::vector<uint8_t> file, size_t chunk = 1000) {
  auto f = io::MemoryFile(std::move(file), "mem.mp3");
  mp3Frames src(*f);
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    io::ReadResult r = src.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + long(r.n));
    if (r.err) {
      EXPECT_TRUE(Is(r.err, io::Eof())) << r.err.Text();
      EXPECT_EQ(r.n, 0u);
      return out;
    }
    EXPECT_GT(r.n, 0u);
  }
}

std::vector<uint8_t> Frames(std::array<uint8_t, 4> h, int n, uint8_t first = 1) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i) AddFrame(b, h, uint8_t(first + i));
  return b;
}

void Append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// A tag whose flags say whether a footer follows; `footer` writes one.
std::vector<uint8_t> ID3(size_t bodySize, bool footer, const std::vector<uint8_t>& body = {},
                         bool footerFlag = false) {
  std::vector<uint8_t> b = {'I', 'D', '3', 4, 0, uint8_t(footer || footerFlag ? 0x10 : 0)};
  for (int s : {21, 14, 7, 0}) b.push_back(uint8_t((bodySize >> s) & 0x7F));
  std::vector<uint8_t> content = body;
  content.resize(bodySize, 0);
  Append(b, content);
  if (footer) {
    std::vector<uint8_t> f = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 0};
    Append(b, f);
  }
  return b;
}

TEST(MP3Frames, Cases) {
  const std::vector<uint8_t> five = Frames(k441, 5);
  // Inside a tag: two frames of another sample rate that would lock the
  // filter on 48 kHz if the tag were read as audio.
  const std::vector<uint8_t> decoy = Frames(k48, 3, 100);
  std::vector<uint8_t> tagged = ID3(2000, false, decoy);
  Append(tagged, five);
  std::vector<uint8_t> footer = ID3(2000, true, decoy);
  Append(footer, five);
  // The flag alone, without the footer's bytes: 10 bytes of the first frame
  // are taken for them.
  std::vector<uint8_t> flagOnly = ID3(2000, false, decoy, true);
  Append(flagOnly, five);
  // A false sync in junk: a header whose successor is not where it says.
  std::vector<uint8_t> junk = {'j', 'u', 'n', 'k', 0xFF, 0xFB, 0x90, 0x00, 'x', 'y'};
  Append(junk, five);
  // A stretch of 48 kHz frames, then of MPEG-2 frames, between 44.1 kHz ones:
  // skipped once locked; the last frame before each stretch has no matching
  // successor, so it goes too.
  std::vector<uint8_t> mixed = Frames(k441, 3);
  Append(mixed, Frames(k48, 4, 50));
  Append(mixed, Frames(k441, 2, 10));
  Append(mixed, Frames(kV2, 4, 60));
  Append(mixed, Frames(k441, 3, 20));
  std::vector<uint8_t> mixedWant = Frames(k441, 2);
  Append(mixedWant, Frames(k441, 1, 10));
  Append(mixedWant, Frames(k441, 3, 20));
  // Before the lock, whatever comes first with a matching successor wins.
  std::vector<uint8_t> first48 = Frames(k48, 3, 50);
  Append(first48, Frames(k441, 3));
  std::vector<uint8_t> first48Want = Frames(k48, 2, 50);
  std::vector<uint8_t> cut = five;
  cut.pop_back();
  std::vector<uint8_t> trailing = five;
  Append(trailing, {'T', 'A', 'G', 1, 2, 3});
  std::vector<uint8_t> lonely = Frames(k441, 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"plain, the last frame ending the file", five, five},
      {"the last frame cut by a byte", cut, Frames(k441, 4)},
      {"bytes after the last frame", trailing, Frames(k441, 4)},
      {"one frame alone", lonely, lonely},
      {"an ID3v2 tag", tagged, five},
      {"an ID3v2 tag with a footer", footer, five},
      {"the footer flag without a footer", flagOnly, Frames(k441, 4, 2)},
      {"junk with a false sync", junk, five},
      {"other versions and rates after the lock", mixed, mixedWant},
      {"locked on what comes first", first48, first48Want},
      {"empty", {}, {}},
      {"only a tag", ID3(100, false), {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(417), size_t(100000)}) {
      EXPECT_EQ(Filter(c.file, chunk), c.want) << c.name << ", reads of " << chunk;
    }
  }
  std::vector<uint8_t> bigTag = ID3(100000, false);
  bigTag.resize(500);
  EXPECT_TRUE(Filter(bigTag).empty());
}

TEST(MP3Frames, DropFrameResumesAtTheNextFrame) {
  auto f = io::MemoryFile(Frames(k441, 3), "mem.mp3");
  mp3Frames src(*f);
  std::vector<uint8_t> buf(10);
  ASSERT_EQ(src.Read(buf).n, 10u);
  src.dropFrame();
  std::vector<uint8_t> rest(2000);
  io::ReadResult r = src.Read(rest);
  ASSERT_EQ(r.n, 2u * 417);
  EXPECT_EQ(rest[4], 2);  // the second frame's filler
}

TEST(MP3Frames, TruncatedPrefixesOfAnEncoderFile) {
  std::vector<uint8_t> file = testutil::ReadBytes(ReadersDir() + "p1.mp3");
  ASSERT_GT(file.size(), 10000u);
  const std::vector<uint8_t> whole = Filter(file, 4096);
  // A prefix gives the first frames of the whole file (a frame that the cut
  // leaves just whole ends the file, so it counts too).
  for (size_t n = 0; n <= file.size(); n += (n < 3000 ? 1 : 97)) {
    const std::vector<uint8_t> got =
        Filter(std::vector<uint8_t>(file.begin(), file.begin() + long(n)), 4096);
    ASSERT_LE(got.size(), n) << n;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << n;
  }
  EXPECT_EQ(whole.size(), file.size());  // lame writes frames only here
}

Result<std::vector<float>> Decode(const std::string& path) { return DecodeFile(path); }

TEST(DecodeMP3, EncoderFiles) {
  auto p1 = Decode(ReadersDir() + "p1.mp3");
  ASSERT_TRUE(p1) << p1.error().Text();
  // 3 s at 44.1 kHz, and the encoder's delay and padding (no Info frame).
  EXPECT_NEAR(double(p1->size()), 3 * 11025, 1000);
  // Without its last byte, the file loses its last frame (1152 samples).
  auto cut = Decode(ReadersDir() + "p1-cut.mp3");
  ASSERT_TRUE(cut);
  EXPECT_EQ(p1->size() - cut->size(), 1152u / 4);
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), p1->begin()));
  // The tag and the junk are passed over: the same audio.
  auto tagged = Decode(ReadersDir() + "id3-junk.mp3");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, *p1);
  // The 48 kHz stretch adds nothing; each 44.1 kHz part keeps all but at
  // most its frame before the stretch.
  auto p2 = Decode(ReadersDir() + "p2.mp3");
  auto mixed = Decode(ReadersDir() + "mixed-rates.mp3");
  ASSERT_TRUE(p2 && mixed);
  EXPECT_LE(mixed->size(), p1->size() + p2->size());
  EXPECT_GE(mixed->size() + 1152 / 4, p1->size() + p2->size());
  // 2 KiB of damage (about 5 frames): decoding goes on after it to the end.
  auto corrupt = Decode(ReadersDir() + "corrupt.mp3");
  ASSERT_TRUE(corrupt) << corrupt.error().Text();
  EXPECT_LT(corrupt->size(), p1->size());
  EXPECT_GT(corrupt->size(), p1->size() - 8 * 1152 / 4);
}

double RMS(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  return std::sqrt(sum / double(s.size()));
}

TEST(DecodeMP3, MonoStreamsAtFullLevel) {
  // A mono stream comes out duplicated on both channels, so the mix keeps
  // its level: as loud as the stereo encoding of the same audio.
  auto mono = Decode(ReadersDir() + "p1-mono.mp3");
  auto stereo = Decode(ReadersDir() + "p1.mp3");
  ASSERT_TRUE(mono && stereo);
  EXPECT_NEAR(double(mono->size()), double(stereo->size()), 1152);
  EXPECT_NEAR(RMS(*mono) / RMS(*stereo), 1.0, 0.05);
}

// A decoder that plays a script: each made decoder gives `good` sample
// frames (after taking one frame of the filter), then fails or ends.
struct Script {
  int made = 0;
  std::vector<int> rates;   // of the i-th decoder made; the last repeats
  int good = 100;           // sample frames before the failure
  bool failMaking = false;  // making fails (not with an end of stream)
  Error failure = Error::Plain("bad data");
};
Script script;

class fakeDecoder final : public mp3Decoder {
 public:
  fakeDecoder(int rate, int frames, bool fail) : rate_(rate), left_(frames * 4), fail_(fail) {}
  int sampleRate() const override { return rate_; }
  io::ReadResult Read(std::span<uint8_t> dst) override {
    if (left_ == 0) return {0, fail_ ? script.failure : io::Eof()};
    size_t n = std::min(dst.size(), size_t(left_));
    std::fill(dst.begin(), dst.begin() + long(n), uint8_t(0x10));
    left_ -= int(n);
    return {n, Error()};
  }

 private:
  int rate_;
  int left_;
  bool fail_;
};

Result<std::unique_ptr<mp3Decoder>> makeFake(mp3Frames& src) {
  std::vector<uint8_t> one(417);
  io::ReadResult r = src.Read(one);
  if (r.err) return r.err;
  const int i = script.made++;
  if (script.failMaking && i > 0) return Error::Plain("no header");
  const int rate = script.rates[std::min(size_t(i), script.rates.size() - 1)];
  return std::unique_ptr<mp3Decoder>(std::make_unique<fakeDecoder>(rate, script.good, true));
}

struct Outcome {
  Status st;
  size_t samples;
  int made;
};

Outcome RunScript(Script s, int frames) {
  script = std::move(s);
  auto f = io::MemoryFile(Frames(k441, frames), "mem.mp3");
  mixer m;
  Status st = decodeMP3(*f, m, makeFake);
  return {st, m.output().size(), script.made};
}

TEST(DecodeMP3, Recoveries) {
  // Every decoder fails after 100 sample frames (25 outputs at 44.1 kHz); a
  // new one is made at the next frame of the filter while frames are left.
  Outcome o = RunScript({.rates = {44100}}, 10);
  EXPECT_TRUE(o.st) << o.st.error().Text();
  EXPECT_EQ(o.made, 10);
  EXPECT_EQ(o.samples, 10u * 25);
  // At most 50 recoveries in a file: the 51st failure is returned.
  o = RunScript({.rates = {44100}}, 200);
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().Text(), "bad data");
  EXPECT_EQ(o.made, 51);
  EXPECT_EQ(o.samples, 51u * 25);
  // A new decoder at another rate ends the file with the read error.
  o = RunScript({.rates = {44100, 48000}}, 10);
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().Text(), "bad data");
  EXPECT_EQ(o.made, 2);
  // Decoders that never give a sample: the failure after 50 recoveries.
  o = RunScript({.rates = {44100}, .good = 0}, 200);
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.samples, 0u);
  // Making a new decoder that fails other than at the end counts as an
  // attempt; it uses up a frame each time.
  o = RunScript({.rates = {44100}, .failMaking = true}, 20);
  EXPECT_TRUE(o.st);  // the frames ran out before 50 attempts
  EXPECT_EQ(o.made, 20);
  o = RunScript({.rates = {44100}, .failMaking = true}, 100);
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.made, 51);
}

}  // namespace
}  // namespace sumbra::audioprint
