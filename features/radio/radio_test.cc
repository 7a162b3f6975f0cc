#include "features/radio/radio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using testutil::TLSFake;

// One certificate authority for the whole program: its fakes answer for
// 127.0.0.1.
const std::string& MirrorCADir() {
  static testutil::TempDir* dir = [] {
    auto* d = new testutil::TempDir();
    std::string err = testutil::MakeTestCA(d->path(), {"127.0.0.1", "localhost"});
    EXPECT_EQ(err, "");
    return d;
  }();
  return dir->path();
}

// A port on loopback where nothing listens.
std::string Refusing() { return "127.0.0.1:9"; }

using Answer = testing::Answer;

class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::HaveTool("openssl") && testutil::HaveTool("python3"));
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    journal_ = std::make_unique<Journal>(*db_);
    client_ = std::make_unique<httpclient::Client>(
        httpclient::Options{.timeout = 20s, .ca_file = MirrorCADir() + "/ca.pem"});
  }

  // A fake mirror, started once per test.
  TLSFake& Mirror() {
    if (!mirror_) {
      mirror_ = std::make_unique<TLSFake>(MirrorCADir());
      EXPECT_TRUE(mirror_->ok());
    }
    return *mirror_;
  }

  // `guarded` stands for the guarded client of addresses that others
  // choose; the shared client by default.
  testing::RadioParts& Open(RadioDirectory::Options where, httpclient::Client* guarded = nullptr) {
    radio_ = std::make_unique<testing::RadioParts>(*db_, *journal_, *client_, *client_,
                                                   guarded ? *guarded : *client_, *files_,
                                                   dir_.path(), std::move(where), clock_);
    mux_ = std::make_unique<http::Mux>();
    radio_->Register(*mux_, *journal_);
    return *radio_;
  }
  // The radio with one mirror, the fake.
  testing::RadioParts& OpenOnMirror() { return Open({.mirrors = {Mirror().Addr()}}); }

  Answer Call(std::string method, std::string target, const std::string& body = "") {
    return testing::CallHandler(*mux_, std::move(method), std::move(target), body);
  }

  Station Added(int64_t user, Station s) {
    auto r = radio_->stations.AddFavoriteStation(Ctx(), user, std::move(s));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Station{};
  }
  std::vector<int64_t> FavoriteIDs(int64_t user) {
    std::vector<int64_t> ids;
    auto list = radio_->stations.FavoriteStations(Ctx(), user);
    EXPECT_TRUE(list) << list.error().Text();
    if (list) {
      for (const Station& s : *list) ids.push_back(s.id);
    }
    return ids;
  }

  testutil::TempDir dir_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  ManualClock clock_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<TLSFake> mirror_;
  std::unique_ptr<testing::RadioParts> radio_;
  std::unique_ptr<http::Mux> mux_;
};

// ---- The directory

TEST_F(RadioTest, SearchKeysSentToTheDirectory) {
  OpenOnMirror();
  Mirror().Route("/json/stations/search", 200, "[]");
  struct Case {
    std::string query;  // of the search route
    std::string sent;   // what the mirror received; "" for nothing
  } cases[] = {
      {"name=%20Jazz%20&country=fr&language=French&tag=Jazz&order=votes&limit=0",
       "/json/stations/search?countrycode=FR&hidebroken=true&language=french&languageExact=true&"
       "limit=1&name=Jazz&order=votes&reverse=true&tag=jazz&tagExact=true"},
      {"", "/json/stations/search?hidebroken=true&limit=50&order=clickcount&reverse=true"},
      {"order=name&limit=1000", "/json/stations/search?hidebroken=true&limit=200&order=name"},
      {"order=recent&offset=200000",
       "/json/stations/search?hidebroken=true&limit=50&offset=100000&order=lastchangetime&"
       "reverse=true"},
      // What the empty search sent: it comes from the cache.
      {"order=whatever&offset=0&name=%20%20", ""},
      {"name=Radio%20Caf%C3%A9&tag=Rock%20%26%20Roll",
       "/json/stations/search?hidebroken=true&limit=50&name=Radio+Caf%C3%A9&order=clickcount&"
       "reverse=true&tag=rock+%26+roll&tagExact=true"},
  };
  for (const Case& c : cases) {
    Mirror().Forget();
    Answer a = Call("GET", "/api/v1/radio/search?" + c.query);
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.json, Json::array()) << c.query;
    auto paths = Mirror().Paths();
    if (c.sent.empty()) {
      EXPECT_TRUE(paths.empty()) << c.query;
      continue;
    }
    ASSERT_EQ(paths.size(), 1u) << c.query;
    EXPECT_EQ(paths[0], c.sent) << c.query;
  }
  for (const std::string& agent : Mirror().Headers("User-Agent")) EXPECT_EQ(agent, "Sumbra/1.0");
}

TEST_F(RadioTest, SearchResultsKeepOneOfEachStation) {
  testing::RadioParts& radio = OpenOnMirror();
  Mirror().Route("/json/stations/search", 200, R"([
    {"stationuuid":"u1","name":"Radio  Jazz","url":"http://a/1","url_resolved":"http://a/1r",
     "countrycode":"fr","codec":"MP3","bitrate":128,"hls":0,"iso_639":null,"votes":3},
    {"stationuuid":"u2","name":"radio jazz","url":"http://a/2","countrycode":"FR","codec":"mp3",
     "bitrate":128},
    {"stationuuid":"u3","name":"Radio Jazz","url":"http://a/3","countrycode":"FR","codec":"MP3",
     "bitrate":192,"hls":1},
    {"stationuuid":"u4","name":"Nowhere","url":"","url_resolved":"","codec":"MP3"},
    {"stationuuid":"u5","name":"Only url","url":"http://a/5","url_resolved":null,"favicon":null},
    {"stationuuid":"u6","name":"\tTab FM","url":"http://a/6","lastcheckok":1,"geo_lat":null},
    {"stationuuid":"","name":"No uuid","url":"http://a/7"},
    {"stationuuid":"u8","name":"Hidden","url":"http://a/8"}
  ])");
  ASSERT_TRUE(radio.stations.HideStation(Ctx(), 1, true, Station{.uuid = "u8", .name = "Hidden"}));
  Station fav = Added(1, Station{.name = "No uuid", .url = "http://a/7"});
  // Another user's choices change nothing of this user's results.
  ASSERT_TRUE(radio.stations.HideStation(Ctx(), 2, true, Station{.uuid = "u1"}));

  auto found = radio.directory.SearchStations(Ctx(), 1, "jazz", "", "", "", "", 50, 0);
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> names;
  for (const Station& s : *found) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Radio  Jazz", "Radio Jazz", "Only url", "Tab FM",
                                             "No uuid"}));
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].url, "http://a/1r");
  EXPECT_EQ((*found)[0].countryCode, "FR");
  EXPECT_EQ(Json((*found)[0]), Json::parse(R"({"uuid":"u1","name":"Radio  Jazz",
      "url":"http://a/1r","countryCode":"FR","codec":"MP3","bitrate":128,"votes":3,
      "favorite":false})"));
  EXPECT_TRUE((*found)[1].hls);
  EXPECT_EQ((*found)[2].url, "http://a/5");
  EXPECT_TRUE((*found)[4].favorite);
  EXPECT_EQ((*found)[4].id, fav.id);

  // The same search for user 2, from the cache: u1 hidden, no favourite.
  Mirror().Forget();
  auto other = radio.directory.SearchStations(Ctx(), 2, "jazz", "", "", "", "", 50, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(Mirror().Paths().empty());
  ASSERT_FALSE(other->empty());
  EXPECT_EQ(other->front().uuid, "u2");  // u1 hidden, so its twin is the first
  for (const Station& s : *other) EXPECT_FALSE(s.favorite) << s.name;
}

TEST_F(RadioTest, BadDirectoryAnswers) {
  testing::RadioParts& radio = OpenOnMirror();
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"[]", true},
      {R"([{"name":"x","url":"http://x","bitrate":null,"hls":null}])", true},
      {R"({"name":"x"})", false},
      {R"([{"name":"x","bitrate":"128"}])", false},
      {R"([{"name":["x"]}])", false},
      {R"([3])", false},
      {R"([{"name":"x")", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Mirror().Route("/json/stations/search", 200, c.body);
    auto found =
        radio.directory.SearchStations(Ctx(), 0, "q" + std::to_string(n++), "", "", "", "", 1, 0);
    EXPECT_EQ(bool(found), c.ok) << c.body;
    if (!found) {
      EXPECT_TRUE(msg::Is(found.error(), "radio.directoryError")) << found.error().Text();
      EXPECT_EQ(Call("GET", "/api/v1/radio/search?name=q" + std::to_string(n - 1)).status, 502);
    }
  }
}

TEST_F(RadioTest, AnswersAreKeptForAnHour) {
  testing::RadioParts& radio = OpenOnMirror();
  Mirror().Route("/json/tags", 200, R"([{"name":"jazz","stationcount":3}])");
  auto count = [&] { return Mirror().Paths().size(); };
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 1u);
  clock_.Advance(59min);
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 1u);
  clock_.Advance(1min);
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 2u);
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 2u);
}

// The cache keeps 64 MiB of answers at most: past that it starts afresh,
// and an answer it held is asked for again.
TEST_F(RadioTest, TheCacheHasAByteBudget) {
  testing::RadioParts& radio = OpenOnMirror();
  Mirror().Route("*", 200, std::string(size_t(4) << 20, ' '));
  auto asked = [&](const std::string& path) {
    auto paths = Mirror().Paths();
    return std::count(paths.begin(), paths.end(), path);
  };
  for (int i = 0; i < 16; i++) {
    ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p" + std::to_string(i), {}));
  }
  // 64 MiB held: the first answer still comes from the cache.
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p0", {}));
  EXPECT_EQ(asked("/p0"), 1);
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p16", {}));
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p0", {}));
  EXPECT_EQ(asked("/p0"), 2);
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p16", {}));
  EXPECT_EQ(asked("/p16"), 1);
}

// The names that the discovery answer lists are another party's choice:
// the mirrors they name are reached through the guard, which refuses this
// machine. Names the configuration gives are trusted, as the discovery
// address itself is.
TEST_F(RadioTest, DiscoveredMirrorsPassTheGuard) {
  TLSFake discovery(MirrorCADir());
  ASSERT_TRUE(discovery.ok());
  discovery.Route("/json/servers", 200, R"([{"name":")" + Mirror().Addr() + R"("}])");
  Mirror().Route("*", 200, "[]");
  httpclient::Guard guard;
  httpclient::Client guarded(
      {.timeout = 20s, .ca_file = MirrorCADir() + "/ca.pem", .guard = &guard});

  testing::RadioParts& radio =
      Open({.discovery = "https://" + discovery.Addr(), .mirrors = {"d1"}}, &guarded);
  EXPECT_EQ(radio.directory.radioServers(Ctx()),
            std::vector<std::string>{"https://" + Mirror().Addr()});
  auto r = radio.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("adresse refusée"), std::string::npos) << r.error().Text();
  radio.directory.countClick("u1");
  EXPECT_TRUE(Mirror().Paths().empty());

  testing::RadioParts& configured = Open({.mirrors = {Mirror().Addr()}}, &guarded);
  auto ok = configured.directory.StationFacets(Ctx(), "tags");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Mirror().Paths().size(), 1u);
}

TEST_F(RadioTest, DiscoveryOfTheMirrors) {
  TLSFake discovery(MirrorCADir());
  ASSERT_TRUE(discovery.ok());
  std::string base = "https://" + discovery.Addr();
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    int status;
    std::string body;
    List want;  // sorted
  } cases[] = {
      {"names",
       200,
       R"([{"name":"b.test"},{"name":""},{"name":"a.test:8443"},{"name":"b.test"},
           {"name":"evil.test/x"},{"name":"u@evil.test"},{"name":"ip"}])",
       {"https://a.test:8443", "https://b.test", "https://ip"}},
      {"status", 503, R"([{"name":"a.test"}])", {"https://d1", "https://d2", "https://d3"}},
      {"not a list", 200, R"({"name":"a.test"})", {"https://d1", "https://d2", "https://d3"}},
      {"no usable name",
       200,
       R"([{"name":""},{"name":"x/y"}])",
       {"https://d1", "https://d2", "https://d3"}},
      {"a name of another type",
       200,
       R"([{"name":"a.test"},{"name":3}])",
       {"https://d1", "https://d2", "https://d3"}},
  };
  for (const Case& c : cases) {
    discovery.Route("/json/servers", c.status, c.body);
    discovery.Forget();
    testing::RadioParts& radio = Open({.discovery = base, .mirrors = {"d1", "d2", "d3"}});
    List got = radio.directory.radioServers(Ctx());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
    // Worked out once, whatever it came from.
    (void)radio.directory.radioServers(Ctx());
    EXPECT_EQ(discovery.Paths(), List{"/json/servers"}) << c.name;
    EXPECT_EQ(discovery.Headers("User-Agent"), List{"Sumbra/1.0"}) << c.name;
  }
  // An unreachable discovery keeps the defaults, and is not asked again.
  testing::RadioParts& radio =
      Open({.discovery = "https://" + Refusing(), .mirrors = {"d1", "d2", "d3"}});
  EXPECT_EQ(radio.directory.radioServers(Ctx()).size(), 3u);
}

TEST_F(RadioTest, TheMirrorThatAnswersComesFirst) {
  TLSFake other(MirrorCADir());
  ASSERT_TRUE(other.ok());
  testing::RadioParts& radio = Open({.mirrors = {Mirror().Addr(), other.Addr()}});
  std::vector<std::string> servers = radio.directory.radioServers(Ctx());
  ASSERT_EQ(servers.size(), 2u);
  // Whichever the shuffle put first fails.
  bool mirrorFirst = servers[0] == "https://" + Mirror().Addr();
  TLSFake& failing = mirrorFirst ? Mirror() : other;
  TLSFake& answering = mirrorFirst ? other : Mirror();
  failing.Route("*", 503, "busy");
  answering.Route("*", 200, "[]");
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "countries"));
  EXPECT_EQ(failing.Paths().size(), 1u);
  EXPECT_EQ(radio.directory.radioServers(Ctx()),
            (std::vector<std::string>{servers[1], servers[0]}));
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "languages"));
  EXPECT_EQ(failing.Paths().size(), 1u);
  EXPECT_EQ(answering.Paths().size(), 2u);
}

TEST_F(RadioTest, WhenNoMirrorAnswers) {
  // Refused connections: the error names the last failure.
  testing::RadioParts& radio = Open({.mirrors = {Refusing(), Refusing()}});
  auto r = radio.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "radio.directoryUnreachable"));
  EXPECT_TRUE(r.error().Text().starts_with("annuaire des radios injoignable : "))
      << r.error().Text();
  Answer a = Call("GET", "/api/v1/radio/search?name=x");
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.json.value("error", "").starts_with("annuaire des radios injoignable : "));

  // A mirror answering 503.
  Mirror().Route("*", 503, "");
  testing::RadioParts& two = Open({.mirrors = {Mirror().Addr()}});
  r = two.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "annuaire des radios injoignable : annuaire des radios : réponse 503");

  // No mirror at all.
  testing::RadioParts& none = Open({});
  r = none.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "radio.directoryDown"));
}

TEST_F(RadioTest, ACancelledCallerStops) {
  TLSFake other(MirrorCADir());
  ASSERT_TRUE(other.ok());
  testing::RadioParts& radio = Open({.mirrors = {Mirror().Addr(), other.Addr()}});
  (void)radio.directory.radioServers(Ctx());
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  auto r = radio.directory.StationFacets(ctx, "tags");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Ctx::Canceled())) << r.error().Text();
  EXPECT_FALSE(msg::Is(r.error(), "radio.directoryUnreachable"));
  EXPECT_TRUE(Mirror().Paths().empty());
  EXPECT_TRUE(other.Paths().empty());
}

TEST_F(RadioTest, FilterLists) {
  OpenOnMirror();
  Mirror().Route("/json/countries", 200, R"([
    {"name":"France","iso_3166_1":"fr","stationcount":12},
    {"name":" ","iso_3166_1":"xx","stationcount":3},
    {"name":"Nowhere","iso_3166_1":"nw","stationcount":0}])");
  Mirror().Route("/json/languages", 200, R"([
    {"name":"french","iso_639":"fr","stationcount":9},
    {"name":"klingon","iso_639":null,"stationcount":1}])");
  Mirror().Route("/json/tags", 200, R"([{"name":" jazz","stationcount":4}])");

  Answer a = Call("GET", "/api/v1/radio/facets/x");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json.value("error", ""), "liste inconnue : x");
  EXPECT_TRUE(Mirror().Paths().empty());

  a = Call("GET", "/api/v1/radio/facets/countries");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, Json::parse(R"([{"code":"FR","name":"France","stations":12}])"));
  a = Call("GET", "/api/v1/radio/facets/languages");
  EXPECT_EQ(a.json, Json::parse(R"([{"code":"fr","name":"french","stations":9},
                                    {"name":"klingon","stations":1}])"));
  a = Call("GET", "/api/v1/radio/facets/tags");
  EXPECT_EQ(a.json, Json::parse(R"([{"name":" jazz","stations":4}])"));
  EXPECT_EQ(Mirror().Paths(),
            (std::vector<std::string>{
                "/json/countries?hidebroken=true&order=stationcount&reverse=true",
                "/json/languages?hidebroken=true&limit=300&order=stationcount&reverse=true",
                "/json/tags?hidebroken=true&limit=300&order=stationcount&reverse=true"}));

  Mirror().Route("/json/tags", 200, R"({"error":"x"})");
  clock_.Advance(2h);
  a = Call("GET", "/api/v1/radio/facets/tags");
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.json.value("error", "").starts_with("annuaire des radios : ")) << a.body;
}

TEST_F(RadioTest, ClicksGoToTheFirstMirror) {
  testing::RadioParts& radio = OpenOnMirror();
  radio.directory.countClick("");
  EXPECT_TRUE(Mirror().Paths().empty());
  radio.directory.countClick("a b/c");
  EXPECT_EQ(Mirror().Paths(), std::vector<std::string>{"/json/url/a%20b%2Fc"});
}

// ---- Favourites

TEST_F(RadioTest, AddingFavourites) {
  Open({});
  struct Case {
    const char* name;
    Station in;
    std::string error;  // "" for success
    std::string url, stored_name, favicon;
  } cases[] = {
      {"trimmed",
       {.name = " FIP ", .url = " http://10.77.0.9:8001/live "},
       "",
       "http://10.77.0.9:8001/live",
       "FIP",
       ""},
      {"blank name",
       {.name = " ", .url = "http://radio.test:8001/a", .favicon = "pas une adresse"},
       "",
       "http://radio.test:8001/a",
       "radio.test:8001",
       ""},
      {"no port",
       {.url = "HTTPS://radio.test/b", .favicon = " https://radio.test/logo.png "},
       "",
       "https://radio.test/b",
       "radio.test",
       "https://radio.test/logo.png"},
      {"ftp",
       {.url = "ftp://x"},
       "adresse de radio invalide : « ftp://x » (http ou https attendu)"},
      {"no host", {.url = "http://"}, "radio.badURL"},
      {"no scheme", {.url = "radio.test/live"}, "radio.badURL"},
      {"blank", {.url = "  "}, "adresse de radio invalide : «  » (http ou https attendu)"},
  };
  for (Case& c : cases) {
    auto r = radio_->stations.AddFavoriteStation(Ctx(), 1, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(msg::Is(r.error(), "radio.badURL")) << c.name;
      if (c.error != "radio.badURL") {
        EXPECT_EQ(r.error().Text(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->url, c.url) << c.name;
    EXPECT_EQ(r->name, c.stored_name) << c.name;
    EXPECT_EQ(r->favicon, c.favicon) << c.name;
    EXPECT_TRUE(r->favorite) << c.name;
    auto stored = radio_->stations.favoriteStation(Ctx(), 1, r->id);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->url, c.url) << c.name;
  }
  EXPECT_EQ(FavoriteIDs(1).size(), 3u);
}

TEST_F(RadioTest, AnExistingFavouriteIsAnsweredAsStored) {
  Open({});
  Station first = Added(1, Station{.uuid = "u1", .name = "One", .url = "http://a/1"});
  Station byURL = Added(1, Station{.name = "Two", .url = "http://a/2"});
  auto batches = [&] {
    auto r = db_->QueryRow("SELECT COUNT(*) FROM journal_entries");
    return r ? r->Int(0) : -1;
  };
  Ctx ctx = withBatch(Ctx(), *journal_, msg::Raw("lot"), "manual");
  struct Case {
    Station in;
    int64_t want;
  } cases[] = {
      {{.uuid = "u1", .name = "Renamed", .url = "http://elsewhere/"}, first.id},
      {{.name = "Again", .url = " http://a/2 "}, byURL.id},
  };
  for (const Case& c : cases) {
    auto r = radio_->stations.AddFavoriteStation(ctx, 1, c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.want);
    EXPECT_NE(r->name, c.in.name);
  }
  EXPECT_EQ(batches(), 0);
  EXPECT_EQ(FavoriteIDs(1), (std::vector<int64_t>{first.id, byURL.id}));
  // The same station is another user's own favourite.
  Station theirs = Added(2, Station{.uuid = "u1", .name = "One", .url = "http://a/1"});
  EXPECT_NE(theirs.id, first.id);
}

TEST_F(RadioTest, PositionsAndReordering) {
  Open({});
  std::vector<int64_t> ids;
  for (const char* u : {"http://a/1", "http://a/2", "http://a/3"}) {
    ids.push_back(Added(0, Station{.url = u}).id);
  }
  Station elsewhere = Added(2, Station{.url = "http://b/1"});
  auto positions = [&] {
    std::vector<int64_t> out;
    auto rows = sqlite::Collect<int64_t>(
        db_->Query("SELECT position FROM radio_stations WHERE user_id = 0 ORDER BY position"),
        [](const sqlite::Stmt& s) { return s.Int(0); });
    if (rows) out = *rows;
    return out;
  };
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));

  Answer a = Call("PUT", "/api/v1/radio/favorites/order",
                  Json{{"ids", {ids[2], ids[0], elsewhere.id, ids[2]}}}.dump());
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], ids[1]}));
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(FavoriteIDs(2), std::vector<int64_t>{elsewhere.id});

  // Another user's ids change nothing; the next one added goes last.
  ASSERT_TRUE(radio_->stations.ReorderFavoriteStations(Ctx(), 2, {ids[1], ids[0]}));
  ASSERT_TRUE(radio_->stations.ReorderFavoriteStations(Ctx(), 0, {elsewhere.id}));
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], ids[1]}));
  ASSERT_TRUE(radio_->stations.RemoveFavoriteStation(Ctx(), 0, ids[1]));
  int64_t added = Added(0, Station{.url = "http://a/4"}).id;
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], added}));
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));

  auto gone = radio_->stations.RemoveFavoriteStation(Ctx(), 0, elsewhere.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(msg::Is(gone.error(), "radio.notFavorite"));
  EXPECT_TRUE(Is(gone.error(), msg::NotFound()));
  EXPECT_EQ(Call("PUT", "/api/v1/radio/favorites/order", R"({"ids":"x"})").status, 400);
}

TEST_F(RadioTest, FavouriteRoutes) {
  Open({});
  Answer a = Call("POST", "/api/v1/radio/favorites", R"({"url":"ftp://x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json.value("error", ""),
            "adresse de radio invalide : « ftp://x » (http ou https attendu)");
  const std::string body =
      R"({"name":" ","url":" http://10.77.0.9:8001/live ","favicon":"pas une adresse"})";
  a = Call("POST", "/api/v1/radio/favorites", body);
  ASSERT_EQ(a.status, 200) << a.body;
  int64_t id = a.json.value("id", int64_t{0});
  EXPECT_GT(id, 0);
  EXPECT_EQ(a.json, (Json{{"id", id},
                          {"name", "10.77.0.9:8001"},
                          {"url", "http://10.77.0.9:8001/live"},
                          {"favorite", true}}));
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", body).json.value("id", int64_t{0}), id);

  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->front().title, "Radio ajoutée aux favoris");
  EXPECT_EQ(batches->front().source, "manual");
  auto detail = journal_->JournalDetail(Ctx(), batches->front().id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->entries.size(), 1u);
  EXPECT_EQ(detail->entries[0].description, "Radio ajoutée aux favoris : 10.77.0.9:8001");

  a = Call("GET", "/api/v1/radio/favorites");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(a.json.size(), 1u);
  EXPECT_EQ(a.json[0]["id"], id);

  // Undoing the addition removes the favourite.
  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(undone->undone, 1);
  EXPECT_TRUE(undone->errors.empty());
  EXPECT_EQ(Call("GET", "/api/v1/radio/favorites").json, Json::array());

  EXPECT_EQ(Call("DELETE", "/api/v1/radio/favorites/abc").json.value("error", ""),
            "identifiant invalide");
  a = Call("DELETE", "/api/v1/radio/favorites/" + std::to_string(id));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json.value("error", ""), "radio introuvable dans les favoris");
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", "{").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", R"({"url":3})").status, 400);
}

// Ids are used again after a removal: undoing an old addition removes the
// favourite only while it is still the station added.
TEST_F(RadioTest, UndoingAnAdditionWhoseIdWasUsedAgain) {
  Open({});
  Ctx ctx = withBatch(Ctx(), *journal_, msg::Raw("lot"), "manual");
  auto x = radio_->stations.AddFavoriteStation(
      ctx, 0, Station{.uuid = "ux", .name = "X", .url = "http://a/x"});
  ASSERT_TRUE(x) << x.error().Text();
  ASSERT_TRUE(radio_->stations.RemoveFavoriteStation(Ctx(), 0, x->id));
  Station y = Added(0, Station{.name = "Y", .url = "http://a/y"});
  ASSERT_EQ(y.id, x->id);
  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);

  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(undone->errors, std::vector<std::string>{"X : favori modifié depuis, laissé tel quel"});
  EXPECT_EQ(FavoriteIDs(0), std::vector<int64_t>{y.id});
}

// A title is recorded on a relay's thread: a database that another writer
// holds keeps it 5 s at most, whatever the pool's own busy time-out, and the
// title is lost rather than the listener held.
TEST_F(RadioTest, RecordingATitleGivesUpAfterFiveSeconds) {
  auto patient = sqlite::DB::Open(dir_ / "db.sqlite", {.busy_timeout_ms = 60000, .wal = true});
  ASSERT_TRUE(patient) << patient.error().Text();
  RadioStations stations(**patient, *journal_);
  const Station station{.uuid = "u1", .name = "One", .url = "http://a/1"};
  auto holder = db_->BeginImmediate();
  ASSERT_TRUE(holder) << holder.error().Text();
  std::atomic<bool> returned{false};
  std::thread relay([&] {
    stations.recordTitle("A - B", station);
    returned = true;
  });
  // The write lock is held until the recording gives up, 20 s at most.
  for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(100ms);
  bool gaveUp = returned.load();
  ASSERT_TRUE(holder->Rollback());
  relay.join();
  EXPECT_TRUE(gaveUp);
  auto history = stations.StationHistory(Ctx(), station);
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->empty());
  stations.recordTitle("A - B", station);
  history = stations.StationHistory(Ctx(), station);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

TEST_F(RadioTest, UndoingARemovalAddsTheStationAgainLast) {
  Open({});
  Station kept = Added(0, Station{.uuid = "u0", .name = "Kept", .url = "http://a/0"});
  Station s = Added(0, Station{.uuid = "u1", .name = "Gone", .url = "http://a/1", .codec = "MP3"});
  Station after = Added(0, Station{.name = "After", .url = "http://a/2"});
  Answer a = Call("DELETE", "/api/v1/radio/favorites/" + std::to_string(s.id));
  EXPECT_EQ(a.status, 204);
  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->front().title, "Radio retirée des favoris");
  auto detail = journal_->JournalDetail(Ctx(), batches->front().id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->entries.at(0).description, "Radio retirée des favoris : Gone");

  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->undone, 1);
  auto list = radio_->stations.FavoriteStations(Ctx(), 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, kept.id);
  EXPECT_EQ((*list)[1].id, after.id);
  EXPECT_EQ((*list)[2].uuid, "u1");
  EXPECT_EQ((*list)[2].codec, "MP3");
  EXPECT_NE((*list)[2].id, s.id);
  // The undo recorded nothing.
  auto again = journal_->List(Ctx(), 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(RadioTest, HiddenStations) {
  OpenOnMirror();
  Mirror().Route("/json/stations/search", 200,
                 R"([{"stationuuid":"u1","name":"One","url":"http://a/1"},
                     {"stationuuid":"","name":"by address","url":"http://a/2"}])");
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& s : Call("GET", "/api/v1/radio/search").json) out.push_back(s["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"One", "by address"}));
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden", "{}").json.value("error", ""),
            "station sans identifiant ni adresse");
  EXPECT_EQ(
      Call("POST", "/api/v1/radio/hidden", R"({"station":{"name":"x"},"hidden":true})").status,
      400);
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden",
                 R"({"station":{"uuid":"u1","name":"One","url":"http://a/1"},"hidden":true})")
                .status,
            204);
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden",
                 R"({"station":{"name":"by address","url":"http://a/2"},"hidden":true})")
                .status,
            204);
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(Mirror().Paths().size(), 1u);  // served from the cache
  EXPECT_EQ(Call("GET", "/api/v1/radio/hidden").json,
            Json::parse(R"([{"name":"by address","url":"http://a/2","favorite":false},
                            {"uuid":"u1","name":"One","url":"http://a/1","favorite":false}])"));
  EXPECT_EQ(
      Call("POST", "/api/v1/radio/hidden", R"({"station":{"uuid":"u1"},"hidden":false})").status,
      204);
  EXPECT_EQ(names(), std::vector<std::string>{"One"});
}

TEST_F(RadioTest, BodiesAreLimited) {
  Open({});
  auto named = [](size_t n) {
    return R"({"url":"http://a/1","name":")" + std::string(n, 'x') + "\"}";
  };
  struct Case {
    std::string body;
    int status;
    size_t favorites;  // afterwards
  } cases[] = {
      {named(2 << 20), 400, 0},
      // The body is one value, nothing after it.
      {named(1) + " {}", 400, 0},
      // Past the usual limit of an API body, within the radio's.
      {named(100000), 200, 1},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/v1/radio/favorites", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40) << ": " << a.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(a.json.value("error", ""), "corps JSON invalide");
    }
    EXPECT_EQ(FavoriteIDs(0).size(), c.favorites);
  }
}

// ---- Titles heard

TEST_F(RadioTest, TitleHistory) {
  Open({});
  Station one{.uuid = "u1"};
  Station other{.url = "http://a/1"};
  for (const char* t : {"A", "A", "B", "A"}) radio_->stations.recordTitle(t, one);
  radio_->stations.recordTitle("A", other);
  auto titles = [&](const Station& s) {
    std::vector<std::string> out;
    auto h = radio_->stations.StationHistory(Ctx(), s);
    EXPECT_TRUE(h);
    if (h) {
      for (const RadioTitle& t : *h) out.push_back(t.title);
    }
    return out;
  };
  EXPECT_EQ(titles(one), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(titles(other), std::vector<std::string>{"A"});
  for (int i = 1; i <= 50; ++i) radio_->stations.recordTitle("t" + std::to_string(i), one);
  auto h = titles(one);
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "t50");
  EXPECT_EQ(h.back(), "t1");
  EXPECT_EQ(titles(other), std::vector<std::string>{"A"});
}

TEST_F(RadioTest, PlayedFavourites) {
  Open({});
  Station byUUID = Added(1, Station{.uuid = "u1", .url = "http://a/1"});
  Station byURL = Added(1, Station{.url = "http://a/2"});
  Station theirs = Added(2, Station{.uuid = "u1", .url = "http://a/1"});
  radio_->stations.markPlayed(Ctx(), 1, Station{.uuid = "u1", .url = "http://other/"});
  radio_->stations.markPlayed(Ctx(), 1, Station{.uuid = "u9", .url = "http://a/3"});
  auto played = [&](int64_t user, int64_t id) {
    auto s = radio_->stations.favoriteStation(Ctx(), user, id);
    return s ? s->lastPlayed : "?";
  };
  EXPECT_NE(played(1, byUUID.id), "");
  EXPECT_EQ(played(1, byURL.id), "");
  EXPECT_EQ(played(2, theirs.id), "");
  radio_->stations.markPlayed(Ctx(), 1, Station{.url = "http://a/2"});
  EXPECT_NE(played(1, byURL.id), "");
}

}  // namespace
}  // namespace sumbra
