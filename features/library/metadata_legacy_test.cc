#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/base/json.h"
#include "features/core.h"
#include "features/library/metadata.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testutil::Exists;
using testutil::ReadText;
using testutil::WriteText;

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class MetadataLegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(tmp_ / "media");
    auto c = Core::Open(data_, kModeEmbedded, "", "");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }
  // A track lookup over a fixed table; id 9 fails for another reason.
  MetaTrackPath Tracks(std::map<int64_t, std::string> paths) {
    return [paths](int64_t id) -> Result<std::string> {
      if (id == 9) return Error::Plain("database is locked");
      auto it = paths.find(id);
      if (it == paths.end()) return msg::NotFound();
      return it->second;
    };
  }

  testutil::TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::unique_ptr<Core> core_;
};

TEST_F(MetadataLegacyTest, DeleteByKind) {
  std::string film = tmp_ / "media/Film.mkv";
  auto fill = [&] {
    for (const char* s : {"poster.jpg", "poster.json", "fr.x0a1b2c3d.srt"}) {
      ASSERT_TRUE(core_->metadata().writeMeta(film, s, BytesOf(s)));
    }
    std::string index = R"([{"id":"x0a1b2c3d","file":"fr.x0a1b2c3d.srt","language":"fr"},
                            {"id":"x1","file":"../../victim.srt"}])";
    ASSERT_TRUE(core_->metadata().writeMeta(film, "subtitles.json", BytesOf(index)));
  };
  WriteText(tmp_ / "victim.srt", "keep");
  WriteText(tmp_ / "media/Film.en.srt", "beside the video");
  int rejected = 0;
  auto reject = [&] {
    rejected++;
    return Status(Error::Plain("refused"));
  };

  fill();
  ASSERT_TRUE(deleteMetadataKind(core_->metadata(), film, "subtitles", reject));
  EXPECT_EQ(core_->metadata().metaSuffixes(film),
            (std::vector<std::string>{"poster.jpg", "poster.json"}));
  EXPECT_EQ(ReadText(tmp_ / "victim.srt"), "keep");
  EXPECT_TRUE(Exists(tmp_ / "media/Film.en.srt"));

  auto st = deleteMetadataKind(core_->metadata(), film, "poster", reject);
  EXPECT_EQ(rejected, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");  // the poster rejection's answer, unchanged

  st = deleteMetadataKind(core_->metadata(), film, "covers", reject);
  ASSERT_FALSE(st);
  EXPECT_TRUE(msg::Is(st.error(), "metadata.unknownKind"));
  EXPECT_EQ(st.error().Text(), "type de métadonnée inconnu");

  for (const char* kind : {"", "all"}) {
    fill();
    ASSERT_TRUE(deleteMetadataKind(core_->metadata(), film, kind, reject));
    EXPECT_TRUE(core_->metadata().metaSuffixes(film).empty()) << kind;
    EXPECT_FALSE(Exists(tmp_ / "media/.sumbra")) << kind;
  }
}

TEST_F(MetadataLegacyTest, MovesTheOlderLayout) {
  std::string film = tmp_ / "media/Film.mkv";
  std::string gone = tmp_ / "media/Unplugged.mkv";  // no such file
  WriteText(film, "film");
  const std::string png = "\x89PNG\r\n\x1a\n....";
  fs::create_directories(data_ + "/posters");
  WriteText(data_ + "/posters/5.json", R"({"source":"tmdb"})");
  WriteText(data_ + "/posters/5.img", png);
  WriteText(data_ + "/posters/6.json", "{}");  // no such track: deleted
  WriteText(data_ + "/posters/6.img", "x");
  WriteText(data_ + "/posters/7.json", "{}");    // media missing: kept
  WriteText(data_ + "/posters/9.json", "{}");    // lookup failed: kept
  WriteText(data_ + "/posters/abc.json", "{}");  // not a track id: skipped

  fs::create_directories(data_ + "/subtitles/5");
  WriteText(data_ + "/subtitles/5/index.json",
            R"([{"id":"x0a1b2c3d","file":"old-name.srt","language":"fr","title":"T","forced":false},
                {"id":"x11111111","file":"none.vtt","language":""},
                {"id":"x22222222","file":"../../../escape.srt","language":"en"}])");
  WriteText(data_ + "/subtitles/5/old-name.srt", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
  WriteText(data_ + "/subtitles/5/unlisted.srt", "dropped with the folder");
  WriteText(tmp_ / "escape.srt", "outside");
  fs::create_directories(data_ + "/subtitles/6");
  WriteText(data_ + "/subtitles/6/index.json", "[]");
  fs::create_directories(data_ + "/subtitles/7");

  moveLegacyMetadata(core_->metadata(), data_, Tracks({{5, film}, {7, gone}}));

  EXPECT_EQ(ReadText(tmp_ / "media/.sumbra/Film.poster.png"), png);
  EXPECT_EQ(ReadText(tmp_ / "media/.sumbra/Film.poster.json"), R"({"source":"tmdb"})");
  EXPECT_EQ(ReadText(tmp_ / "media/.sumbra/Film.fr.x0a1b2c3d.srt"),
            "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
  auto index = ParseJSON(ReadText(tmp_ / "media/.sumbra/Film.subtitles.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)[0]["file"], "fr.x0a1b2c3d.srt");
  EXPECT_EQ((*index)[0]["title"], "T");                   // other fields kept
  EXPECT_EQ((*index)[1]["file"], "none.vtt");             // unreadable: unchanged
  EXPECT_EQ((*index)[2]["file"], "../../../escape.srt");  // never read
  EXPECT_EQ(ReadText(tmp_ / "escape.srt"), "outside");

  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(data_)) {
    std::string rel = fs::relative(e.path(), data_).string();
    if (rel.starts_with("posters") || rel.starts_with("subtitles")) left.push_back(rel);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"posters", "posters/7.json", "posters/9.json",
                                            "posters/abc.json", "subtitles", "subtitles/7"}));

  // Once everything can go, both legacy folders go too.
  fs::remove(data_ + "/posters/abc.json");
  WriteText(gone, "back");
  moveLegacyMetadata(core_->metadata(), data_, Tracks({{7, gone}, {9, gone}}));
  EXPECT_TRUE(Exists(data_ + "/posters/9.json"));
  fs::remove(data_ + "/posters/9.json");
  moveLegacyMetadata(core_->metadata(), data_, Tracks({}));
  EXPECT_FALSE(hasLegacyMetadata(data_));
  EXPECT_TRUE(Exists(tmp_ / "media/.sumbra/Unplugged.poster.json"));
}

TEST(MetadataPlainNameTest, Table) {
  for (const char* ok : {"a.srt", "fr.x0a1b2c3d.srt", "..srt", "a..b"})
    EXPECT_TRUE(IsPlainName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../a", "a\\b", "/abs"}) {
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  }
}

}  // namespace
}  // namespace sumbra
