// Seeking and reading whole fixture files, whole and cut short.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/flac/flac.h"
#include "tests/support/testutil.h"

namespace sumbra::flac {
namespace {

// A file that counts what is asked of it.
class CountingFile final : public io::ReadableFile {
 public:
  explicit CountingFile(std::unique_ptr<io::ReadableFile> f) : f_(std::move(f)) {}
  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    auto r = f_->ReadAt(dst, off);
    // Counts the bytes delivered, not those requested.
    bytes += r.n;
    return r;
  }
  io::ReadResult Read(std::span<uint8_t> dst) override {
    auto r = f_->Read(dst);
    bytes += r.n;
    return r;
  }
  Result<int64_t> Seek(int64_t off, io::Whence w) override {
    ++seeks;
    return f_->Seek(off, w);
  }
  Result<int64_t> Size() override { return f_->Size(); }
  Status Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  int64_t bytes = 0;
  int seeks = 0;

 private:
  std::unique_ptr<io::ReadableFile> f_;
};

std::string Fixture(const std::string& name) { return testutil::FixtureDir("flac") + "/" + name; }

// Checks that seeking lands on the frame holding the target, whichever way the start is found.
// Target 16384 is the last one walked to without bisection for blocks of 4096, and 1322999 is the
// last sample, in a short final frame of 4088.
TEST(FLACSeekTest, EveryFileAndTarget) {
  // The 30 s files: with a seek table every 10 s, with one point at sample 0
  // only, and without a table; 1323000 samples in frames of 4096.
  for (const char* name : {"long.flac", "long-seek0.flac", "long-no-seektable.flac"}) {
    SCOPED_TRACE(name);
    auto data = testutil::ReadBytes(Fixture(name));
    ASSERT_FALSE(data.empty());
    for (int64_t target : {int64_t(0), int64_t(1), int64_t(4097), int64_t(16384), int64_t(441000),
                           int64_t(987654), int64_t(1322999)}) {
      SCOPED_TRACE(target);
      // Declared before the decoder, which only points to it, so it is destroyed after it.
      CountingFile file(io::MemoryFile(data));
      auto dec = Decoder::Open(file);
      ASSERT_TRUE(dec) << dec.error().Text();
      // Open seeks too, so only the difference from here on belongs to SeekSample.
      int seeks = file.seeks;
      ASSERT_TRUE((*dec)->SeekSample(target));
      seeks = file.seeks - seeks;
      Frame f;
      ASSERT_TRUE((*dec)->ReadFrame(f));
      EXPECT_LE(f.first, target);
      EXPECT_LT(target, f.first + f.blockSize());
      // The file with the full table is exempt: from the nearest point the walk can cover 10 s,
      // about 108 frames at two seeks or more each.
      if (std::string_view(name) != "long.flac") {
        // Bisection: frame-by-frame scanning from the start would take two
        // seeks or more a frame, about 640 for the last one.
        EXPECT_LT(seeks, 120);
      }
    }
  }
}

TEST(FLACSeekTest, EdgeCases) {
  auto data = testutil::ReadBytes(Fixture("long-no-seektable.flac"));
  ASSERT_FALSE(data.empty());
  {
    SCOPED_TRACE("beyond the last sample: the last frame");
    CountingFile file(io::MemoryFile(data));
    auto dec = Decoder::Open(file);
    ASSERT_TRUE(dec);
    // 2^40 is far past the end. SeekSample does not clamp it; the walk stops when no further frame
    // is found.
    ASSERT_TRUE((*dec)->SeekSample(int64_t(1) << 40));
    Frame f;
    ASSERT_TRUE((*dec)->ReadFrame(f));
    EXPECT_EQ(f.first + f.blockSize(), 1323000);
    Status end = (*dec)->ReadFrame(f);
    // The end must be reported as io::Eof() itself; another error would mean the last frame was
    // not followed by a clean end.
    EXPECT_TRUE(!end && end.error().SameAs(io::Eof()));
  }
  {
    SCOPED_TRACE("below 4 × MaxBlock without a table: scanned from the first frame");
    CountingFile file(io::MemoryFile(data));
    auto dec = Decoder::Open(file);
    ASSERT_TRUE(dec);
    int seeks = file.seeks;
    // 16384 equals the threshold and does not exceed it, so bisection is not used. The walk reads
    // five headers, runs four searches of at least two seeks each and returns once to the frame:
    // 14 seeks when no false sync code turns up.
    ASSERT_TRUE((*dec)->SeekSample(4 * 4096));
    Frame f;
    ASSERT_TRUE((*dec)->ReadFrame(f));
    EXPECT_EQ(f.first, 4 * 4096);
    // No bisection: the first frame, then four frames found one by one.
    EXPECT_LE(file.seeks - seeks, 4 * 2 + 2 + 8);
  }
  {
    SCOPED_TRACE("bisection alone finds a frame near the target");
    CountingFile file(io::MemoryFile(data));
    auto dec = Decoder::Open(file);
    ASSERT_TRUE(dec);
    Decoder::Found f = (*dec)->bisect(987654);
    ASSERT_GE(f.offset, 0);
    EXPECT_LE(f.header.first, 987654);
    // Bisection stops at a 64 KiB window, so it may end some frames short. SeekSample's walk
    // covers the rest; here up to 16 frames are allowed.
    EXPECT_GT(f.header.first, 987654 - 4096 * 16);
  }
  {
    SCOPED_TRACE("the frame search passes over a sync code whose header is damaged");
    std::vector<uint8_t> d = data;
    auto file = io::MemoryFile(d);
    auto dec = Decoder::Open(*file);
    ASSERT_TRUE(dec);
    int64_t first = (*dec)->firstFrame();
    Decoder::Found f = (*dec)->findFrame(first, int64_t(d.size()));
    ASSERT_EQ(f.offset, first);
    d[size_t(first) + 4] ^= 0x55;  // the coded number: CRC-8 no longer matches
    // A new file and decoder are built from the altered bytes. Open still succeeds because it
    // stops before the first frame and never checks its header.
    auto file2 = io::MemoryFile(d);
    auto dec2 = Decoder::Open(*file2);
    ASSERT_TRUE(dec2);
    Decoder::Found g = (*dec2)->findFrame(first, int64_t(d.size()));
    EXPECT_GT(g.offset, first);
    // The damaged frame held samples 0 to 4095, so the next valid header starts at 4096.
    EXPECT_EQ(g.header.first, 4096);
  }
}

// Every frame of a stream, interleaved.
Status DecodeAll(Decoder& dec, std::vector<int32_t>& out) {
  Frame f;
  for (;;) {
    Status st = dec.ReadFrame(f);
    // The only way out of the loop, so the result is never a success: a complete stream ends with
    // io::Eof(). Frames decoded before an error stay in out.
    if (!st) return st;
    for (int i = 0; i < f.blockSize(); ++i) {
      for (const auto& ch : f.samples) out.push_back(ch[size_t(i)]);
    }
  }
}

// Cuts each fixture at many lengths and checks that the decoder reports a short source, never some
// other kind of damage, and that what it decoded before the cut matches the whole file.
TEST(FLACTruncationTest, EveryPrefixOfEveryFixture) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testutil::FixtureDir("flac"))) {
    // rfind with position 0 is a starts-with test; files whose names begin with "long" are left
    // out.
    if (e.path().extension() == ".flac" && e.path().filename().string().rfind("long", 0) != 0) {
      names.push_back(e.path().string());
    }
  }
  // Keeps an empty or incomplete fixture directory from passing unnoticed.
  ASSERT_GE(names.size(), 15u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> data = testutil::ReadBytes(name);
    auto whole = io::MemoryFile(data);
    auto full = Decoder::Open(*whole);
    ASSERT_TRUE(full) << full.error().Text();
    std::vector<int32_t> all;
    Status end = DecodeAll(**full, all);
    ASSERT_TRUE(end.error().SameAs(io::Eof())) << end.error().Text();
    // The first frame's offset is also the shortest prefix that Open must accept.
    size_t header = size_t((*full)->firstFrame());

    std::vector<size_t> cuts;
    for (size_t n = 0; n <= std::min(data.size(), header + 24); ++n) cuts.push_back(n);
    // After the dense cuts around the header, about 23 more spread over the file: 10000 bytes give
    // a step of 435. The added 1 keeps the step above zero for tiny files.
    for (size_t n = header + 24; n < data.size(); n += data.size() / 23 + 1) cuts.push_back(n);
    for (size_t n : cuts) {
      SCOPED_TRACE(n);
      auto file = io::MemoryFile(std::vector<uint8_t>(data.begin(), data.begin() + long(n)));
      auto dec = Decoder::Open(*file);
      if (!dec) {
        // Open may fail only when the cut falls inside the stream header.
        EXPECT_LT(n, header) << dec.error().Text();
        continue;
      }
      std::vector<int32_t> got;
      Status st = DecodeAll(**dec, got);
      // A cut between two frames looks like a normal end; one inside a frame must give
      // UnexpectedEOF.
      EXPECT_TRUE(st.error().SameAs(io::Eof()) || st.error().SameAs(io::UnexpectedEOF()))
          << st.error().Text();
      // Must stop the test on failure, since std::equal below would otherwise read past the end of
      // all.
      ASSERT_LE(got.size(), all.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()))
          << "the frames before the cut decode as in the whole file";
    }
  }
}

TEST(FLACSharedFixturesTest, RealWorldFilesDecodeOrFailCleanly) {
  std::string dir = testutil::SharedFixtures();
  if (dir.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  int opened = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/taglib")) {
    if (e.path().extension() != ".flac") continue;
    SCOPED_TRACE(e.path().string());
    auto file = io::MemoryFile(testutil::ReadBytes(e.path().string()));
    auto dec = Decoder::Open(*file);
    // A file that Open refuses is acceptable here; only those that open are decoded.
    if (!dec) continue;
    ++opened;
    std::vector<int32_t> out;
    Status st = DecodeAll(**dec, out);
    // DecodeAll returns only on an error, so this holds for a clean end and for damaged data
    // alike. The point is that decoding finishes.
    EXPECT_FALSE(st);
    (void)(*dec)->SeekSample(1000);
  }
  // At least one file must open, or the loop would have tested no decoding at all.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace sumbra::flac
