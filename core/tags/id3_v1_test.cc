#include "core/tags/id3_v1.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sumbra::tags {
namespace {

std::array<uint8_t, 128> Raw(std::string_view title, std::string_view comment30, int b125, int b126,
                             int genre) {
  std::array<uint8_t, 128> b{};
  std::memcpy(b.data(), "TAG", 3);
  std::memcpy(&b[3], title.data(), std::min<size_t>(30, title.size()));
  std::memcpy(&b[97], comment30.data(), std::min<size_t>(30, comment30.size()));
  b[125] = uint8_t(b125);
  b[126] = uint8_t(b126);
  b[127] = uint8_t(genre);
  return b;
}

TEST(Id3v1, TrackAndCommentLayouts) {
  auto v11 = ParseID3v1(Raw("T", "note   ", 0, 7, 17));
  EXPECT_EQ(v11.track, 7);
  EXPECT_EQ(v11.comment, "note");  // 1.1 comments are trimmed
  auto v10 = ParseID3v1(Raw("T", "note   ", 0, 0, 255));
  EXPECT_EQ(v10.track, 0);
  EXPECT_EQ(v10.comment, "note   ");  // 1.0 comments keep their spaces
  EXPECT_EQ(ParseID3v1(Raw("Title      ", "", 0, 0, 0)).title, "Title");
}

TEST(Id3v1, Properties) {
  auto t = ParseID3v1(Raw("T", "", 0, 0, 17));
  t.year = "0097";
  TagMap m = t.Properties();
  EXPECT_EQ(m["GENRE"], std::vector<std::string>{"Rock"});
  EXPECT_EQ(m["DATE"], std::vector<std::string>{"97"});
  EXPECT_FALSE(ParseID3v1(Raw("T", "", 0, 0, 192)).Properties().contains("GENRE"));
  EXPECT_FALSE(ParseID3v1(Raw("T", "", 0, 0, 255)).Properties().contains("GENRE"));
}

TEST(Id3v1, SetProperties) {
  struct Case {
    TagMap in;
    uint8_t genre;
    std::string year;
    uint8_t track;
  } cases[] = {
      {{{"GENRE", {"Dance Hall"}}}, 125, "", 0},
      {{{"GENRE", {"dance hall"}}}, 255, "", 0},
      {{{"GENRE", {"Rock / Pop"}}}, 255, "", 0},
      {{{"GENRE", {"Rock"}}, {"DATE", {"2004"}}}, 17, "2004", 0},
      {{{"DATE", {"2004-05"}}}, 255, "", 0},
      {{{"TRACKNUMBER", {"12"}}}, 255, "", 12},
      {{{"TRACKNUMBER", {"12/14"}}}, 255, "", 0},
      {{{"TRACKNUMBER", {"256"}}}, 255, "", 0},
  };
  for (const auto& c : cases) {
    Id3v1 t;
    t.SetProperties(c.in);
    EXPECT_EQ(t.genre, c.genre);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.track, c.track);
  }
}

TEST(Id3v1, RenderCutsAndDropsWideText) {
  Id3v1 t;
  t.title = std::string(40, 'x');
  t.artist = "\u20ac uro";
  t.album = "\u00e9t\u00e9";
  t.track = 3;
  t.genre = 17;
  auto b = t.Render();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), 30), std::string(30, 'x'));
  for (int i = 33; i < 63; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[63], 0xE9);
  EXPECT_EQ(b[125], 0);
  EXPECT_EQ(b[126], 3);
  EXPECT_EQ(b[127], 17);
  // A 30-character 1.0 comment loses its last two characters.
  auto r = ParseID3v1(Raw("T", std::string(30, 'c'), 'c', 'c', 255));
  EXPECT_EQ(r.comment.size(), 30u);
  auto back = ParseID3v1(r.Render());
  EXPECT_EQ(back.comment, std::string(28, 'c'));
}

TEST(Id3v1, Empty) {
  Id3v1 t;
  EXPECT_TRUE(t.IsEmpty());
  t.genre = 17;
  EXPECT_FALSE(t.IsEmpty());
  Id3v1 y;
  y.year = "0";
  EXPECT_TRUE(y.IsEmpty());
}

}  // namespace
}  // namespace sumbra::tags
