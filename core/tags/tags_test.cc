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

}  // namespace
}  // namespace sumbra::tags
