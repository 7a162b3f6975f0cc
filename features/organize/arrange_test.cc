#include "features/organize/arrange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/http/http.h"
#include "features/library/library.h"
#include "features/library/titles.h"
#include "features/organize/pathpattern.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

TEST(FileTitle, Names) {
  struct Case {
    const char* path;
    const char* artist;
    int disc, track;
    const char* title;
  };
  const Case cases[] = {
      {"/m/01 Cais.flac", "", 0, 1, "Cais"},
      {"/m/01 - Cais.flac", "", 0, 1, "Cais"},
      {"/m/01. Cais.flac", "", 0, 1, "Cais"},
      {"/m/01.Cais.flac", "", 0, 1, "Cais"},
      {"/m/01_Cais_do_Porto.flac", "", 0, 1, "Cais do Porto"},
      {"/m/(01) Cais.flac", "", 0, 0, "(01) Cais"},
      {"/m/01) Cais.flac", "", 0, 1, "Cais"},
      {"/m/1-03 Cais.flac", "", 1, 3, "Cais"},
      {"/m/2.11 - Cais.flac", "", 2, 11, "Cais"},
      {"/m/12-103 Cais.flac", "", 12, 103, "Cais"},
      {"/m/103 Cais.flac", "", 1, 3, "Cais"},
      {"/m/999 Cais.flac", "", 9, 99, "Cais"},
      {"/m/100 Cais.flac", "", 1, 0, "Cais"},
      {"/m/007 Cais.flac", "", 0, 7, "Cais"},
      {"/m/1972 Cais.flac", "", 0, 0, "1972 Cais"},
      {"/m/01.flac", "", 0, 0, "01"},
      {"/m/01Cais.flac", "", 0, 0, "01Cais"},
      {"/m/Cais.flac", "", 0, 0, "Cais"},
      {"/m/ Cais .flac", "", 0, 0, "Cais"},
      {"/m/Cais", "", 0, 0, "Cais"},
      {"/m/a.b.flac", "", 0, 0, "a.b"},
      {"/m/03 - Vento Sul - Cais.flac", "vento sul", 0, 3, "Cais"},
      {"/m/Vento Sul – Cais.flac", "Vento Sul", 0, 0, "Cais"},
      {"/m/Vento_Sul_-_Cais.flac", "VENTO SUL", 0, 0, "Cais"},
      {"/m/Vento Sul.flac", "Vento Sul", 0, 0, ""},
      {"/m/Ventos - Cais.flac", "Vento", 0, 0, "s - Cais"},
      {"/m/03 - Outro - Cais.flac", "Vento Sul", 0, 3, "Outro - Cais"},
  };
  for (const Case& c : cases) {
    FileTitle t = fileTitle(c.path, c.artist);
    EXPECT_EQ(t.disc, c.disc) << c.path;
    EXPECT_EQ(t.track, c.track) << c.path;
    EXPECT_EQ(t.title, c.title) << c.path;
  }
}

TEST(CompleteFromName, Fields) {
  struct Case {
    Track track;
    fieldTable given;
    fieldTable want;
  };
  const Case cases[] = {
      {{.path = "/m/02 - Solto.flac"}, {}, {{"title", "Solto"}, {"trackNumber", "2"}}},
      // A title that is just the file name is replaced.
      {{.path = "/m/02 - Solto.flac", .title = "02 - Solto"},
       {},
       {{"title", "Solto"}, {"trackNumber", "2"}}},
      // A real title and number stay.
      {{.path = "/m/02 - Solto.flac", .title = "Outro", .trackNumber = 5}, {}, {}},
      // Nothing but the name: the title is the name itself, nothing to set.
      {{.path = "/m/Cais.flac", .title = "Cais"}, {}, {}},
      {{.path = "/m/1-03 Mar.flac"},
       {},
       {{"title", "Mar"}, {"trackNumber", "3"}, {"discNumber", "1"}}},
      // The disc given with the request wins; one the track has stays.
      {{.path = "/m/1-03 Mar.flac"},
       {{"discNumber", "2"}},
       {{"title", "Mar"}, {"trackNumber", "3"}, {"discNumber", "2"}}},
      {{.path = "/m/1-03 Mar.flac", .discNumber = 4}, {}, {{"title", "Mar"}, {"trackNumber", "3"}}},
      // The artist of the request, else the track's, is cut from the title.
      {{.path = "/m/04 Vento Sul - Mar.flac", .artist = "Outro"},
       {{"artist", "Vento Sul"}},
       {{"artist", "Vento Sul"}, {"title", "Mar"}, {"trackNumber", "4"}}},
      {{.path = "/m/04 Vento Sul - Mar.flac", .artist = "Vento Sul"},
       {},
       {{"title", "Mar"}, {"trackNumber", "4"}}},
  };
  for (const Case& c : cases) {
    fieldTable f = c.given;
    completeFromName(f, c.track);
    EXPECT_EQ(f, c.want) << c.track.path;
  }
}

TEST(ImportTags, FieldsAndQuery) {
  ImportTags t{.artist = "  X ",
               .albumArtist = " ",
               .album = " A ",
               .genre = "",
               .year = 1972,
               .discNumber = 0};
  EXPECT_EQ(t.fields(),
            (fieldTable{{"artist", "X"}, {"albumArtist", "X"}, {"album", "A"}, {"year", "1972"}}));
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(ImportTags{}.empty());
  EXPECT_TRUE(ImportTags{}.fields().empty());
  EXPECT_EQ(Json(t),
            Json::parse(R"({"artist":"  X ","albumArtist":" ","album":" A ","year":1972})"));

  struct Case {
    const char* query;
    ImportTags want;
  };
  const Case cases[] = {
      {"artist=%20%20X%20&year=abc&disc=2", {.artist = "  X ", .discNumber = 2}},
      {"albumArtist=V&album=A&genre=G&year=1972&year=1999",
       {.albumArtist = "V", .album = "A", .genre = "G", .year = 1972}},
      {"year=&disc=x2", {}},
      {"year=%2B1972", {.year = 1972}},
  };
  for (const Case& c : cases) {
    ImportTags got = importTagsFromQuery(http::Query::Parse(c.query));
    EXPECT_EQ(Json(got), Json(c.want)) << c.query;
  }
}

TEST(ArrangePattern, DefaultAndRefusals) {
  for (const char* blank : {"", "  ", "\t"}) {
    auto p = arrangePattern(blank);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(fields(*p, true), (std::vector<std::string>{"albumartist", "artist", "album", "year",
                                                          "disc", "track", "title"}));
  }
  for (const char* skip : {"{skip}/{title}", "{artist}/[{ SKIP }]{title}", "{title} {Skip}"}) {
    auto p = arrangePattern(skip);
    ASSERT_FALSE(p) << skip;
    EXPECT_EQ(p.error().Message()->Code(), "pattern.skipReadOnly") << skip;
  }
  EXPECT_EQ(arrangePattern("{foo}").error().Message()->Code(), "pattern.unknownToken");
}

TEST(CompanionTarget, Folders) {
  auto def = arrangePattern("");
  ASSERT_TRUE(def);
  struct Case {
    ImportTags tags;
    const char* pattern;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{.artist = "Vento Sul", .album = "Mar Aberto", .year = 1972},
       "",
       "/m/Vento Sul/Mar Aberto (1972)"},
      {{.artist = "Vento Sul", .albumArtist = "Vários", .album = "Mar"}, "", "/m/Vários/Mar"},
      {{.artist = "Vento Sul"}, "", std::nullopt},
      {{.album = "Mar"}, "", std::nullopt},
      {{.artist = "..", .album = "Mar"}, "", std::nullopt},
      {{.artist = "Vento Sul", .album = "Mar"}, "{title}", "/m"},
      {{.genre = "Jazz"}, "{genre}/{artist}/{title}", std::nullopt},
      {{.genre = "Jazz"}, "{genre}/[{artist}/]{title}", "/m/Jazz"},
  };
  for (const Case& c : cases) {
    auto p = arrangePattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(companionTarget("/m", *p, c.tags), c.want) << Json(c.tags).dump() << c.pattern;
  }
}

class ArrangeTest : public testing::ScanFixture {
 protected:
  std::string Fixture(const std::string& name) {
    return testutil::FixtureDir("importfiles") + "/" + name;
  }
  testing::Answer Upload(int64_t lib, const std::string& fixture, const std::string& query) {
    return Call("PUT", "/api/v1/libraries/" + std::to_string(lib) + "/import?" + query,
                testutil::ReadText(Fixture(fixture)));
  }
  // A library of its own in a fresh folder.
  std::pair<int64_t, std::string> NewLibrary(const std::string& name) {
    std::string root = dir_ / name;
    fs::create_directories(root);
    auto lib = core_->libraries().AddLibrary(Ctx(), root, "");
    EXPECT_TRUE(lib) << lib.error().Text();
    return {lib ? lib->library.id : 0, root};
  }
  // Every file below a folder, relative to it.
  static std::set<std::string> Files(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.insert(e.path().string().substr(root.size() + 1));
    }
    return out;
  }
  // The tags of a FLAC file as metaflac reads them, one "NAME=value" a line.
  static std::string FlacTags(const std::string& path) {
    return testutil::RunCommand("metaflac --export-tags-to=- " + testutil::ShellQuote(path)).out;
  }
  Json Journal() { return Call("GET", "/api/v1/journal").json; }
};

const char* const kTags = "artist=Vento%20Sul&album=Mar%20Aberto&year=1972";

TEST_F(ArrangeTest, Uploads) {
  struct Case {
    const char* fixture;
    std::string query;
    const char* taken;  // a file already at this place, or ""
    std::string path;   // relative to the root
    bool arranged;
    bool indexed;
    std::vector<std::string> missing;
    const char* journal;  // the batch's title, "" for none
  };
  const std::string tags = kTags;
  const std::string album = "Vento Sul/Mar Aberto (1972)/";
  const Case cases[] = {
      {"cais.flac",
       "path=Mar%20Aberto/01%20Cais.flac&arrange=1&" + tags,
       "",
       "Vento Sul/Mar Aberto (1972)/01 - Cais.flac",
       true,
       true,
       {},
       "Envoi rangé : 01 Cais.flac"},
      {"cais.flac",
       "path=Mar%20Aberto/01%20Cais.flac",
       "",
       "Importés/Mar Aberto/01 Cais.flac",
       false,
       false,
       {},
       ""},
      // Tags alone arrange; "true" is not "1".
      {"cais.flac",
       "path=Mar%20Aberto%5C01%20Cais.flac&arrange=true&" + tags,
       "",
       "Vento Sul/Mar Aberto (1972)/01 - Cais.flac",
       true,
       true,
       {},
       "Envoi rangé : 01 Cais.flac"},
      {"cais.flac",
       "path=01%20Cais.flac&arrange=true",
       "",
       "Importés/01 Cais.flac",
       false,
       false,
       {},
       ""},
      {"untagged.flac",
       "path=Cais.flac&arrange=1",
       "",
       "Importés/Cais.flac",
       false,
       true,
       {"albumartist,artist", "album", "track"},
       ""},
      // Number and title from the name.
      {"untagged.flac",
       "path=x/02%20-%20Solto.flac&" + tags,
       "",
       album + "02 - Solto.flac",
       true,
       true,
       {},
       "Envoi rangé : 02 - Solto.flac"},
      {"untagged.flac",
       "path=1-03%20Mar.flac&" + tags,
       "",
       album + "1-03 - Mar.flac",
       true,
       true,
       {},
       "Envoi rangé : 1-03 Mar.flac"},
      {"cais.flac",
       "path=01%20Cais.flac&arrange=1&" + tags,
       "01 - Cais.flac",
       "Vento Sul/Mar Aberto (1972)/01 - Cais (2).flac",
       true,
       true,
       {},
       "Envoi rangé : 01 Cais.flac"},
      {"cais.flac",
       "path=01%20Cais.flac&arrange=1&pattern=%7Bgenre%7D/%7Btitle%7D&" + tags,
       "",
       "Importés/01 Cais.flac",
       false,
       true,
       {"genre"},
       "Envoi rangé : 01 Cais.flac"},
      {"clip.mkv",
       "path=Films/clip.mkv&arrange=1&" + tags,
       "",
       "Importés/Films/clip.mkv",
       false,
       true,
       {},
       ""},
      {"cover.jpg",
       "path=Mar%20Aberto/cover.jpg&arrange=1&" + tags,
       "cover.jpg",
       album + "cover (2).jpg",
       true,
       false,
       {},
       ""},
      {"cover.jpg",
       "path=Mar%20Aberto/cover.jpg&album=Mar%20Aberto",
       "",
       "Importés/Mar Aberto/cover.jpg",
       false,
       false,
       {},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto [lib, root] = NewLibrary("lib" + std::to_string(++n));
    if (*c.taken != 0) {
      fs::create_directories(root + "/" + album);
      testutil::WriteText(root + "/" + album + c.taken, "taken");
    }
    auto a = Upload(lib, c.fixture, c.query);
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.json["path"], root + "/" + c.path);
    EXPECT_EQ(a.json["arranged"], c.arranged);
    EXPECT_EQ(a.json.contains("trackId"), c.indexed);
    EXPECT_EQ(a.json.value("missing", std::vector<std::string>{}), c.missing);
    // Nothing written into it: the file as sent.
    if (*c.journal == 0) {
      EXPECT_EQ(testutil::ReadText(root + "/" + c.path), testutil::ReadText(Fixture(c.fixture)));
    }
    std::set<std::string> want = {c.path};
    if (*c.taken != 0) want.insert(album + c.taken);
    EXPECT_EQ(Files(root), want);
    if (c.indexed) {
      Track t = Row(root + "/" + c.path);
      EXPECT_EQ(t.id, a.json["trackId"]);
      EXPECT_EQ(t.libraryId, lib);
    }
    Json journal = Journal();
    if (*c.journal == 0) {
      EXPECT_EQ(journal, Json::array());
    } else {
      ASSERT_EQ(journal.size(), 1u) << journal.dump();
      EXPECT_EQ(journal[0]["title"], c.journal);
      EXPECT_EQ(journal[0]["source"], "import");
      EXPECT_EQ(journal[0]["titleMsg"]["code"], "journal.imported");
      ASSERT_TRUE(core_->Database().Exec("DELETE FROM journal_entries"));
      ASSERT_TRUE(core_->Database().Exec("DELETE FROM journal_batches"));
    }
  }
}

TEST_F(ArrangeTest, ArrangedUploadAndItsPicture) {
  const std::string root = Lib();
  auto a =
      Upload(lib_, "cais.flac", std::string("path=Mar%20Aberto/01%20Cais.flac&arrange=1&") + kTags);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string placed = root + "/Vento Sul/Mar Aberto (1972)/01 - Cais.flac";
  EXPECT_EQ(a.json["path"], placed);
  std::string tags = FlacTags(placed);
  for (const char* line : {"ARTIST=Vento Sul\n", "ALBUMARTIST=Vento Sul\n", "ALBUM=Mar Aberto\n",
                           "DATE=1972\n", "TITLE=Cais\n", "TRACKNUMBER=1\n"}) {
    EXPECT_NE(tags.find(line), std::string::npos) << line << tags;
  }
  Track t = Row(placed);
  EXPECT_EQ(t.id, a.json["trackId"]);
  EXPECT_EQ(t.artist, "Vento Sul");
  EXPECT_EQ(t.year, 1972);
  Json journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["title"], "Envoi rangé : 01 Cais.flac");
  EXPECT_EQ(journal[0]["counts"], Json::parse(R"({"move":1,"tags":1})"));

  auto cover = Upload(lib_, "cover.jpg", std::string("path=Mar%20Aberto/cover.jpg&") + kTags);
  ASSERT_EQ(cover.status, 201) << cover.body;
  EXPECT_EQ(cover.json["path"], root + "/Vento Sul/Mar Aberto (1972)/cover.jpg");
  EXPECT_EQ(cover.json["arranged"], true);
  EXPECT_FALSE(fs::exists(root + "/Importés"));
  // Not journaled.
  EXPECT_EQ(Journal().size(), 1u);

  // The upload's batch undone: the file back where it landed, its tags as
  // sent.
  auto undo = Call("POST", "/api/v1/journal/" + journal[0]["id"].dump() + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  const std::string landed = root + "/Importés/Mar Aberto/01 Cais.flac";
  EXPECT_TRUE(fs::exists(landed));
  EXPECT_EQ(FlacTags(landed).find("ARTIST"), std::string::npos) << FlacTags(landed);
}

TEST_F(ArrangeTest, ArrangeRoute) {
  fs::create_directories(Lib() + "/In");
  fs::copy_file(Fixture("cais.flac"), Lib() + "/In/01 Cais.flac");
  fs::copy_file(Fixture("untagged.flac"), Lib() + "/In/x.flac");
  fs::copy_file(Fixture("cover.jpg"), Lib() + "/In/cover.jpg");
  MustScan();
  const int64_t cais = Row(Lib() + "/In/01 Cais.flac").id;
  const int64_t untagged = Row(Lib() + "/In/x.flac").id;
  ASSERT_GT(cais, 0);
  ASSERT_GT(untagged, 0);

  struct Refusal {
    std::string body;
    int status;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"({"ids":[]})", 400, "aucun morceau désigné"},
      {R"({})", 400, "aucun morceau désigné"},
      {R"({"ids":[1],"pattern":"{skip}/{title}"})", 400, "{skip} ne sert qu'à lire un chemin"},
      {R"({"ids":[1],"pattern":"{foo}"})", 400, "jeton inconnu : {foo}"},
      {R"({"ids":"x"})", 400, "corps JSON invalide"},
  };
  for (const Refusal& r : refusals) {
    auto a = Call("POST", "/api/v1/import/arrange", r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.json.value("error", ""), r.error) << r.body;
  }
  EXPECT_EQ(Journal(), Json::array());

  Json body = {{"ids", {cais, 987654, untagged}},
               {"tags", {{"artist", "Vento Sul"}, {"album", "Mar Aberto"}, {"year", 1972}}}};
  auto a = Call("POST", "/api/v1/import/arrange", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& items = a.json["items"];
  ASSERT_EQ(items.size(), 3u) << a.body;
  EXPECT_EQ(items[0], Json({{"id", cais}, {"path", "Vento Sul/Mar Aberto (1972)/01 - Cais.flac"}}));
  EXPECT_EQ(items[1]["id"], 987654);
  EXPECT_EQ(items[1]["path"], "");
  EXPECT_EQ(items[1]["error"], "introuvable");
  EXPECT_EQ(items[1]["errorMsg"]["code"], "notFound");
  EXPECT_EQ(items[2]["path"], "In/x.flac");
  EXPECT_EQ(items[2]["missing"], Json::parse(R"(["track"])"));
  EXPECT_GT(a.json["batchId"].get<int64_t>(), 0);
  Json journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["id"], a.json["batchId"]);
  EXPECT_EQ(journal[0]["title"], "Fichiers rangés (3)");
  EXPECT_EQ(journal[0]["source"], "manual");
  // The picture stays with the track that did not move.
  EXPECT_TRUE(fs::exists(Lib() + "/In/cover.jpg"));

  // All tags equal and the track in place: nothing is written.
  body["ids"] = {cais};
  a = Call("POST", "/api/v1/import/arrange", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.json,
      Json({{"items", {{{"id", cais}, {"path", "Vento Sul/Mar Aberto (1972)/01 - Cais.flac"}}}},
            {"batchId", 0}}));
  EXPECT_EQ(Journal().size(), 1u);

  // A folder whose tracks all left: its picture follows.
  body["ids"] = {untagged};
  body["pattern"] = "{albumartist}/{album}/{title}";
  a = Call("POST", "/api/v1/import/arrange", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["items"][0]["path"], "Vento Sul/Mar Aberto/x.flac");
  EXPECT_TRUE(fs::exists(Lib() + "/Vento Sul/Mar Aberto/cover.jpg"));
  EXPECT_FALSE(fs::exists(Lib() + "/In"));
}

}  // namespace
}  // namespace sumbra
