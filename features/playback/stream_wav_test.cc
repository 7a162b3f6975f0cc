#include "features/playback/stream_wav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "core/base/bytes.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/msg/error.h"
#include "features/playback/stream.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

// A decoder of made-up samples, plugged into the registry's opener seam.
struct FakeSpec {
  int rate = 44100;
  int channels = 2;
  int bits = 16;
  int64_t length = 1000;     // what Length() claims; below 0 unknown
  int64_t delivers = -1;     // frames actually delivered; -1: length
  bool oddValue = false;     // one value of a frame more after the last
  bool failSeeks = false;    // every SeekSample after the first fails
  bool failReads = false;    // the end of delivery is an error, not Eof
  std::vector<int32_t> pcm;  // interleaved values; empty: Value()
};

// Decoders opened through the table, and decoders closed.
std::atomic<int> opened{0}, closed{0};

int32_t Value(int64_t frame, int ch, int bits) {
  // Both signs, and low bits that a shift drops.
  int64_t v = (frame * 7919 + ch * 104729) % 65536 - 32768;
  return static_cast<int32_t>(bits > 16 ? v * (1 << (bits - 16)) + frame % 251 : v);
}

class FakeDecoder : public decode::Decoder {
 public:
  explicit FakeDecoder(FakeSpec s) : s_(std::move(s)) {}
  int BitsPerSample() const override { return s_.bits; }
  int Channels() const override { return s_.channels; }
  int64_t Length() const override { return s_.length; }
  int SampleRate() const override { return s_.rate; }
  Status Close() override {
    if (!closed_) ++closed;
    closed_ = true;
    return Ok();
  }
  decode::ReadResult Read(std::span<int32_t> dst) override {
    const int64_t end = s_.delivers >= 0 ? s_.delivers : std::max<int64_t>(s_.length, 0);
    const int64_t C = s_.channels;
    int64_t frames = std::min<int64_t>(static_cast<int64_t>(dst.size()) / C, end - pos_);
    if (frames <= 0) {
      if (s_.oddValue && !oddDone_ && !dst.empty()) {
        oddDone_ = true;
        dst[0] = 12345;
        return {1, Error()};
      }
      return {0, s_.failReads ? Error::Plain("fake: lecture") : io::Eof()};
    }
    for (int64_t i = 0; i < frames; ++i) {
      for (int64_t c = 0; c < C; ++c) dst[i * C + c] = At(pos_ + i, static_cast<int>(c));
    }
    pos_ += frames;
    return {static_cast<size_t>(frames * C), Error()};
  }
  Status SeekSample(int64_t frame) override {
    ++seeks;
    if (frame < 0 || (s_.failSeeks && seeks > 1)) return Error::Plain("fake: position");
    pos_ = frame;
    return Ok();
  }
  int32_t At(int64_t frame, int ch) const {
    if (!s_.pcm.empty()) {
      size_t i = static_cast<size_t>(frame * s_.channels + ch);
      return i < s_.pcm.size() ? s_.pcm[i] : 0;
    }
    return Value(frame, ch, s_.bits);
  }

  int seeks = 0;

 private:
  FakeSpec s_;
  int64_t pos_ = 0;
  bool oddDone_ = false;
  bool closed_ = false;
};

// Reads the whole body through its own Read.
std::vector<uint8_t> ReadAll(pcmBody& b) {
  std::vector<uint8_t> out;
  uint8_t buf[10007];  // not a multiple of any block: reads end inside frames
  for (;;) {
    io::ReadResult r = b.Read(buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) break;
  }
  return out;
}

int64_t Le(const std::vector<uint8_t>& b, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b[off + i]) << (8 * i);
  int shift = 32 - 8 * bytes;
  return static_cast<int32_t>(v << shift) >> shift;  // sign-extended
}

TEST(WavHeaderTest, Fields) {
  auto h = wavHeader(pcmFormat{44100, 2, 16}, 4000);
  std::vector<uint8_t> b(h.begin(), h.end());
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(LoadU32le(&b[4]), 4036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(LoadU32le(&b[16]), 16u);
  EXPECT_EQ(LoadU16le(&b[20]), 1u);
  EXPECT_EQ(LoadU16le(&b[22]), 2u);
  EXPECT_EQ(LoadU32le(&b[24]), 44100u);
  EXPECT_EQ(LoadU32le(&b[28]), 176400u);
  EXPECT_EQ(LoadU16le(&b[32]), 4u);
  EXPECT_EQ(LoadU16le(&b[34]), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(LoadU32le(&b[40]), 4000u);
  // Past 4 GiB both sizes keep their low 32 bits; integer PCM for 24 bits
  // and six channels too.
  auto big = wavHeader(pcmFormat{96000, 6, 24}, (int64_t(1) << 32) + 18);
  EXPECT_EQ(LoadU32le(&big[4]), 54u);
  EXPECT_EQ(LoadU32le(&big[40]), 18u);
  EXPECT_EQ(LoadU16le(&big[20]), 1u);
  EXPECT_EQ(LoadU16le(&big[32]), 18u);
  EXPECT_EQ(LoadU32le(&big[28]), 96000u * 18);
}

TEST(DecodedBodyTest, StepAndWidth) {
  struct Case {
    int rate;
    bool hires;
    int step, outRate;
  } cases[] = {
      {44100, false, 1, 44100},  {48000, false, 1, 48000},  {48001, false, 2, 24000},
      {88200, false, 2, 44100},  {96000, false, 2, 48000},  {176400, false, 4, 44100},
      {192000, false, 4, 48000}, {352800, false, 4, 88200}, {384000, false, 4, 96000},
      {44100, true, 1, 44100},   {96000, true, 1, 96000},   {384000, true, 1, 384000},
  };
  for (const Case& c : cases) {
    FakeDecoder dec(FakeSpec{.rate = c.rate, .bits = 24, .length = 100000});
    auto b = newDecodedBody(dec, 0, -1, c.hires);
    ASSERT_TRUE(b) << c.rate;
    EXPECT_EQ((*b)->step(), c.step) << c.rate << " " << c.hires;
    EXPECT_EQ((*b)->format().rate, c.outRate) << c.rate << " " << c.hires;
    EXPECT_EQ((*b)->format().bits, c.hires ? 24 : 16) << c.rate;
    EXPECT_EQ((*b)->shift(), c.hires ? 0 : 8) << c.rate;
    EXPECT_EQ((*b)->Size(), 100000 / c.step * 2 * (c.hires ? 3 : 2)) << c.rate;
  }
  // A 16-bit source stays 16-bit with hires; one of fewer bits is not
  // scaled up.
  for (int bits : {16, 12}) {
    FakeDecoder dec(FakeSpec{.rate = 96000, .bits = bits});
    auto b = newDecodedBody(dec, 0, -1, true);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->format().bits, 16);
    EXPECT_EQ((*b)->shift(), 0);
  }
}

TEST(DecodedBodyTest, Checks) {
  struct Case {
    const char* name;
    FakeSpec spec;
    int64_t first, last;
    const char* code;  // "" when accepted
    int64_t frames;    // output frames when accepted
  } cases[] = {
      {"no rate", {.rate = 0}, 0, -1, "decode.badFormat", 0},
      {"nine channels", {.channels = 9}, 0, -1, "decode.badFormat", 0},
      {"no channel", {.channels = 0}, 0, -1, "decode.badFormat", 0},
      {"no bits", {.bits = 0}, 0, -1, "decode.badFormat", 0},
      {"eight channels", {.channels = 8}, 0, -1, "", 1000},
      {"unknown length, whole", {.length = -1}, 0, -1, "decode.noLength", 0},
      {"unknown length, range", {.length = -1}, 10, 110, "", 100},
      {"end past the length", {}, 900, 5000, "", 100},
      {"start at the end", {}, 1000, 5000, "cue.emptyRange", 0},
      {"start past the end", {}, 1001, 5000, "cue.emptyRange", 0},
      {"negative start", {}, -50, 10, "", 10},
      {"empty after the step", {.rate = 96000}, 2, 3, "cue.emptyRange", 0},
      {"one frame after the step", {.rate = 96000}, 3, 4, "", 1},
  };
  for (const Case& c : cases) {
    FakeDecoder dec(c.spec);
    auto b = newDecodedBody(dec, c.first, c.last, false);
    if (*c.code) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_TRUE(msg::Is(b.error(), c.code)) << c.name << ": " << b.error().Text();
    } else {
      ASSERT_TRUE(b) << c.name << ": " << b.error().Text();
      EXPECT_EQ((*b)->Size(), c.frames * (*b)->format().blockAlign()) << c.name;
    }
  }
}

TEST(DecodedBodyTest, TruncatedMeanAndShift) {
  // 96 kHz, 24 bits, one channel: pairs whose mean is not whole, of both
  // signs. -513 and 0 average to -256.5: truncated toward zero -256, which
  // shifted by 8 is -1 (flooring first would give -2).
  FakeSpec spec{.rate = 96000, .channels = 1, .bits = 24, .length = 8};
  spec.pcm = {-513, 0, 513, 0, -8388608, -8388607, 8388607, 8388606};
  FakeDecoder dec(spec);
  auto b = newDecodedBody(dec, 0, -1, false);
  ASSERT_TRUE(b);
  std::vector<uint8_t> got = ReadAll(**b);
  ASSERT_EQ(got.size(), 8u);
  int64_t want[] = {-1, 1, -32768, 32767};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Le(got, 2 * i, 2), want[i]) << i;
  // With hires: the values themselves in 3 bytes.
  FakeDecoder same(spec);
  auto h = newDecodedBody(same, 0, -1, true);
  ASSERT_TRUE(h);
  got = ReadAll(**h);
  ASSERT_EQ(got.size(), 24u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Le(got, 3 * i, 3), spec.pcm[i]) << i;
}

TEST(DecodedBodyTest, SequentialReadsSeekOnce) {
  FakeSpec spec{.length = 20000};
  FakeDecoder dec(spec);
  auto b = newDecodedBody(dec, 0, -1, false);
  ASSERT_TRUE(b);
  std::vector<uint8_t> got = ReadAll(**b);
  ASSERT_EQ(got.size(), 80000u);
  EXPECT_EQ(dec.seeks, 1);
  for (int64_t f : {int64_t(0), int64_t(4095), int64_t(4096), int64_t(19999)}) {
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(Le(got, size_t(f * 4 + c * 2), 2), Value(f, c, 16)) << f;
    }
  }
  // A seek back decodes again from there.
  ASSERT_TRUE((*b)->Seek(4 * 100 + 2, io::Whence::kStart));
  uint8_t two[2];
  ASSERT_EQ((*b)->Read(two).n, 2u);
  EXPECT_EQ(Le(std::vector<uint8_t>(two, two + 2), 0, 2), Value(100, 1, 16));
  EXPECT_EQ(dec.seeks, 2);
}

TEST(DecodedBodyTest, ShortDecoderGivesSilence) {
  struct Case {
    const char* name;
    bool odd, failReads;
  } cases[] = {{"end", false, false}, {"partial frame", true, false}, {"error", false, true}};
  for (const Case& c : cases) {
    FakeDecoder dec(
        FakeSpec{.length = 1000, .delivers = 600, .oddValue = c.odd, .failReads = c.failReads});
    auto b = newDecodedBody(dec, 0, -1, false);
    ASSERT_TRUE(b);
    std::vector<uint8_t> got = ReadAll(**b);
    ASSERT_EQ(got.size(), 4000u) << c.name;
    EXPECT_EQ(Le(got, 599 * 4 + 2, 2), Value(599, 1, 16)) << c.name;
    EXPECT_EQ(std::count(got.begin() + 600 * 4, got.end(), 0), 400 * 4) << c.name;
  }
}

TEST(DecodedBodyTest, SeekFailureSticksReadFailureDoesNot) {
  FakeDecoder dec(FakeSpec{.length = 100000, .failSeeks = true});
  auto b = newDecodedBody(dec, 0, -1, false);
  ASSERT_TRUE(b);
  uint8_t buf[64];
  ASSERT_TRUE(!(*b)->Read(buf).err);  // the first seek, to 0, succeeds
  ASSERT_TRUE((*b)->Seek(4 * 50000, io::Whence::kStart));
  io::ReadResult far = (*b)->Read(buf);
  EXPECT_EQ(far.n, 0u);
  ASSERT_TRUE(far.err);
  // Back where no seek is needed: the failure is kept all the same.
  ASSERT_TRUE((*b)->Seek(4 * 8000, io::Whence::kStart));
  io::ReadResult again = (*b)->Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_EQ(again.err.Text(), far.err.Text());
}

TEST(DecodedBodyTest, Seeks) {
  FakeDecoder dec(FakeSpec{});
  auto b = newDecodedBody(dec, 0, -1, false);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Seek(10, io::Whence::kStart));
  auto neg = (*b)->Seek(-1, io::Whence::kStart);
  ASSERT_FALSE(neg);
  EXPECT_TRUE(msg::Is(neg.error(), "cue.negative"));
  EXPECT_FALSE((*b)->Seek(-11, io::Whence::kCurrent));
  EXPECT_EQ(*(*b)->Seek(0, io::Whence::kCurrent), 10);  // unchanged
  EXPECT_EQ(*(*b)->Seek(-4, io::Whence::kEnd), 3996);
  EXPECT_EQ(*(*b)->Seek(5000, io::Whence::kStart), 5000);
  uint8_t buf[8];
  io::ReadResult r = (*b)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, io::Eof()));
}

TEST(PrefixedReaderTest, HeaderReadsStopAtTheBody) {
  FakeDecoder dec(FakeSpec{});
  auto b = newDecodedBody(dec, 0, -1, false);
  ASSERT_TRUE(b);
  auto h = wavHeader((*b)->format(), (*b)->Size());
  prefixedReader r(std::vector<uint8_t>(h.begin(), h.end()), **b, (*b)->Size(), "x.wav");
  EXPECT_EQ(*r.Size(), 4044);
  ASSERT_TRUE(r.Seek(40, io::Whence::kStart));
  uint8_t buf[100];
  io::ReadResult first = r.Read(buf);
  ASSERT_EQ(first.n, 4u);
  EXPECT_EQ(LoadU32le(buf), 4000u);
  io::ReadResult second = r.Read(buf);
  ASSERT_EQ(second.n, 100u);
  EXPECT_EQ(Le(std::vector<uint8_t>(buf, buf + 2), 0, 2), Value(0, 0, 16));
  // ReadAt fills across the boundary.
  io::ReadResult at = r.ReadAt(std::span(buf, 8), 42);
  ASSERT_EQ(at.n, 8u);
  EXPECT_FALSE(at.err);
  EXPECT_EQ(buf[0], 0);  // high bytes of the data size
  EXPECT_EQ(Le(std::vector<uint8_t>(buf + 2, buf + 4), 0, 2), Value(0, 0, 16));
  // The end, and past it.
  EXPECT_TRUE(Is(r.ReadAt(std::span(buf, 8), 4040).err, io::Eof()));
  EXPECT_FALSE(r.Seek(-1, io::Whence::kStart));
}

TEST(PrefixedReaderTest, BodyEndingEarlyIsUnexpected) {
  // A section announced longer than the file holds.
  auto f = io::MemoryFile(std::vector<uint8_t>(100, 7));
  sectionBody body(*f, 60, 80);
  auto h = wavHeader(pcmFormat{44100, 2, 16}, 80);
  prefixedReader r(std::vector<uint8_t>(h.begin(), h.end()), body, 80, "x.wav");
  uint8_t buf[200];
  io::ReadResult at = r.ReadAt(buf, 0);
  EXPECT_EQ(at.n, 44u + 40u);
  EXPECT_TRUE(Is(at.err, io::UnexpectedEOF())) << at.err.Text();
}

// ---- readWAVHeader ----------------------------------------------------------

std::vector<uint8_t> Chunk(const std::string& id, std::vector<uint8_t> body) {
  std::vector<uint8_t> c(id.begin(), id.end());
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(n >> (8 * i)));
  c.insert(c.end(), body.begin(), body.end());
  if (body.size() % 2) c.push_back(0);
  return c;
}

std::vector<uint8_t> Fmt(uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0) {
  std::vector<uint8_t> b(16 + extra, 0);
  b[0] = 1;
  b[2] = static_cast<uint8_t>(channels);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
  b[14] = static_cast<uint8_t>(bits);
  return b;
}

std::vector<uint8_t> Riff(std::initializer_list<std::vector<uint8_t>> chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::string WAVCode(std::vector<uint8_t> bytes) {
  auto f = io::MemoryFile(std::move(bytes));
  auto h = readWAVHeader(*f);
  if (h) return "ok";
  return msg::Of(h.error()).Code();
}

TEST(ReadWAVHeaderTest, EveryPrefix) {
  // RIFF header [0, 12), a LIST chunk of 5 bytes and its pad [12, 26), a
  // fmt chunk of 18 bytes [26, 52), the data chunk's header [52, 60), data.
  std::vector<uint8_t> wav =
      Riff({Chunk("LIST", {'I', 'N', 'F', 'O', 'x'}), Chunk("fmt ", Fmt(2, 48000, 16, 2)),
            Chunk("data", std::vector<uint8_t>(8, 1))});
  ASSERT_EQ(wav.size(), 68u);
  for (size_t len = 0; len <= wav.size(); ++len) {
    std::string want = len < 12   ? "cue.wavUnreadable"
                       : len < 34 ? "cue.wavNoData"
                       : len < 52 ? "cue.wavUnreadable"
                       : len < 60 ? "cue.wavNoData"
                                  : "ok";
    EXPECT_EQ(WAVCode(std::vector<uint8_t>(wav.begin(), wav.begin() + len)), want) << len;
  }
  auto f = io::MemoryFile(wav);
  auto h = readWAVHeader(*f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rate, 48000);
  EXPECT_EQ(h->channels, 2);
  EXPECT_EQ(h->bits, 16);
  EXPECT_EQ(h->dataOffset, 60);
  EXPECT_EQ(h->dataSize, 8);
}

TEST(ReadWAVHeaderTest, Refusals) {
  std::vector<uint8_t> huge = Chunk("fmt ", Fmt(2, 44100, 16));
  huge[4] = 0xF0, huge[5] = 0xFF, huge[6] = 0xFF, huge[7] = 0xFF;  // near 4 GiB
  std::vector<uint8_t> notWave = Riff({Chunk("fmt ", Fmt(2, 44100, 16))});
  notWave[8] = 'X';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string code;
  } cases[] = {
      {"fmt size near 4 GiB", Riff({huge, Chunk("data", {1, 2})}), "cue.wavUnreadable"},
      {"fmt of 14 bytes", Riff({Chunk("fmt ", std::vector<uint8_t>(14, 1))}), "cue.wavUnreadable"},
      {"data before fmt", Riff({Chunk("data", {1, 2}), Chunk("fmt ", Fmt(2, 44100, 16))}),
       "cue.wavNoFormat"},
      {"fmt of rate 0", Riff({Chunk("fmt ", Fmt(2, 0, 16)), Chunk("data", {1, 2})}),
       "cue.wavNoFormat"},
      {"no data chunk", Riff({Chunk("fmt ", Fmt(2, 44100, 16))}), "cue.wavNoData"},
      {"not WAVE", notWave, "cue.wavUnreadable"},
      {"24 bits", Riff({Chunk("fmt ", Fmt(2, 44100, 24)), Chunk("data", {1, 2})}), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(WAVCode(c.bytes), c.code) << c.name;
}

// ---- streamDecoded with the fake decoder in place of the registry --------

Result<std::unique_ptr<decode::Decoder>> OpenFake(std::unique_ptr<io::ReadableFile>& f) {
  char text[200] = {};
  io::ReadResult r = f->ReadAt(std::span(reinterpret_cast<uint8_t*>(text), sizeof text - 1), 0);
  (void)r;
  FakeSpec s;
  long long length = 0;
  int unreadable = 0;
  if (std::sscanf(text, "FAKE %d %d %d %lld %d", &s.rate, &s.channels, &s.bits, &length,
                  &unreadable) != 5 ||
      unreadable) {
    return Error::Plain("fake: illisible");
  }
  s.length = length;
  ++opened;
  (void)f->Close();
  f.reset();
  return std::unique_ptr<decode::Decoder>(std::make_unique<FakeDecoder>(s));
}

const decode::opener kFakeTable[] = {
    {"fake",
     [](std::span<const uint8_t> h) { return h.size() >= 4 && h[0] == 'F'; },
     OpenFake,
     {"fake"}},
};

class StreamDecodedTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    testutil::WriteText(dir_ / name, text);
    return dir_ / name;
  }
  http::memoryResponse Serve(const std::string& path, int64_t start, int64_t end,
                             const std::string& query = "", const std::string& range = "") {
    http::Request r;
    r.method = "GET";
    r.path = "/x";
    r.raw_query = query;
    if (!range.empty()) r.header.Set("Range", range);
    http::memoryResponse w;
    int before = closed;
    streams_.streamDecoded(w, r, path, start, end);
    closes_ += closed - before;
    return w;
  }
  static std::string Code(const http::memoryResponse& w) {
    auto j = ParseJSON(w.BodyText());
    return j && j->contains("errorMsg") ? (*j)["errorMsg"].value("code", "") : "";
  }

  testutil::TempDir dir_;
  WavStreams streams_{kFakeTable};
  int closes_ = 0;
};

TEST_F(StreamDecodedTest, Answers) {
  std::string hi = Write("hi.fake", "FAKE 96000 2 24 96000 0");
  std::string unknown = Write("unknown.fake", "FAKE 44100 2 16 -1 0");
  std::string bad = Write("bad.fake", "FAKE 44100 2 16 100 1");
  struct Case {
    const char* name;
    std::string path;
    int64_t start, end;
    std::string query;
    int status;
    std::string code;
    int rate, bits;
    int64_t dataSize;
  } cases[] = {
      {"plain", hi, -1, -1, "", 200, "", 48000, 16, 48000 * 4},
      {"hires", hi, -1, -1, "hires=1", 200, "", 96000, 24, 96000 * 6},
      {"hires=true", hi, -1, -1, "hires=true", 200, "", 48000, 16, 48000 * 4},
      {"hires=yes", hi, -1, -1, "hires=yes", 200, "", 48000, 16, 48000 * 4},
      {"second hires value", hi, -1, -1, "hires=0&hires=1", 200, "", 48000, 16, 48000 * 4},
      // CD frames 15 to 30: source frames 19200 to 38400.
      {"part", hi, 15, 30, "", 200, "", 48000, 16, 9600 * 4},
      {"start ignored when whole", hi, 30, -1, "", 200, "", 48000, 16, 48000 * 4},
      {"end cut to the length", hi, 60, 1000, "", 200, "", 48000, 16, 9600 * 4},
      {"start at the end", hi, 75, 100, "", 415, "cue.emptyRange", 0, 0, 0},
      {"unknown length whole", unknown, -1, -1, "", 415, "decode.noLength", 0, 0, 0},
      {"unknown length part", unknown, 0, 75, "", 200, "", 44100, 16, 44100 * 4},
      {"unreadable", bad, -1, -1, "", 415, "decode.unreadable", 0, 0, 0},
      {"no decoder", Write("x.txt", "nothing"), -1, -1, "", 415, "decode.unreadable", 0, 0, 0},
      {"missing", (dir_ / "gone.fake"), -1, -1, "", 415, "decode.unreadable", 0, 0, 0},
  };
  for (const Case& c : cases) {
    http::memoryResponse w = Serve(c.path, c.start, c.end, c.query);
    ASSERT_EQ(w.status, c.status) << c.name << ": " << w.BodyText();
    if (c.status != 200) {
      EXPECT_EQ(Code(w), c.code) << c.name;
      continue;
    }
    EXPECT_EQ(w.header.Get("Content-Type"), "audio/wav") << c.name;
    EXPECT_EQ(w.header.Get("Last-Modified"), "") << c.name;
    ASSERT_EQ(w.body.size(), size_t(44 + c.dataSize)) << c.name;
    EXPECT_EQ(LoadU32le(&w.body[24]), uint32_t(c.rate)) << c.name;
    EXPECT_EQ(LoadU16le(&w.body[34]), c.bits) << c.name;
    EXPECT_EQ(LoadU32le(&w.body[40]), uint32_t(c.dataSize)) << c.name;
  }
  // The part starts at source frame 19200: output frame 9600 is its mean.
  http::memoryResponse part = Serve(hi, 15, 30);
  int64_t mean = (int64_t(Value(19200, 0, 24)) + Value(19201, 0, 24)) / 2 >> 8;
  EXPECT_EQ(Le(part.body, 44, 2), mean);
  // Every decoder that was opened was closed.
  EXPECT_EQ(opened.load(), closed.load());
}

TEST_F(StreamDecodedTest, RangesAndHead) {
  std::string path = Write("s.fake", "FAKE 44100 2 16 1000 0");
  http::memoryResponse whole = Serve(path, -1, -1);
  ASSERT_EQ(whole.body.size(), 4044u);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t offset, length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/4044", 0, 100},
      {"bytes=40-47", 206, "bytes 40-47/4044", 40, 8},
      {"bytes=4000-", 206, "bytes 4000-4043/4044", 4000, 44},
      {"bytes=-10", 206, "bytes 4034-4043/4044", 4034, 10},
      {"bytes=4044-", 416, "bytes */4044", 0, 0},
  };
  for (const Case& c : cases) {
    http::memoryResponse w = Serve(path, -1, -1, "", c.range);
    ASSERT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.header.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.header.Get("Last-Modified"), "") << c.range;
    if (c.status != 206) continue;
    EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.body, std::vector<uint8_t>(whole.body.begin() + c.offset,
                                           whole.body.begin() + c.offset + c.length))
        << c.range;
  }
  http::memoryResponse multi = Serve(path, -1, -1, "", "bytes=0-3,100-103");
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header.Get("Content-Type").starts_with("multipart/byteranges"));
  http::Request head;
  head.method = "HEAD";
  http::memoryResponse h;
  streams_.streamDecoded(h, head, path, -1, -1);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header.Get("Content-Length"), "4044");
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(opened.load(), closed.load());
}

}  // namespace
}  // namespace sumbra
