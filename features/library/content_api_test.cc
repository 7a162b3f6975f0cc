#include <gtest/gtest.h>

#include "features/api_testutil.h"
#include "features/library/content.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;
using testing::TrackRow;

class ContentAPITest : public LibraryFixture {
 protected:
  std::string ContentOf(int64_t id) {
    auto r = core_->Database().QueryRow("SELECT content FROM tracks WHERE id = ?", id);
    return r ? r->Text(0) : "?";
  }
  int64_t Rules() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM content_rules");
    return r ? r->Int(0) : -1;
  }
  std::string M(const std::string& rel) { return dir_ / ("music/" + rel); }
};

TEST_F(ContentAPITest, AlbumRuleSetAndRemoved) {
  int64_t a = Insert({.path = M("L/1.mp3"), .albumArtist = "Conteur", .album = "Contes"});
  int64_t b = Insert({.path = M("L/2.mp3"), .artist = "Conteur", .album = "CONTES"});
  int64_t other = Insert({.path = M("M/1.mp3"), .artist = "Conteur", .album = "Chansons"});
  int64_t video =
      Insert({.path = M("V/f.mkv"), .artist = "Conteur", .album = "Contes", .mediaType = "video"});

  auto r = Call("POST", "/api/v1/content",
                R"({"scope":"album","artist":"Conteur","album":"Contes","content":"audiobook"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"changed", 2}}));
  EXPECT_EQ(ContentOf(a), "audiobook");
  EXPECT_EQ(ContentOf(b), "audiobook");
  EXPECT_EQ(ContentOf(other), "music");
  EXPECT_EQ(ContentOf(video), "music");  // only audio is classed

  // The same rule again changes nothing.
  r = Call("POST", "/api/v1/content",
           R"({"scope":"album","artist":"conteur","album":"contes","content":"audiobook"})");
  EXPECT_EQ(r.json, (Json{{"changed", 0}}));
  EXPECT_EQ(Rules(), 1);

  // Without a content the rule goes, and its tracks return to music.
  r = Call("POST", "/api/v1/content", R"({"scope":"album","artist":"Conteur","album":"Contes"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"changed", 2}}));
  EXPECT_EQ(ContentOf(a), "music");
  EXPECT_EQ(Rules(), 0);
}

TEST_F(ContentAPITest, TrackArtistAndFolderRules) {
  int64_t a = Insert({.path = M("Livres/Contes/1.mp3"), .artist = "X"});
  int64_t b = Insert({.path = M("LivresAudio/1.mp3"), .artist = "X"});
  int64_t c = Insert({.path = M("Autres/1.mp3"), .artist = "ETE INDIEN"});

  auto r = Call("POST", "/api/v1/content",
                R"({"scope":"folder","path":")" + M("Livres") + R"(/","content":"audiobook"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["changed"], 1);
  EXPECT_EQ(ContentOf(a), "audiobook");
  EXPECT_EQ(ContentOf(b), "music");

  r = Call("POST", "/api/v1/content",
           R"({"scope":"artist","artist":"Été Indien","content":"ignored"})");
  EXPECT_EQ(r.json["changed"], 1) << r.body;
  EXPECT_EQ(ContentOf(c), "ignored");

  // A track rule wins over the folder rule.
  r = Call("POST", "/api/v1/content",
           R"({"scope":"track","trackIds":[)" + std::to_string(a) + R"(],"content":"music"})");
  EXPECT_EQ(r.json["changed"], 1) << r.body;
  EXPECT_EQ(ContentOf(a), "music");

  // No ids: nothing written, nothing applied.
  r = Call("POST", "/api/v1/content", R"({"scope":"track","trackIds":[],"content":"ignored"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["changed"], 0);
  EXPECT_EQ(Rules(), 3);

  // An unknown id writes no rule at all, not even for the ids before it.
  r = Call(
      "POST", "/api/v1/content",
      R"({"scope":"track","trackIds":[)" + std::to_string(b) + R"(,9999],"content":"ignored"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "notFound");
  EXPECT_EQ(Rules(), 3);
  EXPECT_EQ(ContentOf(b), "music");
}

TEST_F(ContentAPITest, Refusals) {
  struct Case {
    std::string body;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"scope":"album","album":"A","content":"podcast"})", "content.unknownType",
       "type inconnu : podcast"},
      {R"({"scope":"galaxy","content":"podcast"})", "content.unknownType",
       "type inconnu : podcast"},
      {R"({"scope":"galaxy","content":"music"})", "content.unknownScope",
       "portée inconnue : galaxy"},
      {R"({"scope":"album","artist":"A","content":"music"})", "content.noAlbum", "album manquant"},
      {R"({"scope":"artist","content":"music"})", "content.noArtist", "artiste manquant"},
      {R"({"scope":"folder","content":"music"})", "content.noFolder", "dossier manquant"},
      {R"({"scope":"album","album":3})", "api.badJSON", "corps JSON invalide"},
      {"{", "api.badJSON", "corps JSON invalide"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/api/v1/content", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Code(r), c.code) << c.body;
    EXPECT_EQ(r.json.value("error", ""), c.text) << c.body;
  }
  EXPECT_EQ(Rules(), 0);
}

TEST_F(ContentAPITest, SuggestionsAndDismissal) {
  auto r = Call("GET", "/api/v1/content/suggestions");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json, Json::array());

  for (int i = 1; i <= 3; ++i) {
    Insert({.path = M("Lu/" + std::to_string(i) + ".mp3"),
            .title = "Chapitre " + std::to_string(i),
            .artist = "Conteur",
            .album = "Contes",
            .genre = "Livre audio",
            .durationMs = 60'000});
  }
  Insert({.path = M("Rock/1.mp3"), .artist = "Band", .album = "Loud", .genre = "Rock"});

  r = Call("GET", "/api/v1/content/suggestions");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json.size(), 1u) << r.body;
  const Json& s = r.json[0];
  std::string key = "album:" + albumRuleKey("Conteur", "Contes");
  EXPECT_EQ(s["key"], key);
  EXPECT_EQ(s["scope"], "album");
  EXPECT_EQ(s["artist"], "Conteur");
  EXPECT_EQ(s["album"], "Contes");
  EXPECT_EQ(s["path"], M("Lu"));
  EXPECT_EQ(s["content"], "audiobook");
  EXPECT_EQ(s["reasons"], (Json{"genre « Livre audio »"}));
  EXPECT_EQ(s["reasonsMsg"], (Json{{{"code", "content.reason.genre"}, {"args", {"Livre audio"}}}}));
  EXPECT_EQ(s["trackCount"], 3);
  EXPECT_EQ(s["durationMs"], 180'000);
  EXPECT_EQ(s["titles"], (Json{"Chapitre 1", "Chapitre 2", "Chapitre 3"}));

  // The key holds U+001F, which JSON carries escaped.
  r = Call("POST", "/api/v1/content/suggestions/dismiss", Json{{"keys", {key, "x"}}}.dump());
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  // Dismissing again is no error.
  EXPECT_EQ(
      Call("POST", "/api/v1/content/suggestions/dismiss", Json{{"keys", {key}}}.dump()).status,
      204);
  r = Call("GET", "/api/v1/content/suggestions");
  EXPECT_EQ(r.json, Json::array()) << r.body;

  // Still hidden when its tracks change.
  Insert({.path = M("Lu/4.mp3"), .artist = "Conteur", .album = "Contes", .genre = "Livre audio"});
  EXPECT_EQ(Call("GET", "/api/v1/content/suggestions").json, Json::array());

  EXPECT_EQ(Call("POST", "/api/v1/content/suggestions/dismiss", "[").status, 400);
}

// Members read the proposals but neither set rules nor dismiss.
TEST_F(ContentAPITest, MembersOnlyRead) {
  OpenCore(kModeServer);
  auto [admin, kid] = AdminAndMember();
  ASSERT_FALSE(kid.empty());

  EXPECT_EQ(Call("GET", "/api/v1/content/suggestions", "", kid).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/content", R"({"scope":"artist","artist":"a"})", kid).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/content/suggestions/dismiss", R"({"keys":[]})", kid).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/content", R"({"scope":"artist","artist":"a"})", admin).status,
            200);
}

}  // namespace
}  // namespace sumbra
