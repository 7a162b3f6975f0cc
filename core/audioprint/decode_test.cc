/*
 * Checks the way from file bytes to mono samples at 11025 Hz in three stages: the mixer fed by
 * hand, the WAV and AIFF readers run over byte vectors built in memory, and files on disk taken
 * through DecodeFile and File. The streams built in memory state 11025 Hz, where the mixer has
 * width 1 and step 1, so one frame gives one output equal to its mono value and both counts and
 * values can be compared exactly. Failures are sorted by whether they match errFormat(), since
 * callers can tell an unread format from a broken file by it.
 */
#include "core/audioprint/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/base/bytes.h"
#include "tests/support/testutil.h"

namespace sumbra::audioprint {
namespace {

std::string Readers() { return testutil::FixtureDir("audioprint") + "/readers/"; }

TEST(Decodable, Extensions) {
  struct Case {
    const char* path;
    bool want;
  };
  // Both separators end a directory name, so the dots in "dir.mp3/noext" and "dir.flac\x" do not
  // count as extensions. Only the last dot matters, which rules out "a.mp3.part", and a name that
  // is nothing but an extension is accepted.
  const Case cases[] = {
      {"a.mp3", true},
      {"/x/A.FLAC", true},
      {"a.ogg", true},
      {"a.oga", true},
      {"a.wav", true},
      {"a.aif", true},
      {"b.aiff", true},
      {"c.aifc", true},
      {"C:\\Music\\x.Mp3", true},
      {"a.m4a", false},
      {"a.wv", false},
      {"noextension", false},
      {"dir.mp3/noext", false},
      {"dir.flac\\x", false},
      {"a.mp3.part", false},
      {"", false},
      {".mp3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Decodable(c.path), c.want) << c.path;
}

TEST(Mixer, WidthAndStep) {
  struct Case {
    int64_t rate;
    int w;
    double step;
  };
  // The width is the step rounded to a whole number, while the step itself stays fractional: 48000
  // / 11025 is about 4.354, so the ring holds 4 inputs but outputs lie 4.354 inputs apart. 16537
  // Hz gives 1.49995 and width 1, 16538 Hz gives 1.50005 and width 2.
  const Case cases[] = {
      {44100, 4, 4.0},
      {48000, 4, 48000.0 / 11025},
      {22050, 2, 2.0},
      {8000, 1, 8000.0 / 11025},
      {11025, 1, 1.0},
      {96000, 9, 96000.0 / 11025},
      // Either side of the halves (no whole rate gives one exactly).
      {16537, 1, 16537.0 / 11025},
      {16538, 2, 16538.0 / 11025},
      {27562, 2, 27562.0 / 11025},
      {27563, 3, 27563.0 / 11025},
      {5512, 1, 5512.0 / 11025},  // rounds to 0: at least 1
  };
  for (const Case& c : cases) {
    mixer m;
    ASSERT_TRUE(m.start(c.rate)) << c.rate;
    EXPECT_EQ(m.w(), c.w) << c.rate;
    EXPECT_EQ(m.step(), c.step) << c.rate;
  }
  // start refuses these before it stores the rate, which is why started() stays false. 1 << 40 is
  // above kMaxRate, 4294967295.
  for (int64_t rate : {int64_t(0), int64_t(-1), int64_t(1) << 40}) {
    mixer m;
    Status st = m.start(rate);
    ASSERT_FALSE(st) << rate;
    EXPECT_TRUE(Is(st.error(), errFormat())) << rate;
    EXPECT_FALSE(m.started()) << rate;
  }
}

// Runs n generated inputs through a fresh mixer and returns a copy of its output, since the mixer
// ends with the call. The start check is an EXPECT because gtest's ASSERT macros return without a
// value and so cannot be used in a function that returns one.
std::vector<float> Push(int64_t rate, size_t n, double (*x)(size_t), size_t limit = kMaxOutput) {
  mixer m(limit);
  EXPECT_TRUE(m.start(rate));
  for (size_t i = 0; i < n; ++i) {
    if (!m.push(x(i))) break;
  }
  return m.output();
}

TEST(Mixer, Outputs) {
  auto ramp = [](size_t i) { return double(i); };
  // 44100 Hz: outputs at inputs 0, 4, 8, …; the first is the average at
  // input 0 (with the ring's zeros), later ones the mean of 4 inputs.
  std::vector<float> o = Push(44100, 44100, ramp);
  // Inputs 0 to 44099 with a step of 4 reach output positions 0, 4, … 44096, which makes 11025.
  ASSERT_EQ(o.size(), 11025u);
  EXPECT_EQ(o[0], 0.0f);
  EXPECT_EQ(o[1], float((1 + 2 + 3 + 4) / 4.0));
  // Output 100 sits at input 400 and averages inputs 397 to 400, so it is 398.5: a ramp comes out
  // late by (w − 1) / 2 inputs.
  EXPECT_EQ(o[100], float(400 - 1.5));
  // 8000 Hz: w 1 and a step below 1, so some outputs fall between two
  // inputs, on the line between them.
  o = Push(8000, 8000, ramp);
  // An output is made only once its position is reached by an input. The last input is 7999, and
  // 7999 × 11025 / 8000 is about 11023.6, so outputs 0 to 11023 exist and the one after them does
  // not.
  ASSERT_EQ(o.size(), 11024u);
  for (size_t k = 0; k < o.size(); ++k) {
    ASSERT_NEAR(o[k], double(k) * 8000 / 11025, 1e-3) << k;
  }
  // A constant stays constant once the ring is full.
  o = Push(48000, 4800, [](size_t) { return 0.5; });
  // Output 0 is left out: at input 0 the ring holds one 0.5 and three zeros, which average 0.125.
  // Output 1 lies at input position 4.354, between averages that are both taken over a full ring.
  for (size_t k = 1; k < o.size(); ++k) ASSERT_EQ(o[k], 0.5f) << k;
}

TEST(Mixer, StopsAtTheLimit) {
  mixer m(10);
  ASSERT_TRUE(m.start(11025));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(m.push(0.25)) << i;
  // The tenth sample is stored before the limit is tested, so the push that reports errEnough()
  // has still added its output.
  Status st = m.push(0.25);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errEnough()));
  EXPECT_EQ(m.output().size(), 10u);
}

TEST(Extended80, Rates) {
  struct Case {
    std::vector<uint8_t> b;
    double want;
  };
  // The first two bytes are the sign and an exponent biased by 16383, the other eight a mantissa
  // with an explicit leading one. For 44100 the exponent is 0x400E − 0x3FFF = 15, so the top 16
  // mantissa bits, 0xAC44, read directly as the whole number 44100. One exponent less halves it:
  // 0xAC44 followed by 0x80 is 44100.5, which becomes 22050.25.
  const Case cases[] = {
      {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},
      {{0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}, 8000},
      {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000},
      {{0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},  // the sign is ignored
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0x40, 0x0D, 0xAC, 0x44, 0x80, 0, 0, 0, 0, 0}, 22050.25},
  };
  for (const Case& c : cases) EXPECT_EQ(extended80(c.b.data()), c.want);
}

struct Decoded {
  Status st;
  std::vector<float> out;
};

using Reader = Status (*)(bufReader&, mixer&);

// Runs one reader over bytes in memory. The mixer is handed over unstarted, since the reader
// starts it with the rate it finds, and the output is taken even after a failure so that tests can
// check what was made before it.
Decoded ReadBytes(Reader reader, std::vector<uint8_t> bytes, size_t limit = kMaxOutput) {
  auto f = io::MemoryFile(std::move(bytes), "mem");
  bufReader r(*f, 4096);
  mixer m(limit);
  Decoded d;
  d.st = reader(r, m);
  d.out = std::move(m.output());
  return d;
}

void Put16le(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put16be(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32be(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Copies exactly four characters, so the string's closing null does not reach the file; id must
// have at least four.
void Tag(std::vector<uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A mono 16-bit WAV file at 11025 Hz (one output per frame): header 44 bytes.
std::vector<uint8_t> TinyWAV(int frames, uint32_t fmtSize = 16) {
  // The header adds up as 12 bytes of RIFF and WAVE, 24 of "fmt " and 8 of "data" before the first
  // sample.
  std::vector<uint8_t> b;
  Tag(b, "RIFF");
  Put32le(b, 0);
  Tag(b, "WAVE");
  Tag(b, "fmt ");
  Put32le(b, fmtSize);
  Put16le(b, 1);
  Put16le(b, 1);
  Put32le(b, 11025);
  Put32le(b, 22050);
  Put16le(b, 2);
  Put16le(b, 16);
  Tag(b, "data");
  Put32le(b, uint32_t(frames * 2));
  for (int i = 0; i < frames; ++i) Put16le(b, uint16_t(i * 100));
  return b;
}

// A mono 16-bit AIFF file at 11025 Hz: header 54 bytes.
std::vector<uint8_t> TinyAIFF(int frames, uint32_t commSize = 18) {
  std::vector<uint8_t> b;
  Tag(b, "FORM");
  Put32be(b, 0);
  Tag(b, "AIFF");
  Tag(b, "COMM");
  Put32be(b, commSize);
  Put16be(b, 1);
  Put32be(b, uint32_t(frames));
  Put16be(b, 16);
  const uint8_t rate[10] = {0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};  // 11025
  b.insert(b.end(), rate, rate + 10);
  Tag(b, "SSND");
  // The stated size counts the two 32-bit fields, offset and block size, that stand before the
  // samples, hence the 8.
  Put32be(b, uint32_t(8 + frames * 2));
  Put32be(b, 0);
  Put32be(b, 0);
  for (int i = 0; i < frames; ++i) Put16be(b, uint16_t(i * 100));
  return b;
}

TEST(Readers, TruncatedPrefixes) {
  struct Case {
    const char* name;
    Reader reader;
    std::vector<uint8_t> file;
    size_t header;
  };
  const Case cases[] = {
      {"WAV", decodeWAV, TinyWAV(300), 44},
      {"AIFF", decodeAIFF, TinyAIFF(300), 54},
  };
  for (const Case& c : cases) {
    // Each length from nothing to the whole file is tried, so a cut falls at every byte of the
    // headers and inside every frame.
    for (size_t n = 0; n <= c.file.size(); ++n) {
      Decoded d =
          ReadBytes(c.reader, std::vector<uint8_t>(c.file.begin(), c.file.begin() + long(n)));
      if (n < c.header) {
        ASSERT_FALSE(d.st) << c.name << " " << n;
        ASSERT_TRUE(d.out.empty()) << c.name << " " << n;
      } else {
        ASSERT_TRUE(d.st) << c.name << " " << n << ": " << d.st.error().Text();
        // The division drops an odd last byte: a WAV prefix of 47 bytes holds 3 bytes of samples
        // and gives 1 output. A prefix that ends right after the header succeeds with none, though
        // the chunk states 600 bytes.
        ASSERT_EQ(d.out.size(), (n - c.header) / 2) << c.name << " " << n;
      }
    }
    Decoded whole = ReadBytes(c.reader, c.file);
    ASSERT_EQ(whole.out.size(), 300u);
    EXPECT_EQ(whole.out[3], float(300.0 / 32768));
  }
}

TEST(Readers, ChunkSizesFromTheFileAreNotTrusted) {
  // A "fmt " or "COMM" chunk that asks for 4 GiB in a tiny file, one whose
  // size is below the minimum, and one that ends before its size.
  std::vector<uint8_t> hugeFmt = TinyWAV(0, 0xFFFFFFF0u);
  std::vector<uint8_t> shortFmt = TinyWAV(10, 14);
  std::vector<uint8_t> hugeComm = TinyAIFF(0, 0xFFFFFFF0u);
  std::vector<uint8_t> shortComm = TinyAIFF(10, 17);
  // The chunk body starts at byte 20, so 30 bytes leave 10 of it.
  std::vector<uint8_t> cutFmt(hugeFmt.begin(), hugeFmt.begin() + 30);
  // A 40-byte extensible chunk; only its first 40 bytes are used, the rest skipped.
  std::vector<uint8_t> longFmt = TinyWAV(10, 16);
  // Byte 16 is the low byte of the stated "fmt " size. The 84 zeros go in at byte 36, where the
  // 16-byte body ends, so that 16 + 84 matches the new size and "data" follows where the reader
  // will look for it.
  longFmt[16] = 100;
  longFmt.insert(longFmt.begin() + 36, 84, 0);
  // COMM of 30 bytes in an AIFC file with compression "NONE" and a name.
  std::vector<uint8_t> longComm = TinyAIFF(10, 30);
  // Byte 8 holds the form type. The 12 bytes put in at 38, the end of the 18-byte COMM body, are
  // the compression type, a length byte of 7 and 7 characters of name, which makes up the stated
  // 30.
  std::memcpy(longComm.data() + 8, "AIFC", 4);
  const uint8_t none[12] = {'N', 'O', 'N', 'E', 7, 'n', 'o', 'n', 'e', ' ', ' ', ' '};
  longComm.insert(longComm.begin() + 38, none, none + 12);
  struct Case {
    const char* name;
    Reader reader;
    std::vector<uint8_t> file;
    bool format;  // errFormat; else 10 samples
  };
  const Case cases[] = {
      {"fmt of 4 GiB", decodeWAV, hugeFmt, true},
      {"fmt below 16 bytes", decodeWAV, shortFmt, true},
      {"fmt cut short", decodeWAV, cutFmt, true},
      {"fmt of 100 bytes", decodeWAV, longFmt, false},
      {"COMM of 4 GiB", decodeAIFF, hugeComm, true},
      {"COMM below 18 bytes", decodeAIFF, shortComm, true},
      {"COMM of 30 bytes", decodeAIFF, longComm, false},
  };
  for (const Case& c : cases) {
    Decoded d = ReadBytes(c.reader, c.file);
    if (c.format) {
      ASSERT_FALSE(d.st) << c.name;
      EXPECT_TRUE(Is(d.st.error(), errFormat())) << c.name << ": " << d.st.error().Text();
    } else {
      ASSERT_TRUE(d.st) << c.name << ": " << d.st.error().Text();
      EXPECT_EQ(d.out.size(), 10u) << c.name;
    }
  }
}

TEST(Readers, SampleLayouts) {
  struct Case {
    const char* name;
    int channels, bits;
    bool isFloat, big;
    std::vector<uint8_t> frame;
    double want;  // NAN: errFormat
  };
  // Integers are scaled by half their range: 0x4000 in 16 bits is 16384 / 32768 = 0.5, and
  // 0x200000 in 24 bits is 0.25. For 8 bits, bigEndian also decides the sign: WAV's bytes are
  // unsigned around 128, AIFF's are signed. The stereo frame averages 0.5 and 0.25.
  const Case cases[] = {
      {"u8 silence", 1, 8, false, false, {128}, 0},
      {"u8 low", 1, 8, false, false, {0}, -1},
      {"s8 big-endian", 1, 8, false, true, {0x80}, -1},
      {"s16 le", 1, 16, false, false, {0x00, 0x40}, 0.5},
      {"s16 be", 1, 16, false, true, {0xC0, 0x00}, -0.5},
      {"s24 le", 1, 24, false, false, {0x00, 0x00, 0x20}, 0.25},
      {"s32 be", 1, 32, false, true, {0x40, 0, 0, 0}, 0.5},
      {"f32 le", 1, 32, true, false, {0, 0, 0x40, 0x3F}, 0.75},
      {"f32 be", 1, 32, true, true, {0x3F, 0x40, 0, 0}, 0.75},
      {"stereo mean", 2, 16, false, false, {0x00, 0x40, 0x00, 0x20}, 0.375},
      {"f64", 1, 64, true, false, {0, 0, 0, 0, 0, 0, 0xE8, 0x3F}, NAN},
      {"f16", 1, 16, true, false, {0, 0x3C}, NAN},
      {"12 bits", 1, 12, false, false, {0, 0}, NAN},
      {"no channel", 0, 16, false, false, {}, NAN},
  };
  for (const Case& c : cases) {
    auto f = io::MemoryFile(c.frame, "mem");
    bufReader r(*f, 4096);
    mixer m;
    // pcm is given no rate, so the mixer must be started first; push indexes a ring that is empty
    // until start sizes it.
    ASSERT_TRUE(m.start(11025));
    Status st = pcm(r, c.frame.size(), m, c.channels, c.bits, c.isFloat, c.big);
    // NAN differs from itself, so the marker has to be found with isnan and not by comparison.
    if (std::isnan(c.want)) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), errFormat())) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name;
    ASSERT_EQ(m.output().size(), 1u) << c.name;
    EXPECT_EQ(m.output()[0], float(c.want)) << c.name;
  }
}

// Turns a Result into the same shape that ReadBytes gives; a Status left at its default counts as
// success.
Decoded DecodePath(const std::string& path) {
  Decoded d;
  auto r = DecodeFile(path);
  if (r) {
    d.out = std::move(*r);
  } else {
    d.st = r.error();
  }
  return d;
}

TEST(DecodeFile, ReaderFiles) {
  Decoded s16 = DecodePath(Readers() + "s16.wav");
  ASSERT_TRUE(s16.st) << s16.st.error().Text();
  ASSERT_EQ(s16.out.size(), 22050u);  // 2 s at 44100 Hz
  Decoded u8 = DecodePath(Readers() + "u8.wav");
  ASSERT_TRUE(u8.st);
  // Files that hold the 16-bit samples exactly decode to the same output.
  for (const char* name : {"f32-extensible.wav", "s16.aiff", "sowt.aiff"}) {
    Decoded d = DecodePath(Readers() + name);
    ASSERT_TRUE(d.st) << name << ": " << d.st.error().Text();
    EXPECT_EQ(d.out, s16.out) << name;
  }
  // 8-bit WAV (unsigned, 128 is 0) and 8-bit AIFF (signed) of the same audio.
  Decoded s8 = DecodePath(Readers() + "s8.aiff");
  ASSERT_TRUE(s8.st);
  EXPECT_EQ(s8.out, u8.out);
  ASSERT_EQ(u8.out.size(), s16.out.size());
  // One 8-bit step is 1 / 128 of full scale, the most that the coarser samples may differ by.
  for (size_t i = 0; i < u8.out.size(); ++i) ASSERT_NEAR(u8.out[i], s16.out[i], 1.0 / 128) << i;
  for (const char* name : {"silence-u8.wav", "silence-s8.aiff"}) {
    Decoded d = DecodePath(Readers() + name);
    ASSERT_TRUE(d.st) << name;
    ASSERT_EQ(d.out.size(), 11025u) << name;
    for (float x : d.out) ASSERT_EQ(x, 0.0f) << name;
  }
  for (const char* name : {"data-first.wav", "f64.wav", "fl32.aifc"}) {
    Decoded d = DecodePath(Readers() + name);
    ASSERT_FALSE(d.st) << name;
    EXPECT_TRUE(Is(d.st.error(), errFormat())) << name << ": " << d.st.error().Text();
  }
}

TEST(DecodeFile, Errors) {
  testutil::TempDir tmp;
  // The extension alone picks the reader: WAV content named .m4a is refused without being read,
  // and AIFF content named .wav goes to the WAV reader, which refuses it.
  testutil::WriteBytes(tmp / "x.m4a", testutil::ReadBytes(Readers() + "s16.wav"));
  testutil::WriteBytes(tmp / "renamed.wav", testutil::ReadBytes(Readers() + "s16.aiff"));
  testutil::WriteBytes(tmp / "empty.flac", {});
  testutil::WriteBytes(tmp / "junk.ogg", std::vector<uint8_t>(5000, 'x'));
  std::vector<uint8_t> noData = TinyWAV(0);
  // Removes the 8-byte "data" header and leaves a complete "fmt " chunk, so the format is accepted
  // and the failure is of another kind.
  noData.resize(36);
  testutil::WriteBytes(tmp / "nodata.wav", noData);
  struct Case {
    const char* name;
    bool format;  // errFormat, else some other error
  };
  const Case cases[] = {
      {"x.m4a", true},    {"renamed.wav", true}, {"empty.flac", false},
      {"junk.ogg", true}, {"nodata.wav", false}, {"missing.mp3", false},
  };
  for (const Case& c : cases) {
    auto r = DecodeFile(tmp / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Is(r.error(), errFormat()), c.format) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(Is(r.error(), errEnough())) << c.name;
  }
  EXPECT_TRUE(io::IsNotExist(DecodeFile(tmp / "missing.mp3").error()));
}

TEST(DecodeFile, TenMinutesGiveTheLimitAndNoError) {
  auto r = DecodeFile(testutil::FixtureDir("audioprint") + "/mix/ten-minutes.flac");
  ASSERT_TRUE(r) << r.error().Text();
  // The mixer stops the decoder with errEnough(), which DecodeFile turns into success.
  EXPECT_EQ(r->size(), kMaxOutput);
  auto p = File(testutil::FixtureDir("audioprint") + "/mix/ten-minutes.flac");
  // The first test is for an error, the second for a print, since File can succeed without one.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Values.size(), 2145u);
}

TEST(DecodeFile, BrokenAfterSomeAudioKeepsWhatWasDecoded) {
  testutil::TempDir tmp;
  // A FLAC file cut in the middle of a frame, and one with damaged bytes.
  std::vector<uint8_t> flac =
      testutil::ReadBytes(testutil::FixtureDir("audioprint") + "/mix/s44100.flac");
  // Keeps the slice and the damaged range below inside the file.
  ASSERT_GT(flac.size(), 200000u);
  std::vector<uint8_t> cut(flac.begin(), flac.begin() + 100000);
  testutil::WriteBytes(tmp / "cut.flac", cut);
  std::vector<uint8_t> damaged = flac;
  for (size_t i = 100000; i < 100100; ++i) damaged[i] ^= 0x5A;
  testutil::WriteBytes(tmp / "damaged.flac", damaged);
  std::vector<uint8_t> wav = testutil::ReadBytes(Readers() + "s16.wav");
  // 1001 is odd, so the cut also splits a 16-bit sample.
  testutil::WriteBytes(tmp / "cut.wav", std::vector<uint8_t>(wav.begin(), wav.end() - 1001));
  auto whole = DecodeFile(testutil::FixtureDir("audioprint") + "/mix/s44100.flac");
  ASSERT_TRUE(whole);
  for (const char* name : {"cut.flac", "damaged.flac", "cut.wav"}) {
    auto r = DecodeFile(tmp / name);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_GT(r->size(), 1000u) << name;
    if (std::string(name).ends_with(".flac")) {
      EXPECT_LT(r->size(), whole->size()) << name;
      // An output depends only on inputs already pushed, so a decode that breaks off must match
      // the start of the whole one. The very last sample is not compared.
      EXPECT_TRUE(std::equal(r->begin(), r->end() - 1, whole->begin())) << name;
    }
  }
}

TEST(DecodeFile, OggChains) {
  struct Case {
    const char* name;
    size_t want;
  };
  const Case cases[] = {
      {"v1.ogg", 3 * 11025},
      {"chain-same.ogg", 6 * 11025},   // both links
      {"chain-other.ogg", 3 * 11025},  // ends at the link of another layout
  };
  for (const Case& c : cases) {
    auto r = DecodeFile(Readers() + c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->size(), c.want) << c.name;
  }
}

// Real-world WAV, AIFF, MP3, FLAC and Ogg files, odd and broken: a print,
// none or an error, never a crash or a hang.
TEST(File, SharedFixturesSurvive) {
  const std::string dir = testutil::SharedFixtures();
  if (dir.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/taglib")) {
    const std::string path = e.path().string();
    if (!Decodable(path)) continue;
    ++n;
    auto r = File(path);
    // An error and a missing print both pass here; only a print that exists is examined.
    if (r && *r) {
      EXPECT_EQ((*r)->Values.size(), (*r)->Weak.size()) << path;
    }
  }
  // Guards against a directory with few readable files, where the loop would pass while testing
  // almost nothing.
  EXPECT_GT(n, 40);
  for (const char* name : {"float64.wav", "alaw.aifc"}) {
    auto r = DecodeFile(dir + "/taglib/" + name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), errFormat())) << name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace sumbra::audioprint
