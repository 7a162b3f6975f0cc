/*
 * Checks how the radio directory is searched, cached and reached through its mirrors, and what the
 * routes answer when it fails. A query goes from a route or a direct call to the cache and, when
 * that has no fresh answer, to the mirrors in their current order. Fake TLS servers stand in for
 * the mirrors and the discovery, and note what they receive, so the tests count requests as well
 * as compare answers. Their routes must be set before the call that needs them. The cached answers
 * are shared between users, whose hidden stations and favourites are applied afterwards.
 */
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
#include "features/radio/radio_routes_testutil.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testutil::TLSFake;

// ---- The directory

TEST_F(RadioTest, SearchKeysSentToTheDirectory) {
  OpenOnMirror();
  Mirror().Route("/json/stations/search", 200, "[]");
  // Values are cleaned before they are sent: the name is trimmed, the country put in capitals, the
  // language and tag in small letters. Limits are held between 1 and 200, so 0 gives 1 and 1000
  // gives 200, and an offset of 200000 becomes 100000. An unknown order falls back to
  // "clickcount". The rows share one cache, so the row that expects no request must follow the
  // empty search.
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
    // Drops the requests of the rows before, so that the paths read below belong to this query
    // alone.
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
    // The keys are sent in alphabetical order, which lets the whole path be compared as one
    // string.
    EXPECT_EQ(paths[0], c.sent) << c.query;
  }
  // The last row did send a request, so there is a header to look at here.
  for (const std::string& agent : Mirror().Headers("User-Agent")) EXPECT_EQ(agent, "Sumbra/1.0");
}

TEST_F(RadioTest, SearchResultsKeepOneOfEachStation) {
  testing::RadioParts& radio = OpenOnMirror();
  // Five of these eight remain. "u2" is the twin of "u1": same name but for case and spaces, same
  // country, codec and bitrate. "u3" stays because its bitrate is 192, "u4" has no address and
  // "u8" is hidden below. The null fields must read as absent ones, not as errors.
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
  // This favourite has no uuid, so the result it stands for can be recognised only by its address.
  Station fav = Added(1, Station{.name = "No uuid", .url = "http://a/7"});
  // Another user's choices change nothing of this user's results.
  ASSERT_TRUE(radio.stations.HideStation(Ctx(), 2, true, Station{.uuid = "u1"}));

  // The name is matched by the directory, not here: "Only url" and "Tab FM" stay in the results
  // although the search is for "jazz".
  auto found = radio.directory.SearchStations(Ctx(), 1, "jazz", "", "", "", "", 50, 0);
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> names;
  for (const Station& s : *found) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Radio  Jazz", "Radio Jazz", "Only url", "Tab FM",
                                             "No uuid"}));
  ASSERT_EQ(found->size(), 5u);
  // The resolved address is preferred to the plain one. Where it is null, as for "u5", the plain
  // one is used.
  EXPECT_EQ((*found)[0].url, "http://a/1r");
  EXPECT_EQ((*found)[0].countryCode, "FR");
  // Compared as a whole, to show what is left out: an `hls` of 0 and the empty fields are not
  // written, while `favorite` is there even when false.
  EXPECT_EQ(Json((*found)[0]), Json::parse(R"({"uuid":"u1","name":"Radio  Jazz",
      "url":"http://a/1r","countryCode":"FR","codec":"MP3","bitrate":128,"votes":3,
      "favorite":false})"));
  EXPECT_TRUE((*found)[1].hls);
  EXPECT_EQ((*found)[2].url, "http://a/5");
  EXPECT_TRUE((*found)[4].favorite);
  // The result carries the id of the stored favourite, the one that the favourites' calls take.
  EXPECT_EQ((*found)[4].id, fav.id);

  // The same search for user 2, from the cache: u1 hidden, no favourite.
  Mirror().Forget();
  auto other = radio.directory.SearchStations(Ctx(), 2, "jazz", "", "", "", "", 50, 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(Mirror().Paths().empty());
  ASSERT_FALSE(other->empty());
  // Hidden stations must go before the twins are merged. The other way round, "u1" would first
  // push out "u2" and then be hidden itself, leaving neither.
  EXPECT_EQ(other->front().uuid, "u2");  // u1 hidden, so its twin is the first
  // The favourite of user 1 was marked on that user's results, not in the cached answer.
  for (const Station& s : *other) EXPECT_FALSE(s.favorite) << s.name;
}

TEST_F(RadioTest, BadDirectoryAnswers) {
  testing::RadioParts& radio = OpenOnMirror();
  // Null numbers are accepted. An object in place of the list, a number given as text, a name that
  // is a list, an item that is no object and a body cut short are each refused.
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
  // Gives each case a search of its own, "q0", "q1" and so on; with one name for all, the first
  // good answer would be served from the cache to the rest.
  int n = 0;
  for (const Case& c : cases) {
    Mirror().Route("/json/stations/search", 200, c.body);
    auto found =
        radio.directory.SearchStations(Ctx(), 0, "q" + std::to_string(n++), "", "", "", "", 1, 0);
    EXPECT_EQ(bool(found), c.ok) << c.body;
    if (!found) {
      EXPECT_TRUE(msg::Is(found.error(), "radio.directoryError")) << found.error().Text();
      // `n` has already moved on, so n - 1 names the search that just failed: for the third case
      // "q2". The route turns the failure into a 502.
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
  // At 59 minutes the answer is still fresh, so the mirror has seen one request.
  clock_.Advance(59min);
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 1u);
  // Exactly one hour has now passed, and that is already too old: an answer is kept for less than
  // 60 minutes.
  clock_.Advance(1min);
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 2u);
  // The answer fetched again is cached in its turn, so this call adds no request.
  ASSERT_TRUE(radio.directory.StationFacets(Ctx(), "tags"));
  EXPECT_EQ(count(), 2u);
}

// The cache keeps 64 MiB of answers at most: past that it starts afresh,
// and an answer it held is asked for again.
TEST_F(RadioTest, TheCacheHasAByteBudget) {
  testing::RadioParts& radio = OpenOnMirror();
  // Each answer is 4 MiB of spaces. That is no JSON, but directoryGet hands back the body unread,
  // so the calls succeed.
  Mirror().Route("*", 200, std::string(size_t(4) << 20, ' '));
  auto asked = [&](const std::string& path) {
    auto paths = Mirror().Paths();
    return std::count(paths.begin(), paths.end(), path);
  };
  // 16 answers of 4 MiB make 64 MiB, exactly the budget, which is not yet past it.
  for (int i = 0; i < 16; i++) {
    ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p" + std::to_string(i), {}));
  }
  // 64 MiB held: the first answer still comes from the cache.
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p0", {}));
  EXPECT_EQ(asked("/p0"), 1);
  // A 17th answer would bring the total to 68 MiB, so the cache is emptied and then holds this one
  // alone.
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p16", {}));
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p0", {}));
  EXPECT_EQ(asked("/p0"), 2);
  ASSERT_TRUE(radio.directory.directoryGet(Ctx(), "/p16", {}));
  // "/p16" was stored after the emptying, so it is still held and was asked for just once.
  EXPECT_EQ(asked("/p16"), 1);
}

// The names that the discovery answer lists are another party's choice:
// the mirrors they name are reached through the guard, which refuses this
// machine. Names the configuration gives are trusted, as the discovery
// address itself is.
TEST_F(RadioTest, DiscoveredMirrorsPassTheGuard) {
  TLSFake discovery(MirrorCADir());
  ASSERT_TRUE(discovery.ok());
  // The discovery answers with the address of the fake mirror, which is on this machine and so one
  // that the guard refuses.
  discovery.Route("/json/servers", 200, R"([{"name":")" + Mirror().Addr() + R"("}])");
  Mirror().Route("*", 200, "[]");
  // The client is given a pointer to the guard, which is declared first so that it outlives the
  // client.
  httpclient::Guard guard;
  httpclient::Client guarded(
      {.timeout = 20s, .ca_file = MirrorCADir() + "/ca.pem", .guard = &guard});

  testing::RadioParts& radio =
      Open({.discovery = "https://" + discovery.Addr(), .mirrors = {"d1"}}, &guarded);
  // The default "d1" is absent, which proves that the discovery was reached with the same client
  // and that its list was used.
  EXPECT_EQ(radio.directory.radioServers(Ctx()),
            std::vector<std::string>{"https://" + Mirror().Addr()});
  auto r = radio.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("adresse refusée"), std::string::npos) << r.error().Text();
  // A click reports no error, so the only sign of a refusal is that the mirror received nothing.
  radio.directory.countClick("u1");
  EXPECT_TRUE(Mirror().Paths().empty());

  // Same address and same client as before; only the source of the name differs, and now the
  // request goes through.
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
  // In the first case the repeated "b.test" is kept once, a port is allowed, and names that are
  // empty or hold a slash or an "@" are skipped. One name of the wrong type spoils the whole list
  // instead, and the defaults are used.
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
    // The list of mirrors is worked out once for each radio opened, so every case opens a new one.
    testing::RadioParts& radio = Open({.discovery = base, .mirrors = {"d1", "d2", "d3"}});
    List got = radio.directory.radioServers(Ctx());
    // The mirrors come in a shuffled order, so the list is sorted before it is compared.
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
  // The shuffled order must be known before the routes are set, as the test needs the first server
  // to be the one that fails.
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
  // The server that answered has moved to the front, ahead of the one that failed.
  EXPECT_EQ(radio.directory.radioServers(Ctx()),
            (std::vector<std::string>{servers[1], servers[0]}));
  // Another list than before: "countries" would come from the cache and ask no mirror. The failing
  // server stays at one request because the other is now tried first.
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
  // Only the start of the message is compared, as the rest comes from the refused connection.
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
  // The message is made of two parts: the general one, then the last failure, here the status of
  // the only mirror.
  EXPECT_EQ(r.error().Text(),
            "annuaire des radios injoignable : annuaire des radios : réponse 503");

  // No mirror at all.
  testing::RadioParts& none = Open({});
  r = none.directory.StationFacets(Ctx(), "tags");
  ASSERT_FALSE(r);
  // With an empty list nothing was tried and there is no last failure to name, so this case has a
  // key of its own.
  EXPECT_TRUE(msg::Is(r.error(), "radio.directoryDown"));
}

TEST_F(RadioTest, ACancelledCallerStops) {
  TLSFake other(MirrorCADir());
  ASSERT_TRUE(other.ok());
  testing::RadioParts& radio = Open({.mirrors = {Mirror().Addr(), other.Addr()}});
  (void)radio.directory.radioServers(Ctx());
  // The mirrors were listed just before with a live context, so the cancelled one meets nothing
  // but the requests to them.
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  auto r = radio.directory.StationFacets(ctx, "tags");
  ASSERT_FALSE(r);
  // The cancellation comes back as it is. Counted as a mirror's failure, it would send the request
  // on to the next one and end as "unreachable".
  EXPECT_TRUE(Is(r.error(), Ctx::Canceled())) << r.error().Text();
  EXPECT_FALSE(msg::Is(r.error(), "radio.directoryUnreachable"));
  EXPECT_TRUE(Mirror().Paths().empty());
  EXPECT_TRUE(other.Paths().empty());
}

TEST_F(RadioTest, FilterLists) {
  OpenOnMirror();
  // Only France remains: a blank name and a count of 0 stations each leave an entry out.
  Mirror().Route("/json/countries", 200, R"([
    {"name":"France","iso_3166_1":"fr","stationcount":12},
    {"name":" ","iso_3166_1":"xx","stationcount":3},
    {"name":"Nowhere","iso_3166_1":"nw","stationcount":0}])");
  Mirror().Route("/json/languages", 200, R"([
    {"name":"french","iso_639":"fr","stationcount":9},
    {"name":"klingon","iso_639":null,"stationcount":1}])");
  Mirror().Route("/json/tags", 200, R"([{"name":" jazz","stationcount":4}])");

  // The name of the list is checked before the cache or a mirror is asked, hence the 404 and no
  // request.
  Answer a = Call("GET", "/api/v1/radio/facets/x");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json.value("error", ""), "liste inconnue : x");
  EXPECT_TRUE(Mirror().Paths().empty());

  a = Call("GET", "/api/v1/radio/facets/countries");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, Json::parse(R"([{"code":"FR","name":"France","stations":12}])"));
  a = Call("GET", "/api/v1/radio/facets/languages");
  // Country codes are put in capitals, but language codes stay as received, and a null code is
  // left out of the answer.
  EXPECT_EQ(a.json, Json::parse(R"([{"code":"fr","name":"french","stations":9},
                                    {"name":"klingon","stations":1}])"));
  a = Call("GET", "/api/v1/radio/facets/tags");
  EXPECT_EQ(a.json, Json::parse(R"([{"name":" jazz","stations":4}])"));
  // The countries are asked for without a limit, the languages and tags with one of 300.
  EXPECT_EQ(Mirror().Paths(),
            (std::vector<std::string>{
                "/json/countries?hidebroken=true&order=stationcount&reverse=true",
                "/json/languages?hidebroken=true&limit=300&order=stationcount&reverse=true",
                "/json/tags?hidebroken=true&limit=300&order=stationcount&reverse=true"}));

  Mirror().Route("/json/tags", 200, R"({"error":"x"})");
  // Two hours outlast the hour that answers are kept. Without this the good list of tags would be
  // served again and the bad answer never seen.
  clock_.Advance(2h);
  a = Call("GET", "/api/v1/radio/facets/tags");
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.json.value("error", "").starts_with("annuaire des radios : ")) << a.body;
}

TEST_F(RadioTest, ClicksGoToTheFirstMirror) {
  testing::RadioParts& radio = OpenOnMirror();
  // A station without a uuid cannot be counted, so no request is made.
  radio.directory.countClick("");
  EXPECT_TRUE(Mirror().Paths().empty());
  // The space and the slash are escaped, as "%20" and "%2F", so that the uuid stays one segment of
  // the path.
  radio.directory.countClick("a b/c");
  EXPECT_EQ(Mirror().Paths(), std::vector<std::string>{"/json/url/a%20b%2Fc"});
}

}  // namespace
}  // namespace sumbra
