/*
 * Drives the management routes through real calls on a library fixture, and looks at status codes,
 * error codes and what is left on disk. Most cases are refusals, chosen so that a single check can
 * be the cause of the answer. The later tests also use the metadata store directly, to plant
 * sidecar files before a call and count them after it.
 */
#include <gtest/gtest.h>

#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/journal/journal.h"
#include "features/library/metadata.h"

namespace sumbra {
namespace {

class ManageTest : public testing::LibraryFixture {};

// No count is added for one or zero, where the title must come back equal; from three on show the
// wrapped form.
TEST(JournalTitleTest, CountTitle) {
  msg::Msg t = msg::Make("journal.tagsEdited", "Tags modifiés");
  EXPECT_EQ(countTitle(t, 1), t);
  EXPECT_EQ(countTitle(t, 0), t);
  msg::Msg three = countTitle(t, 3);
  EXPECT_EQ(three.Code(), "journal.countTitle");
  EXPECT_EQ(three.French(), "Tags modifiés (3)");
}

TEST_F(ManageTest, RefusalsBeforeTheOperation) {
  auto nothing = Call("PATCH", "/api/v1/tracks", R"({"ids":[1,2],"changes":{}})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(Code(nothing), "edit.nothing");
  // The ids and the shape of the changes are fine here, so the refusal comes from the artwork
  // value.
  EXPECT_EQ(Call("PATCH", "/api/v1/tracks", R"({"ids":[1],"changes":{"artwork":"%%"}})").status,
            400);
  auto files = Call("POST", "/api/v1/tracks/remove", R"({"ids":[1],"files":"shred"})");
  EXPECT_EQ(files.status, 400);
  EXPECT_EQ(Code(files), "remove.badFiles");
  auto copy = Call("POST", "/api/v1/files/copy-tags", R"({"source":"/a","destination":"/b"})");
  // Embedded, the copy is tried: there is no such file.
  EXPECT_EQ(copy.status, 400);
  EXPECT_EQ(Code(copy), "edit.readTags");
  // Opens the core again in server mode, where calls carry the key; the same copy is now refused
  // for the mode itself.
  OpenCore(kModeServer, std::string(40, 'k'));
  // The destination is missing on purpose: the answer is still export.appOnly, so the mode is
  // judged before the paths.
  copy = Call("POST", "/api/v1/files/copy-tags", R"({"source":"/a"})", std::string(40, 'k'));
  EXPECT_EQ(copy.status, 400);
  EXPECT_EQ(Code(copy), "export.appOnly");
  EXPECT_EQ(copy.json["error"], "disponible seulement dans l'app");
  // A broken body is reported as such even in this mode, because decoding comes first.
  auto bad = Call("POST", "/api/v1/files/copy-tags", "{", std::string(40, 'k'));
  EXPECT_EQ(Code(bad), "api.badJSON");
}

// In the first case "%20" is a blank that gets trimmed, so the list parses and the 404 comes from
// tracks that do not exist. No ids at all is a valid, empty question.
TEST_F(ManageTest, RenameSuggestionIDs) {
  struct Case {
    const char* query;
    int status;
  } cases[] = {
      {"ids=3,%205,7", 404}, {"", 200},        {"ids=", 200},
      {"ids=3,,5", 400},     {"ids=3,x", 400}, {"ids=3,", 400},
  };
  for (const Case& c : cases) {
    auto a = Call("GET", std::string("/api/v1/rename/suggestions?") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(Code(a), "api.badID") << c.query;
    }
  }
}

TEST_F(ManageTest, UnknownTracksAndPlaylists) {
  for (const char* path :
       {"/api/v1/tracks/77/files", "/api/v1/tracks/77/covers", "/api/v1/tracks/77/artwork"}) {
    EXPECT_EQ(Call("GET", path).status, 404) << path;
  }
  // The body begins like a GIF, so that the unknown track is what decides the answer.
  EXPECT_EQ(Call("PUT", "/api/v1/tracks/77/artwork", "GIF89a").status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/playlists/77/export", R"({"pattern":"{title}"})").status, 404);
}

TEST_F(ManageTest, ArtworkPastTheLimitIsRefusedWhole) {
  int64_t id = Insert({.title = "film", .mediaType = "video"});
  // 16777217 bytes, one more than 16 MiB.
  std::string big(16 * 1024 * 1024 + 1, 'x');
  auto a = Call("PUT", "/api/v1/tracks/" + std::to_string(id) + "/artwork", big);
  EXPECT_EQ(a.status, 400) << a.body;
}

TEST_F(ManageTest, DeleteMetadata) {
  std::string media = dir_ / "music/Film.mkv";
  testutil::WriteText(media, "x");
  int64_t id = Insert({.path = media, .mediaType = "video"});
  std::string s = std::to_string(id);
  std::vector<uint8_t> bytes = {'{', '}'};
  ASSERT_TRUE(core_->metadata().writeMeta(media, "poster.json", bytes));
  ASSERT_TRUE(core_->metadata().writeMeta(media, "fr.x0a1b2c3d.srt", bytes));
  auto unknown = Call("DELETE", "/api/v1/tracks/" + s + "/metadata?kind=covers");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Code(unknown), "metadata.unknownKind");
  // The kind is as unknown as before, yet the answer is 404: the track is looked up first.
  EXPECT_EQ(Call("DELETE", "/api/v1/tracks/999/metadata?kind=covers").status, 404);
  EXPECT_TRUE(Is(core_->metadata().DeleteMetadata(Ctx(), 999, "all").error(), msg::NotFound()));
  // Both sidecars must have survived the refused calls.
  EXPECT_EQ(core_->metadata().metaSuffixes(media).size(), 2u);
  EXPECT_EQ(Call("DELETE", "/api/v1/tracks/" + s + "/metadata").status, 204);
  EXPECT_TRUE(core_->metadata().metaSuffixes(media).empty());
  // Posters belong to films only.
  int64_t song = Insert({.title = "song"});
  auto poster = Call("DELETE", "/api/v1/tracks/" + std::to_string(song) + "/metadata?kind=poster");
  EXPECT_EQ(poster.status, 400);
  EXPECT_EQ(Code(poster), "poster.filmsOnly");
}

TEST_F(ManageTest, LegacyMetadataMovesAtOpen) {
  std::string media = dir_ / "music/Film.mkv";
  testutil::WriteText(media, "x");
  int64_t id = Insert({.path = media, .mediaType = "video"});
  std::string data = dir_ / "data";
  ::mkdir((data + "/posters").c_str(), 0755);
  testutil::WriteText(data + "/posters/" + std::to_string(id) + ".json", R"({"source":"tmdb"})");
  // The bytes start with the PNG signature while the name ends in .img; the move has to name the
  // file poster.png from its content.
  testutil::WriteText(data + "/posters/" + std::to_string(id) + ".img", "\x89PNG\r\n\x1a\nrest");
  // A leftover without a track must not keep the old folder from going away.
  testutil::WriteText(data + "/posters/987654.json", "{}");  // no such track
  OpenCore(kModeEmbedded);
  // The move runs in the background: a minute is far more than it needs,
  // however loaded the machine.
  for (int i = 0; i < 3000 && ::access((data + "/posters").c_str(), F_OK) == 0; ++i) {
    ::usleep(20000);
  }
  // The folder's disappearance marks the end of the move, so the new paths are looked up after it.
  EXPECT_NE(::access((data + "/posters").c_str(), F_OK), 0);
  EXPECT_FALSE(core_->metadata().metaPath(media, "poster.png").empty());
  EXPECT_FALSE(core_->metadata().metaPath(media, "poster.json").empty());
}

}  // namespace
}  // namespace sumbra
