// Subtitle downloads from the three services: the login, what is stored and
// the refusals.
#include "features/playback/subtitle_online_testutil.h"

namespace sumbra {
namespace {

using namespace subtitle_testing;

// An OpenSubtitles download: the id checked before anything is sent, the
// request and the answers the service may give.
TEST_F(SubtitleServicesTest, OpenSubtitlesDownload) {
  os_.On("/os/files/cp1252.srt",
         {.body = Fixture("french.cp1252.srt"), .type = "application/octet-stream"});
  os_.On("/os/api/v1/download",
         {.body = R"({"link":")" + os_.URL("/os/files/cp1252.srt") + R"(","remaining":5})"});

  Answer bad = Download(film_, {{"provider", "opensubtitles"}, {"id", "12a"}});
  EXPECT_EQ(bad.status, 502) << bad.body;
  EXPECT_EQ(bad.json["error"], "identifiant OpenSubtitles invalide");
  EXPECT_EQ(Sent(), 0u);

  Answer ok = Download(film_, {{"provider", "opensubtitles"},
                               {"id", "123"},
                               {"language", "fr"},
                               {"release", "Night.Harbour.1999.FRENCH"},
                               {"forced", false}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  const std::string id = "x" + shortHash("opensubtitles/123");
  EXPECT_EQ(ok.json["id"], id);
  EXPECT_EQ(ok.json["label"], "Français (OpenSubtitles)");
  EXPECT_EQ(testutil::ReadText(Store("fr." + id + ".srt")), Fixture("french.utf8.srt"));
  auto index = downloadedSubtitles(core_->metadata(), dir_ / "music/Night.Harbour.1999.mkv");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].File, "fr." + id + ".srt");
  EXPECT_EQ(index[0].Title, "Night.Harbour.1999.FRENCH");
  EXPECT_EQ(index[0].Provider, "opensubtitles");

  auto posts = os_.Seen("/os/api/v1/download");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"file_id":123})");
  EXPECT_EQ(posts[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(posts[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(posts[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(posts[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].header.Has("Authorization"));  // no account: anonymous
  EXPECT_TRUE(os_.Seen("/os/api/v1/login").empty());
  auto file = os_.Seen("/os/files/cp1252.srt");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].header.Get("User-Agent"), std::string(kUserAgent));

  struct Case {
    const char* name;
    Service::Reply reply;
    const char* code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"anonymous refused",
       {.status = 401, .body = R"({"message":"You cannot consume this service"})"},
       "subtitles.osAnonymous",
       "OpenSubtitles refuse le téléchargement anonyme : renseigne ton compte dans les Réglages, "
       "ou autorise les téléchargements anonymes pour ta clé"},
      {"quota with its reset",
       {.status = 406, .body = R"({"message":"quota","reset_time":"23 hours"})"},
       "subtitles.osQuotaReset",
       "quota quotidien d'OpenSubtitles atteint (de nouveau possible dans 23 hours)"},
      {"quota",
       {.status = 406, .body = "not json"},
       "subtitles.osQuota",
       "quota quotidien d'OpenSubtitles atteint"},
      {"another status with a message",
       {.status = 500, .body = R"({"message":"boom"})"},
       "text",
       os_.Addr() + " : erreur 500 (boom)"},
      {"another status", {.status = 503, .body = "<html>"}, "text", os_.Addr() + " : erreur 503"},
      {"no link",
       {.body = R"({"link":"","message":"file gone"})"},
       "colon",
       "OpenSubtitles : file gone"},
  };
  for (const Case& c : cases) {
    os_.On("/os/api/v1/download", c.reply);
    Answer a = Download(film_, {{"provider", "opensubtitles"}, {"id", "77"}, {"language", "fr"}});
    EXPECT_EQ(a.status, 502) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name << ": " << a.body;
    EXPECT_EQ(a.json["error"], c.text) << c.name;
  }
  EXPECT_FALSE(Exists(Store("fr.x" + shortHash("opensubtitles/77") + ".srt")));

  // Without any key, OpenSubtitles is not asked.
  Open(kModeEmbedded, "");
  os_.Forget();
  Answer keyless = Download(film_, {{"provider", "opensubtitles"}, {"id", "77"}});
  EXPECT_EQ(keyless.status, 502);
  EXPECT_EQ(Code(keyless), "subtitles.noService");
  EXPECT_EQ(Sent(), 0u);
}

// SubDL and SubSource downloads: the archive's best entry is stored, the
// bounds hold, and the id never leaves the download server.
TEST_F(SubtitleServicesTest, SubdlAndSubsourceDownloads) {
  Set({{"subsourceKey", "SSKEY"}});
  subdl_.On("/dl/subtitle/choose.zip", {.body = Fixture("choose.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/big.zip", {.body = Fixture("big.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/liar.zip", {.body = Fixture("liar.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/page", {.body = "<html><body>Not here</body></html>"});
  subdl_.On("/dl/subtitle/empty.srt", {.body = "1\n00:00:02,000 --> 00:00:01,000\nbackwards\n"});
  ss_.On("/ss/api/v1/subtitles/9 a/download",
         {.body = Fixture("dialogue.zip"), .type = "application/zip"});

  struct Case {
    const char* name;
    const char* provider;
    const char* id;
    int status;
    const char* want;  // the stored kind's extension, or the error code
  };
  const std::vector<Case> cases = {
      {"srt of the archive", "subdl", "/subtitle/choose.zip", 201, ".srt"},
      {"id without its slash", "subdl", "subtitle/choose.zip", 201, ".srt"},
      {"entry declaring 11 MiB", "subdl", "/subtitle/big.zip", 502, "subtitles.emptyArchive"},
      {"entry holding more than declared", "subdl", "/subtitle/liar.zip", 502,
       "subtitles.entryTooLarge"},
      {"web page", "subdl", "/subtitle/page", 502, "subtitles.unknownFormat"},
      {"no cue", "subdl", "/subtitle/empty.srt", 502, "subtitles.noCues"},
      {"missing file", "subdl", "/subtitle/gone.zip", 502, "http.hostStatus"},
      {"ssa of SubSource", "subsource", "9 a", 201, ".ass"},
      {"service key in another case", "SubDL", "/subtitle/choose.zip", 502,
       "subtitles.unknownService"},
      {"no service", "", "1", 502, "subtitles.unknownService"},
  };
  for (const Case& c : cases) {
    Answer a = Download(film_, {{"provider", c.provider}, {"id", c.id}, {"language", "en"}});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    const std::string kind =
        "en.x" + shortHash(std::string(c.provider) + "/" + c.id) + (c.status == 201 ? c.want : "");
    if (c.status == 201) {
      EXPECT_TRUE(Exists(Store(kind))) << c.name;
      EXPECT_EQ(a.json["label"], "Anglais (" + providerName(c.provider) + ")") << c.name;
    } else {
      EXPECT_EQ(Code(a), c.want) << c.name << ": " << a.body;
      for (const char* ext : {".srt", ".ass", ".vtt"}) EXPECT_FALSE(Exists(Store(kind + ext)));
    }
  }
  EXPECT_EQ(testutil::ReadText(Store("en.x" + shortHash("subdl//subtitle/choose.zip") + ".srt")),
            "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  auto ss = ss_.Seen("/ss/api/v1/subtitles/9 a/download");
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].header.Get("X-API-Key"), "SSKEY");

  // Ids that read as another server's address stay paths of this one.
  Service elsewhere("127.0.0.2:0");
  elsewhere.Otherwise({.body = kSRT, .type = "text/plain"});
  subdl_.Otherwise({.body = kSRT, .type = "text/plain"});
  subdl_.Forget();
  const std::string other = elsewhere.Addr();
  for (const std::string& id :
       {"@" + other + "/x", "//" + other + "/x", "http://" + other + "/x"}) {
    Answer a = Download(film_, {{"provider", "subdl"}, {"id", id}, {"language", "en"}});
    EXPECT_EQ(a.status, 201) << id << ": " << a.body;
  }
  std::vector<std::string> paths;
  for (const auto& r : subdl_.Seen()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dl/@" + other + "/x", "/dl//" + other + "/x",
                                             "/dl/http://" + other + "/x"}));
  EXPECT_TRUE(elsewhere.Seen().empty());
}

// A service's id stays in the service's path: a SubDL id is a path whose
// segments may not step out of the download server's base path, a SubSource
// id is one segment. A refused id asks no server anything.
TEST_F(SubtitleServicesTest, IdsStayInTheServicePath) {
  Set({{"subsourceKey", "SSKEY"}});
  subdl_.Otherwise({.body = kSRT, .type = "text/plain"});
  ss_.Otherwise({.body = kSRT, .type = "text/plain"});
  struct Case {
    const char* provider;
    const char* id;
    int status;
    const char* seen;  // the path the service was asked, "" for none
  };
  const Case cases[] = {
      {"subdl", "/../../etc/passwd", 502, ""},
      {"subdl", "/subtitle/../../x.srt", 502, ""},
      {"subdl", "/subtitle/./a.srt", 502, ""},
      {"subdl", "..", 502, ""},
      {"subdl", ".", 502, ""},
      {"subdl", "/subtitle/a.srt", 201, "/dl/subtitle/a.srt"},
      {"subdl", "/subtitle/..a.srt", 201, "/dl/subtitle/..a.srt"},
      {"subsource", "9/../../x", 502, ""},
      {"subsource", "9/a", 502, ""},
      {"subsource", "..", 502, ""},
      {"subsource", ".", 502, ""},
      {"subsource", "9", 201, "/ss/api/v1/subtitles/9/download"},
  };
  for (const Case& c : cases) {
    subdl_.Forget();
    ss_.Forget();
    Answer a = Download(film_, {{"provider", c.provider}, {"id", c.id}, {"language", "en"}});
    EXPECT_EQ(a.status, c.status) << c.provider << " " << c.id << ": " << a.body;
    std::vector<std::string> paths;
    for (const auto& r : subdl_.Seen()) paths.push_back(r.path);
    for (const auto& r : ss_.Seen()) paths.push_back(r.path);
    if (*c.seen == '\0') {
      EXPECT_EQ(Code(a), "subtitles.badID") << c.provider << " " << c.id;
      EXPECT_TRUE(paths.empty()) << c.provider << " " << c.id << ": " << paths.front();
    } else {
      EXPECT_EQ(paths, std::vector<std::string>{c.seen}) << c.provider << " " << c.id;
    }
  }
}

// The login: one for downloads that start together, again after a settings
// change or a failed attempt, and the password nowhere but in its body.
TEST_F(SubtitleServicesTest, OpenSubtitlesLogin) {
  testutil::LogCapture logged;
  const std::string password = "pw-Secret-4242";
  Set({{"openSubtitlesUser", "alice"}, {"openSubtitlesPassword", password}});
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN1"})", .delay = 300ms});
  os_.On("/os/files/a.srt", {.body = kSRT, .type = "text/plain"});
  os_.On("/os/api/v1/download", {.body = R"({"link":")" + os_.URL("/os/files/a.srt") + R"("})"});

  FakeService server(core_->Handler());
  std::vector<std::string> answers;
  std::mutex answers_mu;
  auto download = [&](const std::string& id) {
    httpclient::Request req{
        .method = "POST",
        .url = server.URL("/api/v1/tracks/" + std::to_string(film_) + "/subtitles"),
        .body = R"({"provider":"opensubtitles","id":")" + id + R"(","language":"fr"})"};
    auto r = core_->Client().Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Text();
    std::lock_guard lock(answers_mu);
    answers.push_back(r ? r->body : "");
    return r ? r->status : 0;
  };

  std::thread first([&] { EXPECT_EQ(download("1"), 201); });
  std::thread second([&] { EXPECT_EQ(download("2"), 201); });
  first.join();
  second.join();
  auto logins = os_.Seen("/os/api/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"username":"alice","password":")" + password + R"("})");
  EXPECT_EQ(logins[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(logins[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(logins[0].header.Get("Content-Type"), "application/json");
  for (const auto& post : os_.Seen("/os/api/v1/download")) {
    EXPECT_EQ(post.header.Get("Authorization"), "Bearer TOKEN1");
  }

  // The token stays until the settings change, whatever key changed.
  EXPECT_EQ(download("3"), 201);
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 1u);
  Set({{"language", "en"}});
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN2"})"});
  EXPECT_EQ(download("4"), 201);
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 2u);
  EXPECT_EQ(os_.Seen("/os/api/v1/download").back().header.Get("Authorization"), "Bearer TOKEN2");

  // A failed login is not kept: the next download tries again.
  Set({{"language", "fr"}});
  os_.On("/os/api/v1/login", {.status = 401, .body = R"({"message":"wrong password"})"});
  EXPECT_EQ(download("5"), 502);
  {
    std::lock_guard lock(answers_mu);
    auto j = ParseJSON(answers.back());
    ASSERT_TRUE(j) << answers.back();
    EXPECT_EQ((*j)["errorMsg"]["code"], "subtitles.osLogin");
    EXPECT_EQ((*j)["error"],
              "connexion à OpenSubtitles : " + os_.Addr() + " : erreur 401 (wrong password)");
  }
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN3"})"});
  EXPECT_EQ(download("6"), 201);
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 4u);

  // The settings answer masks it too.
  httpclient::Request get{.url = server.URL("/api/v1/settings")};
  auto settings = core_->Client().Do(Ctx(), get);
  ASSERT_TRUE(settings);
  answers.push_back(settings->body);

  EXPECT_EQ(logged.Text().find(password), std::string::npos);
  for (const std::string& a : answers) EXPECT_EQ(a.find(password), std::string::npos) << a;
}

TEST_F(SubtitleServicesTest, RouteStatuses) {
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  const std::string route = "/api/v1/tracks/" + std::to_string(film_) + "/subtitles";
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"search, bad id", "GET", "/api/v1/tracks/x1/subtitles/search", "", 400, "api.badID"},
      {"search, no track", "GET", "/api/v1/tracks/99999/subtitles/search", "", 404, "notFound"},
      {"download, bad id", "POST", "/api/v1/tracks/x1/subtitles", "{}", 400, "api.badID"},
      {"download, no track", "POST", "/api/v1/tracks/99999/subtitles",
       R"({"provider":"subdl","id":"/x"})", 404, "notFound"},
      {"download, not JSON", "POST", route, "{", 400, "api.badJSON"},
      {"download, not an object", "POST", route, "[1]", 400, "api.badJSON"},
      {"download, a field of another type", "POST", route, R"({"forced":"yes"})", 400,
       "api.badJSON"},
      {"download, empty object", "POST", route, "{}", 502, "subtitles.unknownService"},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name;
  }
}

TEST_F(SubtitleServicesTest, MembersMaySearchButNotDownload) {
  Open(kModeServer, kDeployKey);
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  subdl_.Otherwise({.body = kSRT, .type = "text/plain"});
  auto [admin, member] = AdminAndMember();
  ASSERT_FALSE(member.empty());

  const std::string route = "/api/v1/tracks/" + std::to_string(film_) + "/subtitles";
  const std::string body = R"({"provider":"subdl","id":"/a.srt","language":"fr"})";
  EXPECT_EQ(Call("GET", route + "/search", "", member).status, 200);
  EXPECT_EQ(Call("POST", route, body, member).status, 403);
  EXPECT_TRUE(subdl_.Seen().empty());
  EXPECT_EQ(Call("POST", route, body, admin).status, 201);
}

}  // namespace
}  // namespace sumbra
