#include "features/organize/pathtags.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "features/api_testutil.h"
#include "features/organize/pathpattern.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

pathRegexp Compile(const char* pattern) {
  auto p = parsePathPattern(pattern);
  EXPECT_TRUE(p) << pattern;
  auto re = regexp(*p);
  EXPECT_TRUE(re) << pattern;
  return *re;
}

TEST(ParsePath, Reads) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* pattern;
    const char* path;
    bool underscores;
    bool matched;
    Values values;
  };
  const Case cases[] = {
      {"{artist} - {title}",
       "D:\\Music\\Vento Sul - Cais.mp3",
       false,
       true,
       {{"artist", "Vento Sul"}, {"title", "Cais"}}},
      {"{artist} - {title}",
       "/m/Vento_Sul - Cais.mp3",
       true,
       true,
       {{"artist", "Vento Sul"}, {"title", "Cais"}}},
      {"{artist} - {title}",
       "/m/Vento_Sul - Cais.mp3",
       false,
       true,
       {{"artist", "Vento_Sul"}, {"title", "Cais"}}},
      // White-space runs, underscores included, become one space.
      {"{artist} - {title}",
       "/m/_Vento__ \tSul_ - Cais  x.flac",
       true,
       true,
       {{"artist", "Vento Sul"}, {"title", "Cais x"}}},
      // The extension is cut only after the last separator.
      {"{album}/{title}", "/m/Vol.2/Cais", false, true, {{"album", "Vol.2"}, {"title", "Cais"}}},
      {"{album}/{title}",
       "/m/Vol.2/Cais.ogg",
       false,
       true,
       {{"album", "Vol.2"}, {"title", "Cais"}}},
      {"{track} {title}", "/m/007 Cais.flac", false, true, {{"track", "007"}, {"title", "Cais"}}},
      {"{year} - {album}", "/m/72 - Mar.flac", false, false, {}},
      {"{artist}/{album}",
       "/m/Vantrels, The/Mar/Cais.mp3",
       false,
       true,
       {{"artist", "Mar"}, {"album", "Cais"}}},
      {"[{disc}-]{title}", "/m/Cais.mp3", false, true, {{"title", "Cais"}}},
      {"{title}", "/m/dir/", false, false, {}},
  };
  for (const Case& c : cases) {
    pathRegexp re = Compile(c.pattern);
    pathMatch m = parsePath(*re.re, c.path, c.underscores);
    EXPECT_EQ(m.matched, c.matched) << c.pattern << " on " << c.path;
    EXPECT_EQ(m.values, c.values) << c.pattern << " on " << c.path;
  }
}

TEST(PathChanges, Proposals) {
  Track t;
  t.title = "Velho";
  t.trackNumber = 7;
  struct Case {
    std::map<std::string, std::string> values;
    bool onlyEmpty;
    const char* want;  // the changes as JSON
  };
  const Case cases[] = {
      {{{"title", "Cais"}, {"album", "Mar"}}, false, R"({"title":"Cais","album":"Mar"})"},
      {{{"title", "Cais"}, {"album", "Mar"}}, true, R"({"album":"Mar"})"},
      {{{"title", "velho"}}, false, R"({"title":"velho"})"},
      {{{"title", "Velho"}}, false, "{}"},
      {{{"title", ""}}, false, "{}"},
      {{{"track", "007"}}, false, "{}"},
      {{{"track", "008"}, {"disc", "02"}, {"year", "1972"}},
       false,
       R"({"year":1972,"trackNumber":8,"discNumber":2})"},
      {{{"track", "008"}, {"disc", "2"}}, true, R"({"discNumber":2})"},
      {{{"track", "000"}, {"disc", "0"}}, false, "{}"},
      {{{"albumartist", "AA"}, {"genre", "G"}, {"composer", "C"}, {"comment", "X"}},
       false,
       R"({"albumArtist":"AA","genre":"G","composer":"C","comment":"X"})"},
      {{{"skip", "x"}, {"other", "y"}}, false, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(pathChanges(c.values, c.onlyEmpty, t)).dump(), c.want) << c.want;
  }
}

class TagsFromPathTest : public testing::LibraryFixture {
 protected:
  testing::Answer Post(const std::vector<int64_t>& ids, const std::string& pattern,
                       Json extra = Json::object()) {
    Json body = {{"ids", ids}, {"pattern", pattern}};
    body.update(extra);
    return Call("POST", "/api/v1/tracks/tags-from-path", body.dump());
  }
  std::string Music(const std::string& rel) { return dir_ / ("music/" + rel); }
};

TEST_F(TagsFromPathTest, Preview) {
  int64_t untagged = Insert({.path = Music("Vento_Sul - Cais.mp3"), .title = ""});
  auto a = Post({untagged}, "{artist} - {title}", {{"underscores", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["fields"], Json::parse(R"(["artist","title"])"));
  ASSERT_EQ(a.json["items"].size(), 1u);
  const Json& item = a.json["items"][0];
  EXPECT_EQ(item["id"], untagged);
  EXPECT_EQ(item["path"], Music("Vento_Sul - Cais.mp3"));
  EXPECT_EQ(item["matched"], true);
  EXPECT_EQ(item["values"], Json::parse(R"({"artist":"Vento Sul","title":"Cais"})"));
  EXPECT_EQ(item["changes"], Json::parse(R"({"title":"Cais","artist":"Vento Sul"})"));
  EXPECT_FALSE(a.json.contains("result"));

  int64_t the = Insert({.path = Music("Vantrels, The/Mar/Cais.mp3"), .title = "Cais"});
  a = Post({the}, "{artist|nothe}/{album}/{title}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["items"][0]["values"],
            Json::parse(R"({"album":"Mar","artist":"The Vantrels","title":"Cais"})"));
  EXPECT_EQ(a.json["items"][0]["changes"],
            Json::parse(R"({"artist":"The Vantrels","album":"Mar"})"));
  // Other filters are not undone: the value is read as written.
  a = Post({the}, "{artist|upper}/{album}/{title}");
  EXPECT_EQ(a.json["items"][0]["values"]["artist"], "Vantrels, The");

  a = Post({the}, "{albumartist,artist}/{album}/{track} - {title|upper}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["fields"], Json::parse(R"(["albumartist","album","track","title"])"));
  // Not matching: no values, no changes.
  EXPECT_EQ(a.json["items"][0]["matched"], false);
  EXPECT_EQ(a.json["items"][0]["values"], Json::object());
  EXPECT_EQ(a.json["items"][0]["changes"], Json::object());

  // Only empty fields: the title stays, the album is filled.
  int64_t velho = Insert({.path = Music("Mar/Novo.mp3"), .title = "Velho"});
  a = Post({velho}, "{album}/{title}", {{"onlyEmpty", true}});
  EXPECT_EQ(a.json["items"][0]["changes"], Json::parse(R"({"album":"Mar"})"));
}

TEST_F(TagsFromPathTest, PartsAndVideos) {
  int64_t part = Insert({.path = Music("Vento Sul - Mar.cue#2"),
                         .title = "x",
                         .file = Music("Vento Sul - Mar.flac"),
                         .cue = Music("Vento Sul - Mar.cue")});
  int64_t dvd = Insert({.path = Music("Vento Sul - Filme.iso#1"),
                        .title = "x",
                        .mediaType = "video",
                        .file = Music("Vento Sul - Filme.iso")});
  int64_t film = Insert({.path = Music("Vento Sul - Outro.mkv"), .mediaType = "video"});
  auto a = Post({part, dvd, film}, "{artist} - {title}");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& items = a.json["items"];
  EXPECT_EQ(items[0]["matched"], false);
  EXPECT_EQ(items[0]["values"], Json::object());
  EXPECT_EQ(items[1]["matched"], true);
  EXPECT_EQ(items[1]["values"]["artist"], "Vento Sul");
  EXPECT_EQ(items[1]["changes"], Json::object());
  EXPECT_EQ(items[2]["matched"], true);
  EXPECT_EQ(items[2]["values"], Json::parse(R"({"artist":"Vento Sul","title":"Outro"})"));
  EXPECT_EQ(items[2]["changes"], Json::object());
}

TEST_F(TagsFromPathTest, Refusals) {
  int64_t id = Insert({.path = Music("A - B.mp3")});
  struct Case {
    std::vector<int64_t> ids;
    const char* pattern;
    int status;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {{id},
       "{title|initial}",
       400,
       "pattern.noTag",
       "le modèle ne contient aucun tag, par exemple {title}"},
      {{id}, "{artist}/{artist}", 400, "pattern.duplicate", "jeton en double : {artist}"},
      {{id}, "{foo}", 400, "pattern.unknownToken", "jeton inconnu : {foo}"},
      {{id}, "", 400, "pattern.empty", "modèle vide"},
      {{id, 987654}, "{artist} - {title}", 404, "notFound", "introuvable"},
  };
  for (const Case& c : cases) {
    auto a = Post(c.ids, c.pattern, {{"apply", true}});
    EXPECT_EQ(a.status, c.status) << c.pattern;
    EXPECT_EQ(Code(a), c.code) << c.pattern;
    EXPECT_EQ(a.json["error"], c.text) << c.pattern;
  }
  EXPECT_EQ(Call("POST", "/api/v1/tracks/tags-from-path", "{").status, 400);
  // Nothing was written: no batch.
  EXPECT_EQ(Call("GET", "/api/v1/journal").json, Json::array());
}

TEST_F(TagsFromPathTest, ApplyWithoutChanges) {
  int64_t id = Insert({.path = Music("A - B.mp3"), .title = "B", .artist = "A"});
  auto a = Post({id}, "{artist} - {title}", {{"apply", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["result"], Json::parse(R"({"tracks":[],"errors":[]})"));
}

class TagsFromPathApplyTest : public testing::ScanFixture {};

// The value of one tag as an independent reader sees it.
std::string ProbeTag(const std::string& path, const std::string& tag) {
  auto r = testutil::RunCommand("ffprobe -v error -show_entries format_tags=" + tag +
                                " -of default=nw=1:nk=1 " + testutil::ShellQuote(path));
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(TagsFromPathApplyTest, WritesTheTagsUnderOneBatch) {
  std::string file = Lib() + "/Vento_Sul - Cais.mp3";
  std::filesystem::copy_file(testutil::FixtureDir("pathfromtags") + "/untagged.mp3", file);
  MustScan();
  int64_t id = Row(file).id;
  ASSERT_GT(id, 0);
  Json body = {
      {"ids", {id}}, {"pattern", "{artist} - {title}"}, {"underscores", true}, {"apply", true}};
  auto a = Call("POST", "/api/v1/tracks/tags-from-path", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["items"][0]["values"], Json::parse(R"({"artist":"Vento Sul","title":"Cais"})"));
  ASSERT_EQ(a.json["result"]["tracks"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["result"]["errors"], Json::array());
  EXPECT_EQ(a.json["result"]["tracks"][0]["artist"], "Vento Sul");
  EXPECT_EQ(ProbeTag(file, "artist"), "Vento Sul");
  EXPECT_EQ(ProbeTag(file, "title"), "Cais");

  auto journal = Call("GET", "/api/v1/journal");
  ASSERT_EQ(journal.json.size(), 1u) << journal.body;
  EXPECT_EQ(journal.json[0]["title"], "Tags d'après le chemin");
  EXPECT_EQ(journal.json[0]["counts"], Json::parse(R"({"tags":1})"));

  // Applied again, nothing differs: no change, no new batch.
  a = Call("POST", "/api/v1/tracks/tags-from-path", body.dump());
  EXPECT_EQ(a.json["result"], Json::parse(R"({"tracks":[],"errors":[]})"));
  EXPECT_EQ(Call("GET", "/api/v1/journal").json.size(), 1u);
}

}  // namespace
}  // namespace sumbra
