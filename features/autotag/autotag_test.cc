// Auto-tagging end to end: POST /api/v1/albums/autotag on scanned FLAC files
// against a MusicBrainz fake on 127.0.0.1 set as the mirror (so nothing waits
// for the pacer), the applied tags read back by metaflac.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "features/api_testutil.h"
#include "features/autotag/musicbrainz_testutil.h"
#include "features/scan/scan_testutil.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testing::FakeMusicBrainz;
using testutil::RunCommand;
using testutil::ShellQuote;

// The album's first search as the fake must see it; a search with no list set on the fake finds
// nothing.
constexpr const char* kQuery = "release:\"Mar Aberto\" AND artist:\"Vento Sul\"";

std::vector<std::string> Titles(const std::string& word, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(word + " " + std::to_string(i));
  return out;
}

class AutoTagTest : public testing::ScanFixture {
 protected:
  // The base fixture comes first, for core_ and Lib(). The mirror is set before a request can go
  // out, and the files are copied before MustScan, since the requests look for the albums in the
  // library.
  void SetUp() override {
    ScanFixture::SetUp();
    auto set = core_->settings().Update(Ctx(), {{"musicBrainzURL", mb_.Root()}});
    ASSERT_TRUE(set) << set.error().Text();
    const std::string fixtures = testutil::FixtureDir("autotag");
    std::filesystem::create_directories(Album());
    for (int n = 1; n <= 10; ++n) {
      std::string name =
          (n < 10 ? "0" : "") + std::to_string(n) + " - Faixa " + std::to_string(n) + ".flac";
      std::filesystem::copy_file(fixtures + "/" + name, Album() + "/" + name);
    }
    // The folder's name gives the same artist and album as the request in
    // AnUnknownAlbumIsSearchedTwice, so the folder's search adds nothing there.
    const std::string unknown = Lib() + "/Ninguém - Sem Nome";
    std::filesystem::create_directories(unknown);
    for (const char* t : {"Um", "Dois", "Três"}) {
      std::filesystem::copy_file(fixtures + "/" + t + ".flac", unknown + "/" + t + ".flac");
    }
    MustScan();
  }

  std::string Album() const { return Lib() + "/Vento Sul/Mar Aberto"; }

  // The six candidates of the album's search: 12, 10, 9, 14, 11 and 10
  // tracks; the first 10-track one has other titles, the second matches.
  void SixCandidates() {
    // The order is that of the service's answer and settles ties in track count: c10a comes before
    // c10b, and c9 before c11. Each candidate can also be looked up, so the recorded lookups show
    // which ones AutoTag chose to check.
    Json list = Json::array();
    struct Candidate {
      const char* id;
      int tracks;
    } cands[] = {{"c12", 12}, {"c10a", 10}, {"c9", 9}, {"c14", 14}, {"c11", 11}, {"c10b", 10}};
    for (const auto& c : cands) {
      list.push_back(FakeMusicBrainz::SearchEntry(c.id, "Mar Aberto", c.tracks));
      std::vector<std::string> titles =
          Titles(std::string(c.id) == "c10b" ? "Faixa" : "Outra", c.tracks);
      mb_.Release(c.id, FakeMusicBrainz::ReleaseOf(c.id, "Mar Aberto", titles, "Vento Sul", "1999",
                                                   1000, 0));
    }
    mb_.Search(kQuery, list);
  }

  auto AutoTag(const std::string& body) { return Call("POST", "/api/v1/albums/autotag", body); }
  // Reads the file itself, so that a tag stored in the database alone would not pass.
  std::string Tag(const std::string& name, const std::string& tag) {
    return RunCommand("metaflac --show-tag=" + tag + " " + ShellQuote(Album() + "/" + name)).out;
  }
  static std::vector<int> Ints(const Json& list, const char* key) {
    std::vector<int> out;
    // A missing key gives -1, which no expected list holds.
    for (const Json& j : list) out.push_back(j.value(key, -1));
    return out;
  }

  FakeMusicBrainz mb_;
};

TEST_F(AutoTagTest, Refusals) {
  // The video exists, so its id is not refused as missing (404) but leaves no audio track to tag
  // (400).
  int64_t video = Insert({.title = "Filme", .mediaType = "video", .content = "music"});
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"{}", 400, "aucun morceau à étiqueter"},
      {R"({"album":"  "})", 400, "aucun morceau à étiqueter"},
      {"", 400, nullptr},
      {R"({"ids":"x"})", 400, nullptr},
      {R"({"ids":[999999]})", 404, "introuvable"},
  };
  for (const auto& c : cases) {
    auto a = AutoTag(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (c.error) {
      EXPECT_EQ(a.json.value("error", ""), c.error) << c.body;
    }
  }
  auto a = AutoTag(R"({"ids":[)" + std::to_string(video) + "]}");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json.value("error", ""), "aucun morceau à étiqueter");
  // Each refusal comes before MusicBrainz is asked.
  EXPECT_TRUE(mb_.Requests().empty());
}

TEST_F(AutoTagTest, ProposesTheBestOfTheCandidates) {
  SixCandidates();
  auto a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(mb_.Searches(), std::vector<std::string>{"fmt=json&limit=10&query=release%3A%22Mar+"
                                                     "Aberto%22+AND+artist%3A%22Vento+Sul%22"});
  // Nearest in track count first: the titles of c10a do not fit, those of c10b do, and a match of
  // 0.9 or more ends the lookups, so c9 is not asked.
  EXPECT_EQ(mb_.Lookups(), (std::vector<std::string>{"c10a", "c10b"}));

  const Json& j = a.json;
  EXPECT_EQ(j["hints"], Json::parse(R"({"artist":"Vento Sul","album":"Mar Aberto"})"));
  // Sorted by distance from the 10 files: 0, 0, 1, 1, 2, 4, with 9 before 11 as in the service's
  // list.
  EXPECT_EQ(Ints(j["releases"], "trackCount"), (std::vector<int>{10, 10, 9, 11, 12, 14}));
  int checked = 0;
  // The default stands for a release that was not looked up, which has no checked key.
  for (const Json& r : j["releases"]) checked += r.value("checked", false) ? 1 : 0;
  EXPECT_EQ(checked, 2);
  EXPECT_LT(j["releases"][0]["score"].get<int>(), 90);
  EXPECT_EQ(j["release"]["id"], "c10b");
  EXPECT_EQ(j["release"]["score"], 100);

  ASSERT_EQ(j["items"].size(), 10u);
  EXPECT_EQ(Ints(j["items"], "confidence"), std::vector<int>(10, 100));
  const Json& first = j["items"][0];
  EXPECT_EQ(first["file"], "01 - Faixa 1.flac");
  // The files have no year, and a year or disc of 0 is left out, while an empty albumArtist is
  // still written as "".
  EXPECT_EQ(first["current"], Json::parse(R"({"title":"Faixa 1","artist":"Vento Sul",
      "albumArtist":"","album":"Mar Aberto","trackNumber":1})"));
  EXPECT_EQ(first["proposed"], Json::parse(R"({"title":"Faixa 1","artist":"Vento Sul",
      "albumArtist":"Vento Sul","album":"Mar Aberto","year":1999,"trackNumber":1})"));

  ASSERT_EQ(j["actions"].size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const Json& action = j["actions"][i];
    EXPECT_EQ(action["type"], "tags");
    EXPECT_EQ(action["ids"], Json::array({j["items"][i]["trackId"]}));
    // An action sets just the fields that differ, and the year goes as text, unlike in the
    // proposal.
    EXPECT_EQ(action["set"], Json::parse(R"({"albumArtist":"Vento Sul","year":"1999"})"));
    EXPECT_EQ(action["reason"], "MusicBrainz c10b");
  }
  EXPECT_FALSE(j.contains("unmatched"));
  EXPECT_FALSE(j.contains("applied"));
}

TEST_F(AutoTagTest, LooksUpFourCandidatesAtMost) {
  SixCandidates();
  // No candidate fits the titles: the four nearest in track count are
  // looked up, in the service's order between equals, and the first of the
  // best stays chosen.
  mb_.Release("c10b", FakeMusicBrainz::ReleaseOf("c10b", "Mar Aberto", Titles("Outra", 10),
                                                 "Vento Sul", "1999", 1000, 0));
  auto a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Nothing reaches 0.9, so the limit of four ends the lookups: distance 0 twice, then 1 twice.
  // c12, at distance 2, is fifth and stays unchecked with score 0.
  EXPECT_EQ(mb_.Lookups(), (std::vector<std::string>{"c10a", "c10b", "c9", "c11"}));
  EXPECT_EQ(a.json["release"]["id"], "c10a");
  EXPECT_FALSE(a.json["releases"][4].contains("checked"));
  EXPECT_EQ(a.json["releases"][4]["score"], 0);
}

TEST_F(AutoTagTest, ApplyWritesTheTagsInOneBatch) {
  SixCandidates();
  auto a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto","apply":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_GT(a.json["applied"]["batchId"].get<int64_t>(), 0);
  EXPECT_EQ(a.json["applied"]["errors"], Json::array());
  EXPECT_EQ(Tag("03 - Faixa 3.flac", "DATE"), "DATE=1999\n");
  // The batch is recorded in the journal under a title with the album's name, and with autotag as
  // its source.
  auto title = core_->Database().QueryRow("SELECT title, source FROM journal_batches WHERE id = ?",
                                          a.json["applied"]["batchId"].get<int64_t>());
  ASSERT_TRUE(title) << title.error().Text();
  EXPECT_EQ(title->Text(0), "Tags automatiques : Mar Aberto");
  EXPECT_EQ(title->Text(1), "autotag");

  // Now that the tags are the proposal: items with their proposal and no
  // action, and nothing applied.
  auto again = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto","apply":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["actions"], Json::array());
  EXPECT_FALSE(again.json.contains("applied"));
  EXPECT_EQ(again.json["items"][0]["proposed"], again.json["items"][0]["current"]);
  EXPECT_EQ(again.json["items"][0]["confidence"], 100);
}

TEST_F(AutoTagTest, AChosenReleaseIsLookedUpAlone) {
  mb_.Release("big", FakeMusicBrainz::ReleaseOf("big", "Mar Aberto (Deluxe)", Titles("Faixa", 12),
                                                "Vento Sul", "1999", 1000, 0));
  auto a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto","releaseId":"big"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(mb_.Searches().empty());
  EXPECT_EQ(mb_.Lookups(), std::vector<std::string>{"big"});
  EXPECT_EQ(a.json["unmatched"], Json::parse(R"(["11. Faixa 11","12. Faixa 12"])"));
  ASSERT_EQ(a.json["releases"].size(), 1u);
  EXPECT_EQ(a.json["releases"][0]["checked"], true);
  EXPECT_EQ(a.json["releases"][0]["trackCount"], 12);
  // Ten perfect pairs over 12 tracks: 10/12 is 0.833, shown as 83.
  EXPECT_EQ(a.json["release"]["score"], 83);

  // Chosen even when nothing fits (no length: the number alone scores 0.3).
  mb_.Forget();
  mb_.Release("other", FakeMusicBrainz::ReleaseOf("other", "Zzz", {"Qqq"}, "Zzz", "1999", 0, 0));
  a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto","releaseId":"other"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // 0.3 is under the 0.35 a pair needs, so nothing is paired and the score is 0; a chosen release
  // is still returned, without actions.
  EXPECT_EQ(a.json["release"]["id"], "other");
  EXPECT_EQ(a.json["release"]["score"], 0);
  EXPECT_EQ(a.json["actions"], Json::array());
}

TEST_F(AutoTagTest, AChosenReleaseFailureIsAnswered) {
  using Clock = std::chrono::steady_clock;
  mb_.Release("r", FakeMusicBrainz::ReleaseOf("r", "Mar Aberto", Titles("Faixa", 10), "Vento Sul",
                                              "1999", 1000, 0));
  const std::string body = R"({"artist":"Vento Sul","album":"Mar Aberto","releaseId":"r"})";

  // One failure is retried after a wait of at least two seconds, and the second try answers. The
  // waits are real here, so this test takes nine seconds or more.
  mb_.Fail({503});
  auto start = Clock::now();
  auto a = AutoTag(body);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));

  // Forget empties the request log, so the three lookups counted below are those of the next call
  // alone.
  mb_.Forget();
  // Three failures use up the tries: the two waits between them add up to seven seconds or more,
  // and the call then answers 502 with the status 503 in its message.
  mb_.Fail({503, 503, 503});
  start = Clock::now();
  a = AutoTag(body);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(7));
  EXPECT_EQ(mb_.Lookups().size(), 3u);
  const std::string error = a.json.value("error", "");
  EXPECT_TRUE(error.starts_with("MusicBrainz ne répond pas, réessaie dans un moment (")) << error;
  EXPECT_TRUE(error.ends_with(" : erreur 503)")) << error;

  mb_.Forget();
  a = AutoTag(R"({"artist":"Vento Sul","album":"Mar Aberto","releaseId":"missing"})");
  EXPECT_EQ(a.status, 502) << a.body;
  // Unlike a 503, a 404 is not tried again, hence one lookup. It is still answered as 502, being
  // the service's failure and not a search without result.
  EXPECT_EQ(mb_.Lookups(), std::vector<std::string>{"missing"});
  EXPECT_NE(a.json.value("error", "").find("erreur 404"), std::string::npos) << a.body;
}

TEST_F(AutoTagTest, AnUnknownAlbumIsSearchedTwice) {
  auto a = AutoTag(R"({"artist":"Ninguém","album":"Sem Nome"})");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.json.value("error", ""), "aucune parution trouvée sur MusicBrainz");
  // The folder names the same album, so only the album-only search follows.
  auto searches = mb_.Searches();
  ASSERT_EQ(searches.size(), 2u);
  // The album-only search drops the artist and adds the number of files, 3, to narrow what a title
  // alone would find.
  EXPECT_EQ(http::Query::Parse(searches[1]).Get("query"), "release:\"Sem Nome\" AND tracks:3");
  EXPECT_TRUE(mb_.Lookups().empty());
}

TEST_F(AutoTagTest, TheFolderIsSearchedWhenItNamesAnotherAlbum) {
  // The tags are searched first, then the folder's artist and album.
  Json rel = FakeMusicBrainz::ReleaseOf("s", "Sem Nome", {"Um", "Dois", "Três"}, "Ninguém", "2004",
                                        1000, 0);
  mb_.Search("release:\"Sem Nome\" AND artist:\"Ninguém\"",
             Json::array({FakeMusicBrainz::SearchEntry("s", "Sem Nome", 3, "Ninguém")}));
  mb_.Release("s", rel);
  // queryAlbum replaces the album in the first search, while the artist stays Ninguém. The fake
  // has no list for Outro Nome, so the names from the folder are searched next and find s.
  auto a = AutoTag(R"({"artist":"Ninguém","album":"Sem Nome","queryAlbum":"Outro Nome"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto searches = mb_.Searches();
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(http::Query::Parse(searches[0]).Get("query"),
            "release:\"Outro Nome\" AND artist:\"Ninguém\"");
  EXPECT_EQ(a.json["release"]["id"], "s");
  // The hints tell what the tracks say, not what was searched.
  EXPECT_EQ(a.json["hints"]["album"], "Sem Nome");
}

}  // namespace
}  // namespace sumbra
