#include "features/organize/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/base/json.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/library/library.h"
#include "features/library/playlists.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testutil::RunCommand;
using testutil::ShellQuote;

// A regular audio track, the fields the export reads.
Track Song(std::string title, std::string artist = "A", std::string album = "B",
           std::string format = "mp3") {
  Track t;
  t.path = "/m/" + title + "." + format;
  t.mediaType = "audio";
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.format = std::move(format);
  t.durationMs = 1000;
  t.size = 5000;
  return t;
}

// A part of a CUE image.
Track Part(int64_t duration_ms, int sample_rate) {
  Track t = Song("Part", "A", "B", "flac");
  t.path = "/m/image.flac#1";
  t.file = "/m/image.flac";
  t.cue = "/m/image.cue";
  t.durationMs = duration_ms;
  t.sampleRate = sample_rate;
  t.size = 99;
  return t;
}

std::string ExportCode(const Error& err) { return err.Message() ? err.Message()->Code() : "?"; }

TEST(ExportComponent, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Song", "Song"},
      {"  AC/DC: Live  ", "AC-DC - Live"},
      {"a?b*<c>|d", "abc-d"},
      {"Quem \"és\"", "Quem 'és'"},
      {"...", ""},
      {"", ""},
      {" - Song - ", "Song"},
      {std::string(130, 'x'), std::string(120, 'x')},
      // Cut at 120, then a trailing space, dot and dash go.
      {std::string(117, 'x') + " .-tail", std::string(117, 'x')},
      {std::string(118, 'x') + "-.-tail", std::string(118, 'x')},
      {std::string(120, 'x') + " tail", std::string(120, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(exportComponent(c.in), c.want) << c.in;

  // Characters, not bytes: 100 letters and 30 two-byte ones are cut to 100
  // and 20.
  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  EXPECT_EQ(exportComponent(std::string(100, 'x') + accents(30)),
            std::string(100, 'x') + accents(20));
  // The file name limit of 180 bytes comes first.
  EXPECT_EQ(exportComponent(accents(130)), accents(90));
  EXPECT_EQ(exportComponent("a" + accents(119) + "b"), "a" + accents(89));
}

TEST(ExportValues, Fields) {
  Track full = Song("Mar", "Vento Sul", "Cais", "flac");
  full.albumArtist = "Vários";
  full.year = 1972;
  full.trackNumber = 3;
  full.discNumber = 12;
  full.genre = "MPB";
  EXPECT_EQ(exportValues("Voiture", 7, 3, full),
            (std::map<std::string, std::string>{{"playlist", "Voiture"},
                                                {"position", "007"},
                                                {"artist", "Vento Sul"},
                                                {"albumartist", "Vários"},
                                                {"album", "Cais"},
                                                {"year", "1972"},
                                                {"track", "03"},
                                                {"disc", "12"},
                                                {"title", "Mar"},
                                                {"genre", "MPB"}}));

  Track bare;
  bare.path = "/m/Sub/Faixa 7.v2.mp3";
  EXPECT_EQ(exportValues("p", 12, 2, bare),
            (std::map<std::string, std::string>{{"playlist", "p"},
                                                {"position", "12"},
                                                {"artist", "Artiste inconnu"},
                                                {"albumartist", "Artiste inconnu"},
                                                {"album", "Album inconnu"},
                                                {"year", ""},
                                                {"track", ""},
                                                {"disc", ""},
                                                {"title", "Faixa 7.v2"},
                                                {"genre", ""}}));

  // Each artist stands in for the other; small numbers are padded.
  Track one;
  one.albumArtist = "Orquestra";
  one.year = 987;
  one.trackNumber = 123;
  auto v = exportValues("p", 1, 2, one);
  EXPECT_EQ(v["artist"], "Orquestra");
  EXPECT_EQ(v["albumartist"], "Orquestra");
  EXPECT_EQ(v["year"], "0987");
  EXPECT_EQ(v["track"], "123");
  one.albumArtist.clear();
  one.artist = "Solo";
  EXPECT_EQ(exportValues("p", 1, 2, one)["albumartist"], "Solo");
}

TEST(TrackTags, OnlyWhatTheTrackHas) {
  Track full = Song("Mar", "Vento Sul", "Cais");
  full.albumArtist = "Vários";
  full.genre = "MPB";
  full.composer = "Zé";
  full.comment = "nota";
  full.year = 1972;
  full.trackNumber = 4;
  full.discNumber = 2;
  EXPECT_EQ(trackTags(full), (tags::TagMap{{"TITLE", {"Mar"}},
                                           {"ARTIST", {"Vento Sul"}},
                                           {"ALBUMARTIST", {"Vários"}},
                                           {"ALBUM", {"Cais"}},
                                           {"GENRE", {"MPB"}},
                                           {"COMPOSER", {"Zé"}},
                                           {"COMMENT", {"nota"}},
                                           {"DATE", {"1972"}},
                                           {"TRACKNUMBER", {"4"}},
                                           {"DISCNUMBER", {"2"}}}));
  Track bare;
  bare.title = "Só";
  bare.year = -3;
  EXPECT_EQ(trackTags(bare), (tags::TagMap{{"TITLE", {"Só"}}}));
}

// What one exported track should become.
struct Want {
  std::string path;
  std::string action = "copy";
  int64_t size = 5000;
  bool streamed = false;
};

TEST(PlanExport, EdgeCases) {
  Track noTags = Song("X", "", "");
  Track noTitle = Song("");
  noTitle.path = "/m/Faixa 7.mp3";
  Track flac60 = Song("Song", "A", "B", "flac");
  flac60.durationMs = 60000;
  Track jazz = Song("Song");
  jazz.genre = "Jazz";
  Track m4b = Song("Livro", "A", "B", "m4b");
  Track upperMp3 = Song("Up", "A", "B", "MP3");
  Track long130 = Song(std::string(125, 'x') + " yyyy");
  Track slash = Song("Back", "AC/DC");
  Track dvd = Song("Film", "A", "B", "iso");
  dvd.mediaType = "video";
  dvd.file = "/m/film.iso";
  dvd.path = "/m/film.iso#1";

  struct Case {
    const char* name;
    std::string pattern;
    bool convert;
    std::vector<Track> tracks;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"folders from tags",
       "{artist}/{album}/{track} - {title}",
       false,
       {[] {
         Track t = Song("Song");
         t.trackNumber = 3;
         return t;
       }()},
       {{"A/B/03 - Song.mp3"}}},
      {"unknown artist and album",
       "{artist}/{album}/{track} - {title}",
       false,
       {noTags},
       {{"Artiste inconnu/Album inconnu/X.mp3"}}},
      {"spaces and slashes around", " /{title}/ ", false, {Song("Song")}, {{"Song.mp3"}}},
      {"no title: the file name", "{title}", false, {noTitle}, {{"Faixa 7.mp3"}}},
      {"capitals are text", "{Title} {title}", false, {Song("Song")}, {{"{Title} Song.mp3"}}},
      {"unclosed brace is text", "{artist - {title}", false, {Song("S")}, {{"{artist - S.mp3"}}},
      {"no genre: top of the folder",
       "{genre}/{title}",
       false,
       {Song("Song"), jazz},
       {{"Song.mp3"}, {"Jazz/Song.mp3"}}},
      {"nothing left: the title", "{genre}", false, {Song("Song")}, {{"Song.mp3"}}},
      {"literal folders", "Carro//{title}", false, {Song("Song")}, {{"Carro/Song.mp3"}}},
      {"same name twice",
       "{artist}/{title}",
       false,
       {Song("Song"), Song("Song"), Song("Song")},
       {{"A/Song.mp3"}, {"A/Song (2).mp3"}, {"A/Song (3).mp3"}}},
      {"the extension is left out",
       "{artist}/{title}",
       true,
       {Song("Song"), Song("Song", "A", "B", "flac")},
       {{"A/Song.mp3"}, {"A/Song (2).m4a", "convert", 32000}}},
      {"names differing by case collide",
       "{artist}/{title}",
       false,
       {Song("song"), Song("SONG"), Song("Song (2)")},
       {{"A/song.mp3"}, {"A/SONG (2).mp3"}, {"A/Song (2) (2).mp3"}}},
      {"folders as first met",
       "{artist}/{album}/{title}",
       false,
       {Song("Un", "Les Ondes", "Mar"), Song("Deux", "LES ONDES", "MAR"),
        Song("Três", "les ondes", "Outro"), Song("Quatro", "ÉTÉ"), Song("Cinco", "été")},
       {{"Les Ondes/Mar/Un.mp3"},
        {"Les Ondes/Mar/Deux.mp3"},
        {"Les Ondes/Outro/Três.mp3"},
        {"ÉTÉ/B/Quatro.mp3"},
        {"ÉTÉ/B/Cinco.mp3"}}},
      {"long title", "{title}", false, {long130}, {{std::string(120, 'x') + ".mp3"}}},
      {"a slash in a value", "{artist}/{title}", false, {slash}, {{"AC-DC/Back.mp3"}}},
      {"no way out of the folder",
       "{artist}/../{album}/{title}",
       false,
       {Song("../x", "..", "/")},
       {{"-/-x.mp3"}}},
      {"positions",
       "{playlist}/{position} {title}",
       false,
       std::vector<Track>(3, Song("S")),
       {{"Export/01 S.mp3"}, {"Export/02 S.mp3"}, {"Export/03 S.mp3"}}},
      {"numbers",
       "{year}/{disc}-{track} {albumartist}",
       false,
       {[] {
         Track t = Song("S");
         t.year = 1972;
         t.discNumber = 2;
         t.trackNumber = 5;
         return t;
       }()},
       {{"1972/2-05 A.mp3"}}},
      {"FLAC converted", "{title}", true, {flac60}, {{"Song.m4a", "convert", 1920000}}},
      {"FLAC copied", "{title}", false, {flac60}, {{"Song.flac"}}},
      {"MP3 never converted", "{title}", true, {upperMp3}, {{"Up.mp3"}}},
      {"M4B copied as M4A", "{title}", false, {m4b}, {{"Livro.m4a"}}},
      // Its file cannot be probed: nothing says the car reads it.
      {"M4B unknown to the probe", "{title}", true, {m4b}, {{"Livro.m4a", "convert", 32000}}},
      {"CUE part at 44.1 kHz",
       "{title}",
       false,
       {Part(60000, 44100)},
       {{"Part.wav", "extract", 10584000, true}}},
      {"CUE part at 48 kHz",
       "{title}",
       false,
       {Part(60000, 48000)},
       {{"Part.wav", "extract", 11520000, true}}},
      {"CUE part below 44.1 kHz",
       "{title}",
       false,
       {Part(60000, 22050)},
       {{"Part.wav", "extract", 10584000, true}}},
      {"CUE part converted",
       "{title}",
       true,
       {Part(60000, 48000)},
       {{"Part.m4a", "convert", 1920000, true}}},
      {"DVD title", "{title}", false, {dvd}, {{"Film.iso"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = planExport("Export", c.tracks, c.pattern, c.convert);
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->items.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ExportItem& got = plan->items[i];
      EXPECT_EQ(got.path, c.want[i].path);
      EXPECT_EQ(got.action, c.want[i].action) << got.path;
      EXPECT_EQ(got.size, c.want[i].size) << got.path;
      EXPECT_EQ(got.streamed, c.want[i].streamed) << got.path;
      EXPECT_EQ(got.source, c.tracks[i].path);
      EXPECT_EQ(got.durationMs, c.tracks[i].durationMs);
    }
  }
}

TEST(PlanExport, SizesByFormula) {
  for (int64_t ms : {0, 1, 999, 60000, 3'600'000, 74 * 60'000 + 13}) {
    for (int rate : {0, 8000, 44100, 48000, 96000, 192000}) {
      SCOPED_TRACE(std::to_string(ms) + " ms at " + std::to_string(rate));
      Track flac = Song("S", "A", "B", "flac");
      flac.durationMs = ms;
      auto plan = planExport("p", {Part(ms, rate), flac}, "{title}", false);
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->items[0].size, ms * std::max(rate, 44100) * 2 * 2 / 1000);
      EXPECT_EQ(plan->items[1].size, 5000);
      plan = planExport("p", {Part(ms, rate), flac}, "{title}", true);
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->items[0].size, ms * 256 / 8);
      EXPECT_EQ(plan->items[1].size, ms * 256 / 8);
    }
  }
}

TEST(PlanExport, PositionsPaddedToTheCount) {
  struct Case {
    size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {{1, "01", "01"},       {9, "01", "09"},     {12, "01", "12"},
                        {99, "01", "99"},      {100, "001", "100"}, {120, "001", "120"},
                        {1000, "0001", "1000"}};
  for (const Case& c : cases) {
    auto plan = planExport("p", std::vector<Track>(c.count, Song("S")), "{position}", false);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->items.size(), c.count);
    EXPECT_EQ(plan->items.front().path, std::string(c.first) + ".mp3") << c.count;
    EXPECT_EQ(plan->items.back().path, std::string(c.last) + ".mp3") << c.count;
  }
}

TEST(PlanExport, TheM3UText) {
  Track a = Song("Song");
  a.durationMs = 61999;
  Track b = Song("", "", "");
  b.path = "/m/Faixa.flac";
  b.format = "flac";
  b.durationMs = 999;
  b.albumArtist = "Vários";
  auto plan = planExport("  Carro: A/B  ", {a, b}, "{artist}/{title}", false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->playlist, "  Carro: A/B  ");
  EXPECT_EQ(plan->m3uPath, "Carro - A-B.m3u");
  EXPECT_EQ(plan->m3u,
            "#EXTM3U\n"
            "#EXTINF:61,A - Song\nA/Song.mp3\n"
            "#EXTINF:0,Vários - Faixa\nVários/Faixa.flac\n");

  // Line breaks in tags never add a line: one entry and one path per track.
  Track c = Song("Evil\r\nhttp://203.0.113.9/x.mp3\n#EXTINF:1,x", "Art\rist");
  c.durationMs = 1000;
  auto broken = planExport("Lignes", {c}, "{title}", false);
  ASSERT_TRUE(broken);
  EXPECT_EQ(std::count(broken->m3u.begin(), broken->m3u.end(), '\n'), 3) << broken->m3u;
  EXPECT_EQ(broken->m3u.find('\r'), std::string::npos) << broken->m3u;
  EXPECT_TRUE(broken->m3u.starts_with(
      "#EXTM3U\n#EXTINF:1,Art ist - Evil  http://203.0.113.9/x.mp3 #EXTINF:1,x\n"))
      << broken->m3u;

  auto empty = planExport("Vazia", {}, "{title}", true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->m3u, "#EXTM3U\n");
  Json j = *empty;
  EXPECT_EQ(j, Json::parse(R"({"playlist":"Vazia","items":[],"m3uPath":"Vazia.m3u",
                               "m3u":"#EXTM3U\n"})"));
}

TEST(PlanExport, Refusals) {
  struct Case {
    std::string pattern;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"", "export.emptyPattern", "modèle de rangement vide"},
      {"   ", "export.emptyPattern", "modèle de rangement vide"},
      {"/", "export.emptyPattern", "modèle de rangement vide"},
      {" // ", "export.emptyPattern", "modèle de rangement vide"},
      {"{titre}", "export.unknownField", "champ inconnu dans le modèle : {titre}"},
      {"{artist}/{foo}/{bar}", "export.unknownField", "champ inconnu dans le modèle : {foo}"},
      {"{Title}/{x}", "export.unknownField", "champ inconnu dans le modèle : {x}"},
  };
  for (const Case& c : cases) {
    // Refused even when there is nothing to export.
    for (size_t n : {0, 2}) {
      auto plan = planExport("p", std::vector<Track>(n, Song("S")), c.pattern, false);
      ASSERT_FALSE(plan) << c.pattern;
      EXPECT_EQ(ExportCode(plan.error()), c.code) << c.pattern;
      EXPECT_EQ(plan.error().Text(), c.text) << c.pattern;
    }
  }
}

// ---- With the library and real media -----------------------------------------

class ExportTest : public testing::ScanFixture {
 protected:
  static std::string Fixture(const std::string& name) {
    return testutil::FixtureDir("export") + "/" + name;
  }
  void Put(const std::string& fixture, const std::string& rel) {
    fs::path to = Lib() + "/" + rel;
    fs::create_directories(to.parent_path());
    fs::copy(Fixture(fixture), to, fs::copy_options::recursive);
  }
  int64_t Playlist(const std::string& name, const std::vector<int64_t>& ids) {
    auto p = core_->playlists().CreatePlaylist(Ctx(), name, ids);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->playlist.id : 0;
  }
  testing::Answer Export(int64_t id, const std::string& pattern, bool convert) {
    Json body = {{"pattern", pattern}, {"convert", convert}};
    return Call("POST", "/api/v1/playlists/" + std::to_string(id) + "/export", body.dump());
  }
  int64_t FileSize(const std::string& rel) {
    return static_cast<int64_t>(fs::file_size(Lib() + "/" + rel));
  }
};

TEST_F(ExportTest, PlaylistForTheCar) {
  Put("song60.flac", "Album/song.flac");
  MustScan();
  Track t = Row(Lib() + "/Album/song.flac");
  ASSERT_GT(t.id, 0);
  ASSERT_EQ(t.durationMs, 60000);
  int64_t id = Playlist("Voiture", {t.id});

  auto a = Export(id, "{artist}/{album}/{track} - {title}", true);
  ASSERT_EQ(a.status, 200) << a.body;
  Json want = {{"playlist", "Voiture"},
               {"items", Json::array({{{"trackId", t.id},
                                       {"source", t.path},
                                       {"path", "A/B/03 - Song.m4a"},
                                       {"action", "convert"},
                                       {"size", 1920000},
                                       {"durationMs", 60000}}})},
               {"m3uPath", "Voiture.m3u"},
               {"m3u", "#EXTM3U\n#EXTINF:60,A - Song\nA/B/03 - Song.m4a\n"}};
  EXPECT_EQ(a.json, want);
  EXPECT_EQ(a.body, want.dump() + "\n");  // keys in this order

  auto bad = Export(id, "{titre}", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "champ inconnu dans le modèle : {titre}");
  EXPECT_EQ(Code(bad), "export.unknownField");
  auto empty = Export(id, " / ", false);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Code(empty), "export.emptyPattern");

  // The playlist is looked up before the pattern is read.
  EXPECT_EQ(Export(id + 100, "{titre}", true).status, 404);
  auto badID = Call("POST", "/api/v1/playlists/abc/export", R"({"pattern":"{title}"})");
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(Code(badID), "api.badID");
  auto badJSON =
      Call("POST", "/api/v1/playlists/" + std::to_string(id) + "/export", R"({"convert":"yes"})");
  EXPECT_EQ(badJSON.status, 400);
  EXPECT_EQ(Code(badJSON), "api.badJSON");
}

TEST_F(ExportTest, WhatACarPlays) {
  struct Case {
    const char* fixture;
    const char* rel;
    bool playable;
    const char* copied;     // the path without convert
    const char* converted;  // the path with convert
  };
  const Case cases[] = {
      {"song.mp3", "song.mp3", true, "Mp3.mp3", "Mp3.mp3"},
      {"aac.m4a", "aac.m4a", true, "Aac.m4a", "Aac.m4a"},
      {"aac.m4a", "upper.M4A", true, "Aac (2).m4a", "Aac (2).m4a"},
      {"alac.m4a", "alac.m4a", false, "Alac.m4a", "Alac.m4a"},
      {"book.m4b", "book.m4b", true, "Livro.m4a", "Livro.m4a"},
      {"song60.flac", "song.flac", false, "Song.flac", "Song.m4a"},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) Put(c.fixture, c.rel);
  MustScan();
  for (const Case& c : cases) {
    Track t = Row(Lib() + "/" + c.rel);
    ASSERT_GT(t.id, 0) << c.rel;
    EXPECT_EQ(playableInCar(t), c.playable) << c.rel;
    ids.push_back(t.id);
  }
  int64_t id = Playlist("Carro", ids);
  for (bool convert : {false, true}) {
    auto a = Export(id, "{title}", convert);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.json["items"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const Json& item = a.json["items"][i];
      SCOPED_TRACE(std::string(c.rel) + (convert ? " converted" : ""));
      bool converts = convert && !c.playable;
      EXPECT_EQ(item["path"], convert ? c.converted : c.copied);
      EXPECT_EQ(item["action"], converts ? "convert" : "copy");
      int64_t duration = item["durationMs"];
      EXPECT_EQ(item["size"], converts ? duration * 256000 / 8000 : FileSize(c.rel));
      EXPECT_FALSE(item.contains("streamed"));
    }
  }
}

TEST_F(ExportTest, PartsOfCueImages) {
  Put("cue44", "cue44");
  Put("cue48", "cue48");
  MustScan();
  struct Case {
    const char* path;
    int rate;
  };
  const Case cases[] = {
      {"cue44/image.flac#1", 44100},
      {"cue44/image.flac#2", 44100},
      {"cue48/image.flac#1", 48000},
      {"cue48/image.flac#2", 48000},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    Track t = Row(Lib() + "/" + c.path);
    ASSERT_GT(t.id, 0) << c.path;
    ASSERT_TRUE(t.IsCuePart()) << c.path;
    EXPECT_EQ(t.sampleRate, c.rate) << c.path;
    ids.push_back(t.id);
  }
  int64_t id = Playlist("Partes", ids);
  auto a = Export(id, "{albumartist}/{track} {title}", false);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& items = a.json["items"];
  ASSERT_EQ(items.size(), 4u);
  // The first track of each image lasts 75 CD frames.
  EXPECT_EQ(items[0]["durationMs"], 1000);
  EXPECT_EQ(items[0]["size"], 176400);
  EXPECT_EQ(items[2]["durationMs"], 1000);
  EXPECT_EQ(items[2]["size"], 192000);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    int64_t duration = items[i]["durationMs"];
    EXPECT_EQ(items[i]["source"], Lib() + "/" + cases[i].path);
    EXPECT_EQ(items[i]["action"], "extract");
    EXPECT_EQ(items[i]["size"], duration * cases[i].rate * 4 / 1000);
    EXPECT_EQ(items[i]["streamed"], true);
  }
  EXPECT_EQ(items[0]["path"], "Zoé/01 Un.wav");
  EXPECT_EQ(items[1]["path"], "Zoé/02 Deux.wav");
  EXPECT_EQ(items[2]["path"], "Zoé/01 Un (2).wav");

  a = Export(id, "{title}", true);
  ASSERT_EQ(a.status, 200) << a.body;
  for (const Json& item : a.json["items"]) {
    int64_t duration = item["durationMs"];
    EXPECT_EQ(item["action"], "convert");
    EXPECT_EQ(item["size"], duration * 32);
    EXPECT_EQ(item["streamed"], true);
    EXPECT_TRUE(item["path"].get<std::string>().ends_with(".m4a"));
  }
}

// ---- Tag copies ---------------------------------------------------------------

class CopyTagsTest : public ExportTest {
 protected:
  // A fresh copy of a fixture outside the library, as a client writes it.
  std::string Destination(const std::string& fixture, const std::string& name) {
    std::string out = dir_ / name;
    fs::copy_file(Fixture(fixture), out, fs::copy_options::overwrite_existing);
    return out;
  }
  testing::Answer Copy(const std::string& source, const std::string& destination) {
    Json body = {{"source", source}, {"destination", destination}};
    return Call("POST", "/api/v1/files/copy-tags", body.dump());
  }
  // The tags and the cover of an MP4 file as mutagen reads them.
  static Json Mutagen(const std::string& path) {
    const char* script =
        "import sys, json, hashlib, mutagen.mp4\n"
        "f = mutagen.mp4.MP4(sys.argv[1])\n"
        "out = {}\n"
        "for k, v in (f.tags or {}).items():\n"
        "    if k == 'covr': out[k] = [hashlib.sha256(bytes(c)).hexdigest() for c in v]\n"
        "    elif k in ('trkn', 'disk'): out[k] = [list(x) for x in v]\n"
        "    else: out[k] = [str(x) for x in v]\n"
        "print(json.dumps(out))\n";
    auto r = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(path));
    EXPECT_EQ(r.exit_code, 0) << path;
    auto j = ParseJSON(r.out);
    return j ? *j : Json();
  }
  // Keys in order, so that two objects compare whatever order they came in.
  static std::map<std::string, std::string> Sorted(const Json& j) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : j.items()) out[k] = v.dump();
    return out;
  }
  static std::string Sha256(const std::string& path) {
    auto r = RunCommand("sha256sum " + ShellQuote(path));
    return r.out.substr(0, 64);
  }
};

TEST_F(CopyTagsTest, FromAFile) {
  std::string dst = Destination("converted.m4a", "Mar.m4a");
  auto a = Copy(Fixture("tagged.flac"), dst);
  ASSERT_EQ(a.status, 204) << a.body;
  Json got = Mutagen(dst);
  got.erase("\xC2\xA9too");  // the encoder's own mark, if the writer keeps it
  Json want = Json::parse(R"({
    "\u00a9nam": ["Mar"], "\u00a9ART": ["Vento Sul"], "aART": ["Vários"],
    "\u00a9alb": ["Cais"], "\u00a9gen": ["MPB"], "\u00a9wrt": ["Zé"],
    "\u00a9cmt": ["nota"], "\u00a9day": ["1972"], "trkn": [[4, 0]], "disk": [[2, 0]]})");
  want["covr"] = {Sha256(Fixture("cover.jpg"))};
  EXPECT_EQ(Sorted(got), Sorted(want)) << got.dump();
  // The audio is untouched.
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(dst) + " -map 0:a -f md5 -").out,
            RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(Fixture("converted.m4a")) +
                       " -map 0:a -f md5 -")
                .out);
}

TEST_F(CopyTagsTest, FromACuePart) {
  Put("cue44", "cue44");
  Put("cue48", "cue48");
  MustScan();
  struct Case {
    const char* part;
    const char* title;
    const char* artist;
    const char* albumArtist;  // "" when none
    int number;
  };
  // The 48 kHz image holds the cover; the other has it as a file beside it.
  const Case cases[] = {
      {"cue48/image.flac#1", "Un", "Zoé", "", 1},
      {"cue48/image.flac#2", "Deux", "Invitée", "Zoé", 2},
      {"cue44/image.flac#2", "Deux", "Invitée", "Zoé", 2},
  };
  const std::string cover = Sha256(Fixture("cover.jpg"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    std::string dst = Destination("converted.m4a", "part.m4a");
    auto a = Copy(Lib() + "/" + c.part, dst);
    ASSERT_EQ(a.status, 204) << a.body;
    Json got = Mutagen(dst);
    got.erase("\xC2\xA9too");
    Json want = {{"\xC2\xA9nam", {c.title}},
                 {"\xC2\xA9"
                  "ART",
                  {c.artist}},
                 {"\xC2\xA9"
                  "alb",
                  {"Été"}},
                 {"\xC2\xA9gen", {"Chanson"}},
                 {"\xC2\xA9"
                  "day",
                  {"1998"}},
                 {"trkn", {{c.number, 0}}},
                 {"covr", {cover}}};
    if (*c.albumArtist != '\0') want["aART"] = {c.albumArtist};
    EXPECT_EQ(Sorted(got), Sorted(want)) << got.dump();
  }
}

TEST_F(CopyTagsTest, Failures) {
  Put("song60.flac", "song.flac");
  MustScan();
  int64_t gone = Insert({.path = Lib() + "/gone.mp3", .title = "Gone"});
  ASSERT_GT(gone, 0);
  testutil::WriteText(dir_ / "notes.txt", "not audio");
  std::string dst = Destination("converted.m4a", "out.m4a");
  struct Case {
    std::string source;
    std::string destination;
    const char* code;
    const char* text;  // the start of the French text
  };
  const Case cases[] = {
      {Lib() + "/nothing.flac", dst, "edit.readTags", "lecture des tags : "},
      {Lib() + "/gone.mp3", dst, "edit.readTags", "lecture des tags : "},
      {dir_ / "notes.txt", dst, "edit.readTags", "lecture des tags : fichier audio non reconnu"},
      {Lib(), dst, "edit.readTags", "lecture des tags : fichier audio non reconnu"},
      {Lib() + "/song.flac", dir_ / "notes.txt", "edit.writeTags",
       "écriture des tags : fichier audio non reconnu"},
      {Lib() + "/song.flac", dir_ / "missing.m4a", "edit.writeTags", "écriture des tags : "},
  };
  for (const Case& c : cases) {
    auto a = Copy(c.source, c.destination);
    EXPECT_EQ(a.status, 400) << c.source;
    EXPECT_EQ(Code(a), c.code) << c.source << " " << a.body;
    EXPECT_TRUE(a.json["error"].get<std::string>().starts_with(c.text)) << a.body;
  }
  EXPECT_EQ(testutil::ReadText(dir_ / "notes.txt"), "not audio");
  EXPECT_EQ(Sha256(dst), Sha256(Fixture("converted.m4a")));

  // The server leaves copies to the app.
  OpenCore(kModeServer, std::string(40, 'k'));
  auto a = Call("POST", "/api/v1/files/copy-tags",
                Json({{"source", Fixture("tagged.flac")}, {"destination", dst}}).dump(),
                std::string(40, 'k'));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "disponible seulement dans l'app");
  EXPECT_EQ(Sha256(dst), Sha256(Fixture("converted.m4a")));
}

}  // namespace
}  // namespace sumbra
