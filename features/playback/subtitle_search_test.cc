// Subtitle searches on the three services: the requests each is sent, the
// ranking of the answers and each service's failures.
#include "features/playback/subtitle_online_testutil.h"

namespace sumbra {
namespace {

using namespace subtitle_testing;

TEST(SubtitleScore, ReleaseMatchAndFlags) {
  struct Case {
    const char* name;
    SubtitleResult r;
    int want;
  };
  const std::string stem = "Film (2010) 1080p BluRay";
  const std::string release = "Film.2010.1080p.BluRay.x264-GRP";
  const std::vector<Case> cases = {
      {"release alone", {.Release = release}, 4},
      {"hash match", {.Release = release, .ExactMatch = true}, 1004},
      {"hearing impaired", {.Release = release, .HearingImpaired = true}, -1},
      {"both", {.Release = release, .HearingImpaired = true, .ExactMatch = true}, 999},
      {"nothing in common", {.Release = "Other.Movie"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleScore(c.r, stem), c.want) << c.name;
  EXPECT_EQ(osQuota("").Text(), "quota quotidien d'OpenSubtitles atteint");
  EXPECT_EQ(osQuota("23 hours").Text(),
            "quota quotidien d'OpenSubtitles atteint (de nouveau possible dans 23 hours)");
}

// Without any key the search is refused; with the deployment's key alone,
// OpenSubtitles is asked with its headers and the query in key order.
TEST_F(SubtitleServicesTest, WhichServicesAreAsked) {
  Open(kModeEmbedded, "");
  Answer none = Search(film_, "?language=fr");
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(Code(none), "subtitles.noService");
  EXPECT_EQ(Sent(), 0u);

  Open(kModeEmbedded, kDeployKey);
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  Answer only = Search(film_, "?language=fr");
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(only.body, "{\"results\":[],\"providers\":[\"OpenSubtitles\"]}\n");
  auto seen = os_.Seen("/os/api/v1/subtitles");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query,
            "languages=fr&moviehash=" + film_hash_ + "&query=night+harbour&type=movie&year=1999");
  EXPECT_EQ(seen[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(Sent(), 1u);

  // The setting's key goes before the deployment's; the other services come
  // with their own keys, in order.
  Set({{"openSubtitlesKey", "SETTINGKEY"}, {"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  os_.Forget();
  subdl_.On("/subdl/api/v1/subtitles", {.body = R"({"status":true,"subtitles":[]})"});
  SubSourceFinds();
  Answer all = Search(film_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json["providers"], Json::parse(R"(["OpenSubtitles","SubDL","SubSource"])"));
  EXPECT_FALSE(all.json.contains("errors"));
  EXPECT_EQ(os_.Seen()[0].header.Get("Api-Key"), "SETTINGKEY");

  auto dl = subdl_.Seen("/subdl/api/v1/subtitles");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].query,
            "api_key=DLKEY&client=custom_integration&film_name=Night+Harbour&languages=FR&"
            "subs_per_page=30&type=movie&year=1999");
  EXPECT_EQ(dl[0].header.Get("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(dl[0].header.Get("Api-Key"), "");

  auto films = ss_.Seen("/ss/api/v1/movies/search");
  ASSERT_EQ(films.size(), 1u);
  EXPECT_EQ(films[0].query, "searchType=text&q=night+harbour");
  EXPECT_EQ(films[0].header.Get("X-API-Key"), "SSKEY");
  EXPECT_EQ(films[0].header.Get("Accept"), "application/json");
  auto subs = ss_.Seen("/ss/api/v1/subtitles");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].query, "movieId=7&language=french");
  EXPECT_EQ(subs[0].header.Get("X-API-Key"), "SSKEY");
}

// Each service is asked in the language's two-letter code, in its own form.
TEST_F(SubtitleServicesTest, Languages) {
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  subdl_.On("/subdl/api/v1/subtitles", {.body = R"({"status":true,"subtitles":[]})"});
  SubSourceFinds();
  struct Case {
    const char* query;
    const char* setting;  // the `language` setting, when not empty
    int status;
    const char *os, *subdl, *subsource;
  };
  const std::vector<Case> cases = {
      {"?language=fr", "", 200, "fr", "FR", "french"},
      {"?language=FR", "", 200, "fr", "FR", "french"},
      {"?language=fra", "", 200, "fr", "FR", "french"},
      {"?language=fr-CA", "", 200, "fr", "FR", "french"},
      {"", "", 200, "fr", "FR", "french"},  // the setting's default
      {"", "de", 200, "de", "DE", "german"},
      {"?language=", "es", 200, "es", "ES", "spanish"},
      {"?language=pt", "", 200, "pt-br,pt-pt", "PT", "portuguese"},
      {"?language=zh", "", 200, "zh-cn,zh-tw", "ZH", "chinese"},
      {"?language=xx", "", 500, "", "", ""},
  };
  for (const Case& c : cases) {
    Set({{"language", c.setting}});
    os_.Forget();
    subdl_.Forget();
    ss_.Forget();
    Answer a = Search(film_, c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(Code(a), "subtitles.unknownLanguage");
      EXPECT_EQ(a.json["error"], "langue inconnue");
      EXPECT_EQ(Sent(), 0u);
      continue;
    }
    auto os = os_.Seen();
    auto dl = subdl_.Seen();
    auto ss = ss_.Seen("/ss/api/v1/subtitles");
    ASSERT_TRUE(os.size() == 1 && dl.size() == 1 && ss.size() == 1) << c.query;
    EXPECT_EQ(http::Query::Parse(os[0].query).Get("languages"), c.os) << c.query;
    EXPECT_EQ(http::Query::Parse(dl[0].query).Get("languages"), c.subdl) << c.query;
    EXPECT_EQ(http::Query::Parse(ss[0].query).Get("language"), c.subsource) << c.query;
  }
}

// The answers of the three services merged and ranked against the video's
// name, a failing service as one entry of errors.
TEST_F(SubtitleServicesTest, RankingAndFailures) {
  int64_t film = Film("Film (2010) 1080p BluRay.mkv", "Film", 2010, std::string(1000, 'x'));
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  const std::string release = "Film.2010.1080p.BluRay.x264-GRP";
  os_.On("/os/api/v1/subtitles",
         {.body = R"({"data":[
    {"attributes":{"language":"fr","download_count":10,"fps":23.976,"release":")" +
                  release +
                  R"(","files":[{"file_id":101,"file_name":"a.srt"}]}},
    {"attributes":{"language":"fr","download_count":50,"hearing_impaired":true,"release":")" +
                  release + R"(","files":[{"file_id":102,"file_name":"b.srt"}]}},
    {"attributes":{"language":"fr","download_count":5,"moviehash_match":true,"release":")" +
                  release + R"(","files":[{"file_id":103,"file_name":"c.srt"}]}},
    {"attributes":{"language":"fr","release":"Film 2010 1080p BluRay","files":[]}},
    {"attributes":{"language":"fr","download_count":7,"release":"","foreign_parts_only":true,
                   "files":[{"file_id":104,"file_name":"Film.2010.BluRay.srt"}]}},
    {"attributes":{"language":"pt-BR","download_count":99,
                   "release":"Film.2010.1080p.BluRay.x264-OTHER","files":[{"file_id":105}]}}]})"});
  subdl_.On("/subdl/api/v1/subtitles", {.status = 403, .body = R"({"status":false})"});
  // The film two years off is passed over although its title matches.
  ss_.On("/ss/api/v1/movies/search", {.body = R"({"data":[
    {"movieId":6,"title":"Film","releaseYear":2012},
    {"movieId":7,"title":"Another","alternateTitle":"Film","releaseYear":2011}]})"});
  ss_.On("/ss/api/v1/subtitles", {.body = R"({"data":[
    {"subtitleId":501,"releaseInfo":["Film.2010.720p.WEB","Film.2010.DVDRip"],"downloads":3,
     "foreignParts":true},
    {"subtitleId":502,"releaseInfo":"Other","downloads":1,"hearingImpaired":false},
    {"subtitleId":503,"releaseInfo":{"odd":1}}]})"});

  Answer a = Search(film, "?language=fr");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> ids;
  for (const Json& r : a.json["results"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"103", "105", "101", "104", "501", "502", "503", "102"}));
  EXPECT_EQ(ss_.Seen("/ss/api/v1/subtitles")[0].query, "movieId=7&language=french");

  const Json& r = a.json["results"];
  EXPECT_EQ(r[0].dump(),
            R"({"provider":"opensubtitles","id":"103","language":"fr","languageName":"Français",)"
            R"("release":"Film.2010.1080p.BluRay.x264-GRP","downloads":5,"hearingImpaired":false,)"
            R"("forced":false,"exactMatch":true})");
  EXPECT_EQ(r[2]["fps"], 23.976);
  EXPECT_EQ(r[3]["release"], "Film.2010.BluRay.srt");  // the file's name for an empty release
  EXPECT_EQ(r[3]["forced"], true);
  EXPECT_EQ(r[1]["language"], "pt");
  EXPECT_EQ(r[4].dump(),
            R"({"provider":"subsource","id":"501","language":"fr","languageName":"Français",)"
            R"("release":"Film.2010.720p.WEB / Film.2010.DVDRip","downloads":3,)"
            R"("hearingImpaired":false,"forced":true,"exactMatch":false})");
  EXPECT_EQ(r[6]["release"], "");
  EXPECT_FALSE(r[6].contains("downloads"));
  EXPECT_EQ(r[7]["hearingImpaired"], true);

  const std::string failure = "SubDL : " + subdl_.Addr() + " : erreur 403";
  EXPECT_EQ(a.json["errors"], Json::array({failure}));
  ASSERT_EQ(a.json["errorsMsg"].size(), 1u);
  EXPECT_EQ(a.json["errorsMsg"][0]["code"], "colon");
  EXPECT_EQ(a.json["errorsMsg"][0]["args"][0], "SubDL");
  EXPECT_EQ(a.json["errorsMsg"][0]["args"][1]["code"], "http.hostStatus");

  // Every service failing is still an answer.
  os_.On("/os/api/v1/subtitles", {.body = "not json"});
  ss_.On("/ss/api/v1/movies/search", {.status = 500});
  Answer failed = Search(film, "?language=fr");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.json["results"], Json::array());
  ASSERT_EQ(failed.json["errors"].size(), 3u);
  EXPECT_TRUE(failed.json["errors"][0].get<std::string>().starts_with("OpenSubtitles : ") ||
              failed.json["errors"][1].get<std::string>().starts_with("OpenSubtitles : ") ||
              failed.json["errors"][2].get<std::string>().starts_with("OpenSubtitles : "));
}

// SubDL's own answers: "not found" is no failure, other errors are.
TEST_F(SubtitleServicesTest, SubdlAnswers) {
  Open(kModeEmbedded, "");
  Set({{"subdlKey", "DLKEY"}});
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> ids;
    const char* error;  // the errors entry, "" for none
  };
  const std::vector<Case> cases = {
      {"nothing found", R"({"status":false,"error":"Can't FIND movie or tv"})", {}, ""},
      {"its own error",
       R"({"status":false,"error":"API key invalid"})",
       {},
       "SubDL : API key invalid"},
      {"results",
       R"({"status":true,"subtitles":[
          {"url":"/subtitle/1.zip","release_name":"Night.Harbour.1999.FORCED","language":"EN",
           "hi":true,"fps":25},
          {"url":"","name":"no address"},
          {"url":"/subtitle/2.zip","release_name":"","name":"Night Harbour","language":"French"}]})",
       {"/subtitle/2.zip", "/subtitle/1.zip"},
       ""},
  };
  for (const Case& c : cases) {
    subdl_.On("/subdl/api/v1/subtitles", {.body = c.body});
    Answer a = Search(film_, "?language=fr");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    std::vector<std::string> ids;
    for (const Json& r : a.json["results"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    if (*c.error == '\0') {
      EXPECT_FALSE(a.json.contains("errors")) << c.name;
    } else {
      EXPECT_EQ(a.json["errors"], Json::array({c.error})) << c.name;
    }
    if (ids.size() == 2) {
      EXPECT_EQ(a.json["results"][0]["language"], "fr");  // the searched one
      EXPECT_EQ(a.json["results"][0]["release"], "Night Harbour");
      EXPECT_EQ(a.json["results"][1]["language"], "en");
      EXPECT_EQ(a.json["results"][1]["forced"], true);
      EXPECT_EQ(a.json["results"][1]["hearingImpaired"], true);
      EXPECT_EQ(a.json["results"][1]["fps"], 25);
    }
  }
  EXPECT_TRUE(os_.Seen().empty());
}

// The hash goes along only for a file of 64 KiB or more.
TEST_F(SubtitleServicesTest, HashOfTheVideo) {
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  struct Case {
    const char* name;
    size_t size;
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"Short.2001.mkv", 65535, false},
      {"Exact.2001.mkv", 65536, true},
      {"Long.2001.mkv", 200001, true},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    int64_t film = Film(c.name, "Some Film", 2001, bytes);
    os_.Forget();
    ASSERT_EQ(Search(film).status, 200) << c.name;
    auto seen = os_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    auto q = http::Query::Parse(seen[0].query);
    EXPECT_EQ(q.Has("moviehash"), c.hashed) << c.name;
    if (c.hashed) {
      EXPECT_EQ(q.Get("moviehash"), ExpectedHash(bytes)) << c.name;
    }
    EXPECT_EQ(q.Get("query"), "some film");
  }
}

// The services are asked at the same time: each of the three answers only
// once all three have been asked, which one after the other never happens.
TEST_F(SubtitleServicesTest, ServicesAreAskedInParallel) {
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  int met = 0;
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    if (cv.wait_for(lock, 30s, [&] { return asked == 3; })) ++met;
  };
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})", .before = meet});
  subdl_.On("/subdl/api/v1/subtitles",
            {.body = R"({"status":true,"subtitles":[]})", .before = meet});
  ss_.On("/ss/api/v1/movies/search", {.body = R"({"data":[]})", .before = meet});
  Answer a = Search(film_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.json.contains("errors")) << a.body;
  std::lock_guard lock(mu);
  EXPECT_EQ(met, 3);
}

}  // namespace
}  // namespace sumbra
