#include "core/tags/tags.h"

#include <gtest/gtest.h>

#include "core/base/path.h"
#include "core/tags/format.h"
#include "tests/support/testutil.h"

namespace sumbra::tags {
namespace {

using namespace std::literals;

TEST(Extension, LastDotUnlessASlashFollows) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"a/b/song.MP3", ".MP3"}, {"song", ""},   {"dir.d/song", ""},
      {"dir.d\\song", ""},      {"song.", "."}, {"archive.tar.gz", ".gz"},
      {".hidden", ".hidden"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathExt(c.name, kAnySlash), c.ext) << c.name;
}

TEST(Id3ExtOwner, Classes) {
  EXPECT_EQ(Id3ExtOwner("x.mp3"), ExtClass::kMpeg);
  EXPECT_EQ(Id3ExtOwner("x.MP2"), ExtClass::kMpeg);
  EXPECT_EQ(Id3ExtOwner("x.aac"), ExtClass::kMpeg);
  EXPECT_EQ(Id3ExtOwner("x.Wav"), ExtClass::kWav);
  for (auto n : {"x.aif", "x.aiff", "x.aifc", "x.AFC"}) EXPECT_EQ(Id3ExtOwner(n), ExtClass::kAiff);
  for (auto n : {"x.flac", "x.dsf", "x", "x.mp3/y", "x."})
    EXPECT_EQ(Id3ExtOwner(n), ExtClass::kNone);
}

TEST(ImageMIME, Signatures) {
  auto mime = [](std::string_view s) {
    return ImageMIME(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(mime("\x89PNG\r\n"), "image/png");
  EXPECT_EQ(mime("\x89PN"), "image/jpeg");  // too short for PNG
  EXPECT_EQ(mime("GIF89a"), "image/gif");
  EXPECT_EQ(mime("BM"), "image/bmp");
  EXPECT_EQ(mime("RIFF\0\0\0\0WEBPVP8 "sv), "image/webp");
  EXPECT_EQ(mime("RIFF\0\0\0\0WEBP"sv), "image/jpeg");  // exactly 12 bytes: not enough
  EXPECT_EQ(mime(""), "image/jpeg");
  EXPECT_EQ(mime("hello"), "image/jpeg");
}

TEST(Load, DirectoryAndMissingFile) {
  testutil::TempDir dir;
  auto d = Load(dir.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrUnrecognized()));
  auto m = ReadTags(dir / "missing.mp3");
  ASSERT_FALSE(m);
  EXPECT_TRUE(io::IsNotExist(m.error()));
}

TEST(Load, UnknownContentAndExtension) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "notes.txt", "just some text, nothing audio about it");
  auto r = ReadProperties(dir / "notes.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnrecognized()));
  EXPECT_EQ(r.error().Text(), "fichier audio non reconnu");
}

// A large file of zeros after a few head bytes, held in no memory: it
// counts the bytes read from it.
class ZerosFile final : public io::ReadableFile {
 public:
  ZerosFile(std::string name, std::vector<uint8_t> head, int64_t size)
      : name_(std::move(name)), head_(std::move(head)), size_(size) {}

  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    if (off < 0 || off >= size_) return {0, dst.empty() ? Error() : io::Eof()};
    const size_t n = static_cast<size_t>(std::min<int64_t>(size_ - off, int64_t(dst.size())));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = static_cast<uint64_t>(off) + i;
      if (at >= head_.size()) {
        std::fill(dst.begin() + static_cast<ptrdiff_t>(i), dst.begin() + static_cast<ptrdiff_t>(n),
                  uint8_t{0});
        break;
      }
      dst[i] = head_[at];
    }
    read_ += static_cast<int64_t>(n);
    return {n, n < dst.size() ? io::Eof() : Error()};
  }
  io::ReadResult Read(std::span<uint8_t> dst) override {
    if (dst.empty()) return {0, Error()};
    if (pos_ >= size_) return {0, io::Eof()};
    io::ReadResult r = ReadAt(dst, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return {r.n, Error()};
  }
  Result<int64_t> Seek(int64_t off, io::Whence whence) override {
    int64_t base = whence == io::Whence::kStart ? 0 : whence == io::Whence::kCurrent ? pos_ : size_;
    pos_ = base + off;
    return pos_;
  }
  Result<int64_t> Size() override { return size_; }
  Status Close() override { return Ok(); }
  const std::string& Name() const override { return name_; }
  int64_t read() const { return read_; }

 private:
  std::string name_;
  std::vector<uint8_t> head_;
  int64_t size_;
  int64_t pos_ = 0;
  int64_t read_ = 0;
};

// Files that show no frame or stream header near their start are refused
// after a bounded span of reads, however large they are; a frame found at
// the start is read as audio, its last frame searched for back to it through
// the rest, which is read about once.
TEST(Load, LargeFilesWithoutFramesAreRefusedEarly) {
  // An empty ID3v2.4 tag: a header and 20 bytes of padding.
  const std::vector<uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  std::vector<uint8_t> tagged = id3;
  tagged.resize(30, 0);
  // Two MPEG-1 Layer III frames at 128 kbit/s and 44100 Hz: the first is
  // confirmed by the second.
  std::vector<uint8_t> frames;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> f(417, 0x55);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x90;
    f[3] = 0x00;
    frames.insert(frames.end(), f.begin(), f.end());
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool refused;
  } cases[] = {
      {"zeros.mp3", {}, true},       {"tagged.mp3", tagged, true}, {"zeros.flac", {}, true},
      {"tagged.flac", tagged, true}, {"zeros.ogg", {}, true},      {"zeros.opus", {}, true},
      {"zeros.ape", {}, true},       {"tagged.ape", tagged, true}, {"frames.mp3", frames, false},
  };
  const int64_t size = int64_t(4) << 30;
  for (const Case& c : cases) {
    ZerosFile f(c.name, c.head, size);
    auto loaded = LoadFile(f, c.name);
    if (c.refused) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(Is(loaded.error(), ErrUnrecognized())) << c.name << ": " << loaded.error().Text();
    } else {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
      EXPECT_EQ(loaded->info.props.SampleRate, 44100u) << c.name;
    }
    // Windows overlap by a little over 8 KiB in 1 MiB.
    const int64_t most = 4 * kFrameSearchSpan + (c.refused ? 0 : size + size / 64);
    EXPECT_LE(f.read(), most) << c.name;
  }
}

}  // namespace
}  // namespace sumbra::tags
