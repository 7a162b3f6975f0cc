#include "features/playback/subtitles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/encoding.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/library/metadata.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testutil::ReadText;

// Writes the file, making its folder first.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::WriteText(path, text);
}

bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

std::string Id(const std::string& name) { return "x" + shortHash(name); }

// UTF-8 text as UTF-16 little-endian with its mark (ASCII and Latin-1 only).
std::string UTF16LE(const std::string& latin1) {
  std::string out = "\xFF\xFE";
  for (char c : latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

constexpr const char* kSRT =
    "1\n00:00:01,000 --> 00:00:02,500\n<i>Bonjour</i>\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nSalut\n";

TEST(SubtitleNames, Helpers) {
  EXPECT_EQ(shortHash("abc"), "a9993e36");  // SHA-1 a9993e36 4706816a …
  EXPECT_EQ(shortHash(""), "da39a3ee");
  EXPECT_EQ(providerName("opensubtitles"), "OpenSubtitles");
  EXPECT_EQ(providerName("subdl"), "SubDL");
  EXPECT_EQ(providerName("subsource"), "SubSource");
  EXPECT_EQ(providerName("other"), "other");
  EXPECT_EQ(subtitleSuffix("fr", "x1a2b3c4d", ".srt"), "fr.x1a2b3c4d.srt");
  EXPECT_EQ(subtitleSuffix("", "x1a2b3c4d", ".vtt"), "x1a2b3c4d.vtt");
  for (const char* ext : {".srt", ".VTT", ".ass", ".Ssa"}) EXPECT_TRUE(isSubtitleExtension(ext));
  for (const char* ext : {".txt", "", ".sub", "srt"}) EXPECT_FALSE(isSubtitleExtension(ext));

  struct Kind {
    const char* kind;
    bool ok;
  };
  const std::vector<Kind> kinds = {
      {"fr.x0a1b2c3d.srt", true},        {"x0a1b2c3d.vtt", true},
      {"pt-BR.x0a1b2c3d.ass", true},     {"eng.x0a1b2c3d.ssa", true},
      {"x0A1B2C3D.srt", false},          {"x0a1b2c3.srt", false},
      {"x/../../../outside.srt", false}, {"fr.x0a1b2c3d.txt", false},
      {"../fr.x0a1b2c3d.srt", false},    {"fr.x0a1b2c3d.srt/", false},
      {"subtitles.json", false},         {"", false},
      {"french.x0a1b2c3d.srt", false},
  };
  for (const Kind& k : kinds) EXPECT_EQ(isSubtitleKind(k.kind), k.ok) << k.kind;
}

TEST(SubtitleIndex, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"invalid", "[{", 0},
      {"not an array", R"({"id":"x1"})", 0},
      {"elements that are no object", R"([1, "x", null, {"id":"x1"}])", 1},
      {"field of another type", R"([{"id":"x1","forced":"yes","file":3}])", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeSubtitleIndex(c.json).size(), c.entries) << c.name;
  }
  auto list = decodeSubtitleIndex(
      R"([{"id":"x1","file":3,"language":"fr","title":"T","forced":true,"provider":"subdl","more":1}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].File, "");
  EXPECT_TRUE(list[0].Forced);
  EXPECT_EQ(
      Json(list[0]).dump(),
      R"({"id":"x1","file":"","language":"fr","title":"T","forced":true,"provider":"subdl"})");
  list[0].Provider.clear();
  EXPECT_EQ(Json(list[0]).dump(),
            R"({"id":"x1","file":"","language":"fr","title":"T","forced":true})");
}

class SubtitlesTest : public testing::LibraryFixture {
 protected:
  std::string Dir() { return dir_ / "music"; }
  int64_t Film(const std::string& name) {
    std::string path = Dir() + "/" + name;
    WriteText(path, "not a real film");
    return Insert({.path = path, .mediaType = "video", .format = "mkv"});
  }
  std::string Route(int64_t id, const std::string& rest = "") {
    return "/api/v1/tracks/" + std::to_string(id) + "/subtitles" + rest;
  }
};

TEST_F(SubtitlesTest, SideFiles) {
  int64_t film = Film("Film.mkv");
  for (const char* name : {"film.ES.srt", "Film.eng.forced.ass", "Film.vtt", "Film.es.it.srt",
                           "Film.french.srt", "Film.pt-br.srt", "Film.fre.FORCÉ.ssa", "Film2.srt",
                           ".Film.srt", "Film.txt", "Film-fr.srt"}) {
    WriteText(Dir() + "/" + name, kSRT);
  }
  fs::create_directories(Dir() + "/Film.de.srt");  // a folder is no subtitle

  struct Row {
    const char* name;
    const char* language;
    bool forced;
    const char* codec;
  };
  // Byte order of the names: capitals first.
  const std::vector<Row> want = {
      {"Film.eng.forced.ass", "en", true, "ASS"}, {"Film.es.it.srt", "es", false, "SRT"},
      {"Film.fre.FORCÉ.ssa", "fr", true, "SSA"},  {"Film.french.srt", "", false, "SRT"},
      {"Film.pt-br.srt", "", false, "SRT"},       {"Film.vtt", "", false, "WebVTT"},
      {"film.ES.srt", "es", false, "SRT"},
  };
  auto t = core_->libraries().Track(Ctx(), film);
  ASSERT_TRUE(t);
  auto got = core_->subtitles().externalSubtitles(*t);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Title, want[i].name);
    EXPECT_EQ(got[i].ID, Id(want[i].name)) << want[i].name;
    EXPECT_EQ(got[i].File, Dir() + "/" + want[i].name);
    EXPECT_EQ(got[i].Language, want[i].language) << want[i].name;
    EXPECT_EQ(got[i].Forced, want[i].forced) << want[i].name;
    EXPECT_TRUE(got[i].Provider.empty());
  }
  auto rows = core_->subtitles().ExternalTracks(*t);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].codec, want[i].codec) << want[i].name;
    EXPECT_EQ(rows[i].kind, "subtitle");
    EXPECT_EQ(rows[i].delivery, "text");
  }
  EXPECT_EQ(rows[0].label, "Anglais");
  EXPECT_EQ(rows[5].label, "Inconnue");

  // A DVD title's path names the disc and the title: the files beside the
  // image belong to each of its titles.
  Track title = *t;
  title.path = Dir() + "/Film.iso#2";
  title.file = Dir() + "/Film.iso";
  EXPECT_EQ(core_->subtitles().externalSubtitles(title).size(), want.size());

  // An unreadable folder hides the side files only.
  Track lost = *t;
  lost.path = Dir() + "/gone/Film.mkv";
  EXPECT_TRUE(core_->subtitles().externalSubtitles(lost).empty());
}

// The film of the routes: side files in several encodings, downloaded
// subtitles in the store, one of them gone.
TEST_F(SubtitlesTest, Routes) {
  int64_t film = Film("Film.mkv");
  int64_t bare = Film("Bare.mkv");
  WriteText(Dir() + "/Film.srt", UTF16LE(kSRT));
  WriteText(Dir() + "/film.ES.srt", "1\n00:00:01,000 --> 00:00:02,000\nl\x92\xE9t\xE9 \x80\n");
  WriteText(Dir() + "/Film.eng.forced.ass",
            "[Events]\nDialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi, you\\Nthere\n");
  WriteText(Dir() + "/Film.vtt", "WEBVTT\n\nNOTE nothing timed\n");
  WriteText(Dir() + "/Film2.srt", kSRT);
  WriteText(Dir() + "/.Film.srt", kSRT);
  WriteText(Dir() + "/Film.utf8.srt", kSRT);
  WriteText(Dir() + "/.sumbra/Film.fr.x0a1b2c3d.srt", kSRT);
  WriteText(
      Dir() + "/.sumbra/Film.subtitles.json",
      R"([{"id":"x0a1b2c3d","file":"fr.x0a1b2c3d.srt","language":"fr","title":"Film.2020.FRENCH","forced":false,"provider":"opensubtitles"},
                {"id":"x11111111","file":"x11111111.srt","language":"","title":"gone","forced":false,"provider":"subdl"}])");

  Answer list = Call("GET", Route(film));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.json.is_array());
  std::vector<std::string> ids, labels, codecs;
  for (const Json& row : list.json) {
    ids.push_back(row["id"]);
    labels.push_back(row["label"]);
    codecs.push_back(row["codec"]);
  }
  EXPECT_EQ(
      ids, (std::vector<std::string>{Id("Film.eng.forced.ass"), Id("Film.srt"), Id("Film.utf8.srt"),
                                     Id("Film.vtt"), Id("film.ES.srt"), "x0a1b2c3d"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Anglais", "Inconnue", "Inconnue", "Inconnue",
                                              "Espagnol", "Français (OpenSubtitles)"}));
  EXPECT_EQ(codecs, (std::vector<std::string>{"ASS", "SRT", "SRT", "WebVTT", "SRT", "SRT"}));
  EXPECT_EQ(list.json[0]["forced"], true);
  EXPECT_EQ(list.json[0]["language"], "en");
  EXPECT_EQ(list.json[5]["title"], "Film.2020.FRENCH");
  EXPECT_EQ(list.json[5].dump(),
            R"j({"id":"x0a1b2c3d","kind":"subtitle","language":"fr","languageName":"Français",)j"
            R"j("title":"Film.2020.FRENCH","label":"Français (OpenSubtitles)","codec":"SRT",)j"
            R"j("default":false,"forced":false,"delivery":"text"})j");

  Answer empty = Call("GET", Route(bare));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // The same text gives the same cues whatever its encoding.
  Answer utf16 = Call("GET", Route(film, "/" + Id("Film.srt")));
  Answer utf8 = Call("GET", Route(film, "/" + Id("Film.utf8.srt")));
  ASSERT_EQ(utf16.status, 200) << utf16.body;
  EXPECT_EQ(utf16.body, utf8.body);
  EXPECT_EQ(utf16.json, Json::parse(R"({"cues":[{"start":1.0,"end":2.5,"text":"Bonjour"},)"
                                    R"({"start":3.0,"end":4.0,"text":"Salut"}]})"));
  Answer cp1252 = Call("GET", Route(film, "/" + Id("film.ES.srt")));
  EXPECT_EQ(cp1252.json["cues"][0]["text"], "l’été €");
  Answer ass = Call("GET", Route(film, "/" + Id("Film.eng.forced.ass")));
  EXPECT_EQ(ass.json["cues"][0]["text"], "Hi, you\nthere");
  Answer none = Call("GET", Route(film, "/" + Id("Film.vtt")));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"cues\":null}\n");
  Answer downloaded = Call("GET", Route(film, "/x0a1b2c3d"));
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.json["cues"].size(), 2u);

  struct Status {
    const char* name;
    std::string method, target;
    int status;
    const char* code;
  };
  const std::vector<Status> statuses = {
      {"unknown id", "GET", Route(film, "/xdeadbeef"), 404, "notFound"},
      {"entry whose file is gone", "GET", Route(film, "/x11111111"), 404, "notFound"},
      {"hidden file", "GET", Route(film, "/" + Id(".Film.srt")), 404, "notFound"},
      {"another film's file", "GET", Route(film, "/" + Id("Film2.srt")), 404, "notFound"},
      {"list of no track", "GET", Route(99999), 404, "notFound"},
      {"cues of no track", "GET", Route(99999, "/x0a1b2c3d"), 404, "notFound"},
      {"delete of no track", "DELETE", Route(99999, "/x0a1b2c3d"), 404, "notFound"},
      {"list, bad id", "GET", "/api/v1/tracks/abc/subtitles", 400, "api.badID"},
      {"cues, bad id", "GET", "/api/v1/tracks/1x/subtitles/x0a1b2c3d", 400, "api.badID"},
      {"delete, bad id", "DELETE", "/api/v1/tracks/%20/subtitles/x0a1b2c3d", 400, "api.badID"},
      {"search is not an id", "GET", Route(film, "/search"), 409, "subtitles.noService"},
      {"side file cannot be deleted", "DELETE", Route(film, "/" + Id("Film.srt")), 404, "notFound"},
  };
  for (const Status& s : statuses) {
    Answer a = Call(s.method, s.target);
    EXPECT_EQ(a.status, s.status) << s.name << ": " << a.body;
    EXPECT_EQ(Code(a), s.code) << s.name;
  }
  EXPECT_TRUE(Exists(Dir() + "/Film.srt"));

  // The downloaded subtitle goes with its entry; the entry whose file is
  // gone goes too; the last one takes the index with it.
  EXPECT_EQ(Call("DELETE", Route(film, "/x0a1b2c3d")).status, 204);
  EXPECT_FALSE(Exists(Dir() + "/.sumbra/Film.fr.x0a1b2c3d.srt"));
  EXPECT_EQ(Call("DELETE", Route(film, "/x0a1b2c3d")).status, 404);
  auto index = ParseJSON(ReadText(Dir() + "/.sumbra/Film.subtitles.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(ReadText(Dir() + "/.sumbra/Film.subtitles.json"),
            "[\n  {\n    \"id\": \"x11111111\",\n    \"file\": \"x11111111.srt\",\n"
            "    \"language\": \"\",\n    \"title\": \"gone\",\n    \"forced\": false,\n"
            "    \"provider\": \"subdl\"\n  }\n]");
  EXPECT_EQ(Call("DELETE", Route(film, "/x11111111")).status, 204);
  EXPECT_FALSE(Exists(Dir() + "/.sumbra/Film.subtitles.json"));
  EXPECT_EQ(Call("DELETE", Route(film, "/x11111111")).status, 404);
}

// A side file past the bound of an archive's entry is refused unread.
TEST_F(SubtitlesTest, SideFileTooLarge) {
  int64_t film = Film("Big.mkv");
  WriteText(Dir() + "/Big.srt", kSRT);
  fs::resize_file(Dir() + "/Big.srt", (10 << 20) + 1);  // sparse
  Answer a = Call("GET", Route(film, "/" + Id("Big.srt")));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(Code(a), "subtitles.fileTooLarge");
  EXPECT_EQ(a.json["error"], "le fichier de sous-titres dépasse 10 Mio");
}

// The index travels with the media, so what it names is checked: an entry
// that climbs out of the store is never listed, read or removed.
TEST_F(SubtitlesTest, IndexEntriesOutsideTheStore) {
  int64_t film = Film("Film3.mkv");
  WriteText(dir_ / "outside.srt", kSRT);
  WriteText(Dir() + "/.sumbra/Film3.fr.x0a1b2c3d.srt", kSRT);
  fs::create_directories(Dir() + "/.sumbra/Film3.x");
  WriteText(
      Dir() + "/.sumbra/Film3.subtitles.json",
      R"([{"id":"x22222222","file":"x/../../../outside.srt","language":"","title":"t","forced":false,"provider":"subdl"},
                {"id":"x0a1b2c3d","file":"fr.x0a1b2c3d.srt","language":"fr","title":"t","forced":false}])");
  ASSERT_EQ(ReadText(Dir() + "/.sumbra/Film3.x/../../../outside.srt"), kSRT);

  Answer list = Call("GET", Route(film));
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0]["id"], "x0a1b2c3d");
  EXPECT_EQ(list.json[0]["label"], "Français");  // no service named
  EXPECT_EQ(Call("GET", Route(film, "/x22222222")).status, 404);
  EXPECT_EQ(Call("DELETE", Route(film, "/x22222222")).status, 204);
  EXPECT_EQ(ReadText(dir_ / "outside.srt"), kSRT);
  EXPECT_EQ(downloadedSubtitles(core_->metadata(), Dir() + "/Film3.mkv").size(), 1u);

  // An index that is not JSON hides the downloads and is no error.
  WriteText(Dir() + "/.sumbra/Film3.subtitles.json", "[{\"id\":");
  list = Call("GET", Route(film));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(Call("DELETE", Route(film, "/x0a1b2c3d")).status, 404);
}

// Each deletion rewrites the whole index: deletions at once must not bring
// back each other's entries.
TEST_F(SubtitlesTest, ConcurrentDeletionsKeepTheIndex) {
  int64_t film = Film("Film.mkv");
  std::string media = Dir() + "/Film.mkv";
  std::vector<externalSubtitle> list;
  for (int i = 0; i < 16; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "x%08x", i);
    externalSubtitle s{.ID = id, .File = subtitleSuffix("fr", id, ".srt"), .Language = "fr"};
    ASSERT_TRUE(core_->metadata().writeMeta(media, s.File, AsBytes(kSRT)));
    list.push_back(s);
  }
  ASSERT_TRUE(saveSubtitleIndex(core_->metadata(), list, media));
  std::vector<std::thread> threads;
  for (const externalSubtitle& s : list) {
    threads.emplace_back(
        [&, id = s.ID] { EXPECT_TRUE(core_->subtitles().DeleteSubtitle(Ctx(), film, id)); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(core_->metadata().metaSuffixes(media).empty());
}

std::vector<uint8_t> V(std::string_view s) { return {s.begin(), s.end()}; }

// A downloaded file is stored in UTF-8 beside the film with its index entry;
// the same result again replaces its entry (and its file when the extension
// changed); a file without cues is not stored.
TEST_F(SubtitlesTest, StoringADownload) {
  int64_t film = Film("Film.mkv");
  auto t = core_->libraries().Track(Ctx(), film);
  ASSERT_TRUE(t);
  Subtitles& subs = core_->subtitles();
  const std::string id = "x" + shortHash("opensubtitles/123");
  const std::string meta = Dir() + "/.sumbra/Film.";

  auto row = subs.storeDownload(*t, "opensubtitles", "123", "fra", "Film.2010.FRENCH", false,
                                V("1\n00:00:01,000 --> 00:00:02,000\nl\x92\xE9t\xE9\n"));
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->id, id);
  EXPECT_EQ(row->label, "Français (OpenSubtitles)");
  EXPECT_EQ(row->title, "Film.2010.FRENCH");
  EXPECT_EQ(ReadText(meta + "fr." + id + ".srt"), "1\n00:00:01,000 --> 00:00:02,000\nl’été\n");

  row = subs.storeDownload(*t, "opensubtitles", "123", "fr", "again", true,
                           V("WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n"));
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->codec, "WebVTT");
  EXPECT_TRUE(row->forced);
  EXPECT_FALSE(Exists(meta + "fr." + id + ".srt"));
  auto list = downloadedSubtitles(core_->metadata(), Dir() + "/Film.mkv");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].File, "fr." + id + ".vtt");
  EXPECT_EQ(list[0].Title, "again");

  // A language outside the table: no language part, label "Inconnue".
  row = subs.storeDownload(*t, "subdl", "/subtitle/1.zip", "klingon", "k", false,
                           V("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,Hi\n"));
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->label, "Inconnue (SubDL)");
  EXPECT_EQ(row->codec, "ASS");
  EXPECT_TRUE(Exists(meta + "x" + shortHash("subdl//subtitle/1.zip") + ".ass"));

  struct Refused {
    const char* name;
    std::string bytes;
    const char* code;
  };
  const std::vector<Refused> refused = {
      {"no cue", "1\n00:00:02,000 --> 00:00:01,000\nbackwards\n", "subtitles.noCues"},
      {"html", "<html><body>quota</body></html>", "subtitles.unknownFormat"},
  };
  for (const Refused& r : refused) {
    auto got = subs.storeDownload(*t, "subsource", "9", "en", "r", false, V(r.bytes));
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(msg::Is(got.error(), r.code)) << r.name << ": " << got.error().Text();
  }
  EXPECT_EQ(downloadedSubtitles(core_->metadata(), Dir() + "/Film.mkv").size(), 2u);
  EXPECT_FALSE(Exists(meta + "en.x" + shortHash("subsource/9") + ".srt"));
}

TEST_F(SubtitlesTest, MembersMayOnlyRead) {
  int64_t film = Film("Film.mkv");
  WriteText(Dir() + "/.sumbra/Film.x0a1b2c3d.srt", kSRT);
  WriteText(
      Dir() + "/.sumbra/Film.subtitles.json",
      R"([{"id":"x0a1b2c3d","file":"x0a1b2c3d.srt","language":"","title":"t","forced":false}])");
  OpenCore(kModeServer);
  auto [admin, member] = AdminAndMember();
  ASSERT_FALSE(member.empty());

  EXPECT_EQ(Call("GET", Route(film), "", member).status, 200);
  EXPECT_EQ(Call("GET", Route(film, "/x0a1b2c3d"), "", member).status, 200);
  EXPECT_EQ(Call("DELETE", Route(film, "/x0a1b2c3d"), "", member).status, 403);
  EXPECT_TRUE(Exists(Dir() + "/.sumbra/Film.x0a1b2c3d.srt"));
  EXPECT_EQ(Call("DELETE", Route(film, "/x0a1b2c3d"), "", admin).status, 204);
}

}  // namespace
}  // namespace sumbra
