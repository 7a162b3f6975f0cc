// The catalogue search against a scripted catalogue, the episode relay
// against a scripted media host, and the renderer item of an episode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/http/client_testutil.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/http/server_testutil.h"
#include "core/httpclient/httpclient.h"
#include "features/online.h"
#include "features/podcast/podcast.h"
#include "features/podcast/podcast_testutil.h"
#include "tests/support/endless_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using podcasttest::FakeHost;
using podcasttest::SubscriptionTest;

// The tests append "&term=..." to this, which gives the parameters in alphabetical order: country,
// entity, limit, media, term. The country stands in lower case here even for a request that gives
// "FR".
constexpr std::string_view kSearchPath = "/search?country=fr&entity=podcast&limit=40&media=podcast";

// Replaces the base fixture's podcasts, episodes and mux with ones linked to a scripted catalogue,
// a streaming client and a play hook that records instead of playing. A test then goes through the
// mux or calls the objects directly. The clock handed to the catalogue side is manual, so a paced
// search moves on when a test advances it.
class RelayTest : public SubscriptionTest {
 protected:
  void SetUp() override {
    SubscriptionTest::SetUp();
    // Compression is off so that the lengths and ranges the host states count the same bytes the
    // client receives. The guard is shared with the tests, which must allow a host's address in it
    // before the relay may reach it.
    stream_ = std::make_unique<httpclient::Client>(httpclient::Options{.header_timeout = 15s,
                                                                       .compressed = false,
                                                                       .http1_only = true,
                                                                       .receive_buffer = 32 << 10,
                                                                       .guard = &guard_});
    // The catalogue is a configured service: its client has no guard.
    catalogClient_ = std::make_unique<httpclient::Client>(httpclient::Options{.timeout = 20s});
    online_ = std::make_unique<Online>(*catalogClient_,
                                       OnlineServices{.itunesAPI = catalog_.URL("")}, clock_);
    // The route handlers hold references to the podcasts and the episodes, so the old mux goes
    // before either of them is replaced.
    mux_.reset();
    // The links carry raw pointers to the two objects, which are therefore built first and must
    // stay in place while the podcasts and episodes use them. The LAN address is fixed so that
    // PlayEpisodeOn can compare whole URLs.
    PodcastLinks links{.online = online_.get(),
                       .stream = stream_.get(),
                       .lanURL = [] { return Result<std::string>("http://192.168.7.2:7745"); },
                       .playItem =
                           [this](const Ctx&, const std::string& rid, remoteItem item) {
                             // Recorded in the order of the calls. The Ok tells the caller that
                             // the renderer took the item.
                             played_.emplace_back(rid, std::move(item));
                             return Ok();
                           }};
    // The old episodes were built on the old podcasts, which the next assignment destroys, so they
    // have to go first.
    episodes_.reset();
    podcasts_ = std::make_unique<Podcasts>(*db_, *client_, links);
    episodes_ = std::make_unique<PodcastEpisodes>(*db_, *podcasts_, *libraries_, *client_, links);
    mux_ = std::make_unique<http::Mux>();
    // Registration captures both objects by reference, so it comes once they have their final
    // place.
    RegisterPodcastRoutes(*mux_, *podcasts_, *episodes_);
  }

  // Writes the row straight to the database, so no feed is fetched. The user decides who follows
  // the feed; 0 is the user of a request without one. The fixed title "Show" comes back as artist
  // and album in PlayEpisodeOn. On a database failure the test is marked failed and the id is 0.
  int64_t AddPodcast(int64_t user, const std::string& feed, const std::string& image = "") {
    auto r = db_->Exec(
        "INSERT INTO podcasts (user_id, feed_url, title, image, added) "
        "VALUES (?, ?, 'Show', ?, '2024-01-01T00:00:00Z')",
        user, feed, image);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_id : 0;
  }
  // The address serves as the guid too, so episodes of one podcast with different addresses have
  // different guids. The 90000 ms are the 90 s that PlayEpisodeOn expects, and the mime is what
  // the relay falls back on when the host gives no useful type.
  int64_t AddEpisode(int64_t podcast, const std::string& url,
                     const std::string& mime = "audio/mpeg", const std::string& image = "") {
    auto r = db_->Exec(
        "INSERT INTO podcast_episodes (podcast_id, guid, title, audio_url, mime, image, "
        "duration_ms) VALUES (?, ?, 'Ep', ?, ?, ?, 90000)",
        podcast, url, url, mime, image);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_id : 0;
  }

  // The relay's answer to one request, with the request's own headers.
  struct Relayed {
    int status;
    http::Headers header;
    std::string body;
  };
  // Calls the mux directly, with no server or socket on the client's side, and collects the answer
  // in memory. The id is text, so that a test can also send one that is not a number.
  Relayed Stream(const std::string& method, const std::string& id,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r;
    r.method = method;
    r.path = "/api/v1/podcasts/episodes/" + id + "/stream";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::memoryResponse w;
    (*mux_)(w, r);
    return {w.status, w.header, w.BodyText()};
  }

  FakeHost catalog_;
  ManualClock clock_;
  std::unique_ptr<httpclient::Client> stream_;
  std::unique_ptr<httpclient::Client> catalogClient_;
  std::unique_ptr<Online> online_;
  // The renderer's id and the item it was given, oldest first.
  std::vector<std::pair<std::string, remoteItem>> played_;
};

// Forty results as the catalogue gives them: three without a feed, one
// without its large picture, one feed the user follows and its http twin.
std::string catalogAnswer() {
  Json results = Json::array();
  for (int i = 0; i < 40; ++i) {
    // The track count equals the index, so a result can be told by its number of episodes. Show 0
    // has a count of 0, for which the search leaves the field out.
    Json r = {{"collectionName", "Show " + std::to_string(i)},
              {"artistName", "Author"},
              {"artworkUrl600", "https://img.test/600/" + std::to_string(i) + ".jpg"},
              {"artworkUrl100", "https://img.test/100/" + std::to_string(i) + ".jpg"},
              {"primaryGenreName", "Jazz"},
              {"trackCount", i},
              {"kind", "podcast"},
              {"feedUrl", "https://feeds.test/" + std::to_string(i)}};
    // Without a feed a result cannot be followed, and the search drops it: 40 results become 37.
    // Those behind a dropped one move up, so Show 4 lands at index 3 and Show 39 at index 36.
    if (i == 3 || i == 17 || i == 30) r.erase("feedUrl");
    if (i == 5) r["artworkUrl600"] = "";
    // Show 9 takes the address of Show 8 with the other scheme, which tests that the two are
    // neither merged nor both marked as followed.
    if (i == 9) r["feedUrl"] = "http://feeds.test/8";
    results.push_back(r);
  }
  return DumpJSON(Json{{"resultCount", 40}, {"results", results}});
}

// Two kinds of term are answered without asking the catalogue: a blank one, and one that is itself
// a feed address. No catalogue answer is scripted, and the count at the end proves that none was
// asked for.
TEST_F(RelayTest, SearchWithoutTheCatalogue) {
  AddPodcast(0, "https://feeds.test/x");
  // The term decodes to two spaces, which count as no term at all: the answer is an empty list,
  // not an error.
  Answer blank = Call("GET", "/api/v1/podcasts/search?term=%20%20");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.json, Json::array());
  // Even a followed feed typed as the term is only the address.
  Answer typed = Call("GET", "/api/v1/podcasts/search?term=%20feed://feeds.test/x%20");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(
      typed.json,
      Json::parse(
          R"([{"title":"feed://feeds.test/x","feedUrl":"https://feeds.test/x","subscribed":false}])"));
  EXPECT_EQ(catalog_.Count(), 0);
}

// The first search is followed from the request sent to the catalogue to the list given to the
// client. The second one checks only the pacing and the handling of a bad country.
TEST_F(RelayTest, SearchReadsTheCatalogue) {
  // The calls carry no user and so search as user 0, whose subscription must show up in the
  // results with its id.
  const int64_t followed = AddPodcast(0, "https://feeds.test/8");
  AddPodcast(4, "https://feeds.test/10");  // another user's
  // The client's "FR" and "jazz%20club" reach the catalogue as "fr" and "jazz+club". The answer is
  // read as JSON although its type says JavaScript.
  catalog_.HTTP(std::string(kSearchPath) + "&term=jazz+club", 200,
                "Content-Type: text/javascript\r\n", catalogAnswer());
  Answer a = Call("GET", "/api/v1/podcasts/search?term=jazz%20club&country=FR");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string req = catalog_.LastRequest();
  EXPECT_NE(req.find("\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n"), std::string::npos);
  for (const char* absent : {"Accept-Language", "Authorization", "Cookie"}) {
    EXPECT_EQ(req.find(absent), std::string::npos) << req;
  }

  // An assertion rather than an expectation, because the checks below index into the list up to
  // 36.
  ASSERT_EQ(a.json.size(), 37u);
  std::vector<std::string> titles;
  for (const Json& r : a.json) titles.push_back(r["title"]);
  EXPECT_EQ(titles[2], "Show 2");
  EXPECT_EQ(titles[3], "Show 4");
  EXPECT_EQ(titles[36], "Show 39");
  // The whole object is compared, so it also proves what is left out: no episode count for 0
  // tracks, and no id for a feed that is not followed.
  EXPECT_EQ(a.json[0], Json::parse(R"({"title":"Show 0","author":"Author",
      "feedUrl":"https://feeds.test/0","image":"https://img.test/600/0.jpg","genre":"Jazz",
      "subscribed":false})"));
  // Index 4 is Show 5, since Show 3 was dropped. Its large picture is blank, so the small one
  // takes its place.
  EXPECT_EQ(a.json[4]["image"], "https://img.test/100/5.jpg");
  EXPECT_EQ(a.json[4]["episodes"], 5);
  EXPECT_EQ(a.json[7]["feedUrl"], "https://feeds.test/8");
  EXPECT_EQ(a.json[7]["subscribed"], true);
  EXPECT_EQ(a.json[7]["id"], followed);
  // The http twin stays a result of its own. Following the https address does not make it
  // followed, so the scheme counts in the comparison.
  EXPECT_EQ(a.json[8]["feedUrl"], "http://feeds.test/8");
  EXPECT_EQ(a.json[8]["subscribed"], false);
  EXPECT_FALSE(a.json[8].contains("id"));
  EXPECT_EQ(a.json[9]["subscribed"], false);  // followed by someone else

  // The next search waits for its slot, 4 s after the first; a country that
  // is not two letters is left out.
  catalog_.HTTP("/search?entity=podcast&limit=40&media=podcast&term=jazz", 200, "",
                R"({"results":[]})");
  // The search sleeps on the manual clock until its slot, so it needs a thread of its own while
  // the test moves the time.
  std::thread second([&] {
    Answer b = Call("GET", "/api/v1/podcasts/search?term=jazz&country=FRA");
    EXPECT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(b.json, Json::array());
  });
  // Once the search is known to be asleep, its deadline can be read, and the unchanged count below
  // shows that it had not yet sent anything. Advancing earlier would leave both checks to chance.
  clock_.AwaitWaiters(1);
  // The clock has not moved since the first search, which took its slot at the start, so the
  // second is due 4 s after that.
  EXPECT_EQ(clock_.Waiters(), std::vector<Clock::TimePoint>{ManualClock::kStart + 4s});
  EXPECT_EQ(catalog_.Count(), 1);
  clock_.Advance(4s);
  second.join();
  EXPECT_EQ(catalog_.Count(), 2);
}

// Whatever goes wrong with the catalogue, the client gets a 502, and the message code tells an
// error status from an answer that could not be read.
TEST_F(RelayTest, SearchFailures) {
  // One count given as text spoils the whole answer, not just its own result. The body of the last
  // case is valid JSON, but its spaces alone fill the size limit, so the closing brackets lie
  // beyond it and the part that is read does not parse.
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Only the beginning of the message. For an unreadable answer, what follows the colon is not
    // fixed here.
    std::string error;
  } cases[] = {
      {"overload", 429, "{}", "catalogue des podcasts : erreur 429"},
      {"not json", 200, "<html>", "catalogue des podcasts : "},
      {"a number as text", 200, R"({"results":[{"feedUrl":"a","trackCount":"3"}]})",
       "catalogue des podcasts : "},
      {"cut", 200, R"({"results":[)" + std::string(kMaxCatalogBytes, ' ') + "]}",
       "catalogue des podcasts : "},
  };
  int searches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog_.HTTP(std::string(kSearchPath) + "&term=x", c.status, "", c.body);
    // Each search's slot comes 4 s after the last; the clock gets there first.
    clock_.Advance(70s);
    Answer a = Call("GET", "/api/v1/podcasts/search?term=x&country=fr");
    ++searches;
    EXPECT_EQ(a.status, 502);
    EXPECT_TRUE(a.json.value("error", "").starts_with(c.error)) << a.body;
    if (c.status == 429) {
      EXPECT_EQ(a.json["errorMsg"]["code"], "podcast.catalogStatus");
      // Any iTunes request waits until 60 s after the answer.
      auto slot = online_->itunesPacer().take(Ctx());
      ASSERT_TRUE(slot);
      // The pacer hands out the time of the slot without sleeping until it, so it can be compared
      // with the clock, which still shows the moment of the 429.
      EXPECT_EQ(*slot, clock_.Now() + 60s);
    } else {
      EXPECT_EQ(a.json["errorMsg"]["code"], "podcast.catalogError");
    }
  }
  // One request for each search: a failed one is not tried again.
  EXPECT_EQ(catalog_.Count(), searches);

  // Nothing is expected to listen on this port, so the connection itself fails, unlike in the
  // cases above, where the catalogue did answer.
  online_ = std::make_unique<Online>(*catalogClient_,
                                     OnlineServices{.itunesAPI = "http://127.0.0.1:1"}, clock_);
  // As in SetUp, the mux and the episodes go before the podcasts they refer to. They are not
  // rebuilt, so from here on the test calls the podcasts directly.
  mux_.reset();
  episodes_.reset();
  podcasts_ = std::make_unique<Podcasts>(*db_, *client_, PodcastLinks{.online = online_.get()});
  auto down = podcasts_->SearchPodcasts(Ctx(), 0, "x", "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(msg::Is(down.error(), "podcast.catalogUnreachable")) << down.error().Text();
}

// What the relay passes on, in both directions. The podcast belongs to user 3 while the requests
// carry no user, so the stream is found by the episode's id alone.
TEST_F(RelayTest, RelaysTheHostsAnswer) {
  const int64_t ep = AddEpisode(AddPodcast(3, "https://feeds.test/a"), host_.URL("/ep.mp3"));
  const std::string id = std::to_string(ep);
  const std::string features = std::string(kEpisodeFeatures);
  // A missing type, or one of the two octet-stream ones, gives way to the mime stored with the
  // episode; other types pass unchanged, parameters included. The 206 is announced as accepting
  // byte ranges even though the host sent no such header.
  struct Case {
    std::string name;
    int hostStatus;
    std::string hostHeaders;
    std::string body;
    int status;  // of the relay
    std::string type;
    std::string acceptRanges;
  } cases[] = {
      {"range", 206, "Content-Type: audio/mpeg\r\nContent-Range: bytes 1000-1009/1010\r\n",
       "0123456789", 206, "audio/mpeg", "bytes"},
      {"unknown type", 200, "Content-Type: application/octet-stream\r\n", "abc", 200, "audio/mpeg",
       ""},
      {"other unknown type", 200, "Content-Type: binary/octet-stream\r\nAccept-Ranges: none\r\n",
       "abc", 200, "audio/mpeg", "none"},
      {"no type", 200, "", "abc", 200, "audio/mpeg", ""},
      {"type with parameter", 200, "Content-Type: audio/mpeg; charset=x\r\n", "abc", 200,
       "audio/mpeg; charset=x", ""},
      {"range not satisfiable", 416, "Content-Type: text/plain\r\nContent-Range: bytes */1010\r\n",
       "no such range", 416, "text/plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.HTTP("/ep.mp3", c.hostStatus,
               c.hostHeaders + "ETag: \"e1\"\r\nLast-Modified: Tue, 05 Mar 2024 14:00:00 GMT\r\n",
               c.body);
    // Of these four headers only Range and If-Range go on to the host. The cookie is the client's
    // business with this server, and a compressed answer would upset the lengths and ranges.
    Relayed a = Stream("GET", id,
                       {{"Range", "bytes=1000-"},
                        {"If-Range", "\"e1\""},
                        {"Cookie", "session=1"},
                        {"Accept-Encoding", "gzip"}});
    // A 416 passes with the host's own text, because the client asked for the range and has to
    // learn the real size. RelayFailures has the statuses that become a 502.
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.header.Get("Accept-Ranges"), c.acceptRanges);
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.header.Get("ETag"), "\"e1\"");
    EXPECT_EQ(a.header.Get("Last-Modified"), "Tue, 05 Mar 2024 14:00:00 GMT");
    size_t range = c.hostHeaders.find("Content-Range: ");
    // The header's name with its colon and space is 15 characters long, and the value runs up to
    // the carriage return: "bytes 1000-1009/1010" in the first case.
    EXPECT_EQ(a.header.Get("Content-Range"),
              range == std::string::npos
                  ? ""
                  : c.hostHeaders.substr(range + 15, c.hostHeaders.find('\r', range) - range - 15));
    EXPECT_EQ(a.header.Get("Contentfeatures.dlna.org"), features);
    std::string req = host_.LastRequest();
    EXPECT_TRUE(req.starts_with("GET /ep.mp3 ")) << req;
    EXPECT_NE(req.find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nIf-Range: \"e1\"\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n"), std::string::npos);
    EXPECT_EQ(req.find("Cookie"), std::string::npos) << req;
    EXPECT_EQ(req.find("gzip"), std::string::npos) << req;
  }
  // The header names travel in their canonical form.
  bool canonical = false;
  // The names are compared exactly as stored. The loop's reference to the header keeps the whole
  // temporary answer alive until the loop ends.
  for (const auto& f : Stream("GET", id).header) {
    if (f.first == "Contentfeatures.dlna.org") canonical = true;
  }
  EXPECT_TRUE(canonical);

  // HEAD is forwarded as HEAD and answered with the headers alone.
  host_.HTTP("/ep.mp3", 200, "Content-Type: audio/mpeg\r\n", "abcdef");
  // The route is registered for GET alone; the mux hands it HEAD requests too.
  Relayed head = Stream("HEAD", id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is still that of the file, 6 for "abcdef", so a player can learn the size without
  // fetching the body.
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  EXPECT_TRUE(host_.LastRequest().starts_with("HEAD /ep.mp3 ")) << host_.LastRequest();
  // Without a Range the host is asked for the whole file.
  EXPECT_EQ(host_.LastRequest().find("Range"), std::string::npos);
}

// Failures are answered with a JSON error of the relay's own, whether they come before the host is
// asked or from the host's status.
TEST_F(RelayTest, RelayFailures) {
  const int64_t podcast = AddPodcast(3, "https://feeds.test/a");
  const int64_t ep = AddEpisode(podcast, host_.URL("/ep.mp3"));
  // A loopback address that this test does not allow in the guard. The error must speak of a
  // refused address, not of a failed connection.
  const int64_t refused = AddEpisode(podcast, "http://127.0.0.1:1/api/v1/health");
  const int64_t bad = AddEpisode(podcast, "not an address");
  // The host's status does not become the relay's: 404, 500 and even 304 turn into a 502, with the
  // number kept in the message. A bad or unknown id is the client's mistake and keeps its 400 or
  // 404.
  struct Case {
    std::string name;
    std::string id;
    int hostStatus;  // 0: the host is not asked
    int status;
    std::string error;
  } cases[] = {
      {"host 404", std::to_string(ep), 404, 502, "épisode : réponse 404 de l'hébergeur"},
      {"host 500", std::to_string(ep), 500, 502, "épisode : réponse 500 de l'hébergeur"},
      {"host 304", std::to_string(ep), 304, 502, "épisode : réponse 304 de l'hébergeur"},
      {"bad id", "x", 0, 400, "identifiant invalide"},
      {"unknown", "99999", 0, 404, "épisode introuvable"},
      {"refused address", std::to_string(refused), 0, 502, "épisode injoignable : adresse refusée"},
      {"no address", std::to_string(bad), 0, 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hostStatus != 0) host_.HTTP("/ep.mp3", c.hostStatus, "", "host text");
    // The host counts across all the cases, so each one looks at the difference: 1 means a single
    // request without a retry, 0 that the relay gave up before connecting.
    int before = host_.Count();
    Relayed a = Stream("GET", c.id);
    EXPECT_EQ(a.status, c.status);
    auto j = ParseJSON(a.body);
    // The host's own text must not come through. It is not JSON, so a relay that passed it on
    // would fail here.
    ASSERT_TRUE(j) << a.body;
    EXPECT_TRUE(j->value("error", "").starts_with(c.error)) << a.body;
    EXPECT_EQ(host_.Count() - before, c.hostStatus != 0 ? 1 : 0);
  }
}

// A client that goes away after its first piece.
struct leavingClient final : http::ResponseWriter {
  http::Headers header;
  std::vector<size_t> writes;
  int status = 0;
  http::Headers& Header() override { return header; }
  void WriteHeader(int code) override { status = code; }
  Status Write(std::span<const uint8_t> data) override {
    // The size is noted before the write can fail, so the refused write counts as well. A copy
    // that stops at the first error leaves exactly two entries.
    writes.push_back(data.size());
    if (writes.size() > 1) return Error::Plain("gone");
    return Ok();
  }
};

TEST_F(RelayTest, AClientThatLeavesEndsTheCopy) {
  const int64_t ep = AddEpisode(AddPodcast(0, "https://feeds.test/a"), host_.URL("/ep.mp3"));
  // The 3 MiB are meant to take more than one write; a body that fitted in one would never meet
  // the failing second write.
  host_.HTTP("/ep.mp3", 200, "Content-Type: audio/mpeg\r\n", std::string(3 << 20, 'a'));
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/podcasts/episodes/" + std::to_string(ep) + "/stream";
  leavingClient w;
  (*mux_)(w, r);
  EXPECT_EQ(w.status, 200);
  // None after the client has gone, and none larger than the buffer.
  ASSERT_EQ(w.writes.size(), 2u);
  for (size_t n : w.writes) EXPECT_LE(n, kRelayBuffer);
}

// Through the server itself, whose connection frames what the copy hands it:
// the host's length kept, a body of unknown length chunked.
TEST_F(RelayTest, RelaysThroughTheServer) {
  const int64_t ep = AddEpisode(AddPodcast(0, "https://feeds.test/a"), host_.URL("/ep.mp3"));
  // Port 0 lets the system choose a free port, which Addr() gives once the server listens.
  http::Server server(http::ServerOptions{
      .addr = "127.0.0.1:0",
      .handler = [this](http::ResponseWriter& w, http::Request& r) { (*mux_)(w, r); }});
  // Listening comes before the thread starts, so the address is known and connections are accepted
  // by the time the client asks.
  ASSERT_TRUE(server.Listen());
  std::thread serving([&server] { (void)server.Serve(); });
  // Ends the server on every way out of the test, including the early return of a failed
  // assertion. The join has to happen, because destroying a thread that can still be joined ends
  // the program; it comes last, since Serve must first be made to return.
  struct stop {
    http::Server& server;
    std::thread& serving;
    ~stop() {
      server.Shutdown(5s);
      server.Close();
      serving.join();
    }
  } stopAtEnd{server, serving};
  httpclient::Client client;
  std::string media;
  // Running numbers instead of one repeated letter, so that a piece lost, repeated or out of place
  // changes the body. The size, a little over three buffers, makes the copy use at least four.
  for (int i = 0; media.size() < 3 * kRelayBuffer + 1000; ++i) media += std::to_string(i) + ",";
  struct Case {
    std::string name;
    // The raw bytes of the host. In HTTP/1.0 a body without a Content-Length ends when the
    // connection closes, so the relay cannot know its length when it sends its own headers.
    std::string hostAnswer;
    int status;
    std::string body;
    std::string length;  // "" when the answer is chunked
  } cases[] = {
      {"several buffers",
       "HTTP/1.0 200 X\r\nContent-Length: " + std::to_string(media.size()) + "\r\n\r\n" + media,
       200, media, std::to_string(media.size())},
      {"range",
       "HTTP/1.0 206 X\r\nContent-Range: bytes 1000-1099/" + std::to_string(media.size()) +
           "\r\nContent-Length: 100\r\n\r\n" + media.substr(1000, 100),
       206, media.substr(1000, 100), "100"},
      {"empty", "HTTP/1.0 200 X\r\nContent-Length: 0\r\n\r\n", 200, "", "0"},
      {"unknown length", "HTTP/1.0 200 X\r\n\r\n" + media, 200, media, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Answer("/ep.mp3", c.hostAnswer);
    auto a = client.Do(Ctx(), {.url = "http://" + server.Addr() + "/api/v1/podcasts/episodes/" +
                                      std::to_string(ep) + "/stream"});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->status, c.status);
    // Compared as a plain condition so that a failure prints the size and not the whole media.
    EXPECT_TRUE(a->body == c.body) << a->body.size() << " bytes";
    EXPECT_EQ(a->Header("Content-Length"), c.length);
    // The client sees either a length or chunks, never both.
    EXPECT_EQ(a->Header("Transfer-Encoding"), c.length.empty() ? "chunked" : "");
    // None of the scripted answers has a type, so this one comes from the episode's row.
    EXPECT_EQ(a->Header("Content-Type"), "audio/mpeg");
  }
}

// A client that stops reading is cut by the server's time-out for a
// stalled answer, and the copy ends whole with it: the host's connection is
// let go and no socket of the relay stays open. The hosts' client has a
// short set-up limit, whose timer, libcurl's last, passes while the copies
// run.
TEST_F(RelayTest, AStalledClientEndsTheCopyWhole) {
  constexpr int kClients = 4;
  // Used both as the connection limit of the client below and as the length of the sleep, so that
  // the sleep outlasts the limit if either is changed.
  constexpr auto kSetUp = 1s;
  // A long episode, at a host's pace: the copies wait on the host between
  // its pieces, and their timers run there.
  testutil::EndlessHost media("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n",
                              std::string(16384, 'a'), 20ms);
  ASSERT_TRUE(media.ok());
  guard_.AllowForTests(media.Addr());
  httpclient::Client stream({.connect_timeout = kSetUp,
                             .max_idle_per_host = 2,
                             .header_timeout = 15s,
                             .compressed = false,
                             .http1_only = true,
                             .receive_buffer = 32 << 10,
                             .guard = &guard_});
  // Separate episodes, so that the copies run on the client with the short limit. The client, the
  // episodes and the mux are declared before the server, which is therefore destroyed first, while
  // its handler can still use them.
  PodcastEpisodes episodes(*db_, *podcasts_, *libraries_, *client_,
                           PodcastLinks{.stream = &stream});
  http::Mux mux;
  RegisterPodcastRoutes(mux, *podcasts_, episodes);
  const std::string path =
      "/api/v1/podcasts/episodes/" +
      std::to_string(AddEpisode(AddPodcast(0, "https://feeds.test/a"), media.URL("/ep.mp3"))) +
      "/stream";
  http::testing::TestServer server([&mux](http::ResponseWriter& w, http::Request& r) { mux(w, r); },
                                   10s, [](http::ServerOptions& o) { o.idle_timeout = 2s; });
  // Once it answers, the server has all the sockets it keeps.
  ASSERT_TRUE(server.Ask("OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  // The baseline comes after one full exchange; taken earlier, it would miss sockets the server
  // opens once and keeps, and these would look like leaks.
  const int before = testutil::OpenSockets();
  std::vector<std::unique_ptr<http::testing::RawConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<http::testing::RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->ok());
    // And never read.
    clients.back()->Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // All the copies must have reached the host before the sleep, or the timer would not pass while
  // they run.
  ASSERT_TRUE(testutil::WaitUntil([&] { return media.Open() == kClients; }))
      << media.Open() << " host connections";
  // The time the case is about: the copies, begun before, see their timer
  // pass.
  std::this_thread::sleep_for(kSetUp);
  // The clients are still connected here, so it is the server giving up on them, not their
  // leaving, that must bring the host's connections down to none.
  EXPECT_TRUE(testutil::WaitUntil([&] { return media.Open() == 0; }))
      << media.Open() << " host connections left";
  // The clients live in this process, so their own sockets count too and have to be closed before
  // the comparison.
  clients.clear();
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::OpenSockets() <= before; }))
      << testutil::OpenSockets() - before << " sockets left";
}

// A host that sends its head and then nothing, for as long as the client
// may take nothing: the copy ends, and the host's connection is let go.
TEST_F(RelayTest, AHostThatSendsNothingEndsTheCopy) {
  testutil::EndlessHost media("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", "");
  ASSERT_TRUE(media.ok());
  guard_.AllowForTests(media.Addr());
  const std::string path =
      "/api/v1/podcasts/episodes/" +
      std::to_string(AddEpisode(AddPodcast(0, "https://feeds.test/a"), media.URL("/ep.mp3"))) +
      "/stream";
  // Of the two limits only the idle time-out is short: 2 s against 10 minutes. It is the one that
  // has to end this copy within the test's wait.
  http::testing::TestServer server(
      [this](http::ResponseWriter& w, http::Request& r) { (*mux_)(w, r); }, 10min,
      [](http::ServerOptions& o) { o.idle_timeout = 2s; });
  http::testing::RawConn client(server.port());
  ASSERT_TRUE(client.ok());
  client.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait the next check could pass at once, before the relay had even connected.
  ASSERT_TRUE(testutil::WaitUntil([&] { return media.Open() == 1; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return media.Open() == 0; }))
      << "the host's connection is held for ever";
}

// A host that sends its head alone and pauses, sends a little and pauses,
// or sends slowly: the client has the status line and what has come while
// the host still sends nothing more, long before a buffer could fill. The
// copy would wait for a whole buffer for ever (the server's time-out for a
// silent host is longer than the test).
TEST_F(RelayTest, WhatHasComeGoesOut) {
  // The blank line that ends the head is missing on purpose; each case adds it after its own
  // headers.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n";
  // In the first two cases the host sends nothing more, so the mark is already in its answer: the
  // blank line after the head, or the "END|" that completes 4096 bytes (4092 + 4). In the third,
  // 10 bytes go out every 100 ms, so three marks take about a third of a second.
  struct Case {
    const char* name;
    std::string answer;  // the host's head and first bytes
    std::string piece;   // then sent again and again, if any
    std::chrono::milliseconds pace;
    std::string mark;  // the end of each piece
    int pieces;        // that the client waits for
  } cases[] = {
      {"the head then a pause", head + "Content-Length: 1000000\r\n\r\n", "", 0ms, "\r\n\r\n", 1},
      {"4 KB then a pause",
       head + "Content-Length: 1000000\r\n\r\n" + std::string(4092, 'a') + "END|", "", 0ms, "END|",
       1},
      {"100 bytes a second", head + "\r\n", std::string(9, 'b') + "|", 100ms, "|", 3},
  };
  const int64_t podcast = AddPodcast(0, "https://feeds.test/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EndlessHost media(c.answer, c.piece, c.pace);
    ASSERT_TRUE(media.ok());
    guard_.AllowForTests(media.Addr());
    const std::string path = "/api/v1/podcasts/episodes/" +
                             std::to_string(AddEpisode(podcast, media.URL("/ep.mp3"))) + "/stream";
    http::testing::TestServer server(
        [this](http::ResponseWriter& w, http::Request& r) { (*mux_)(w, r); }, 10min,
        [](http::ServerOptions& o) { o.idle_timeout = 10min; });
    http::testing::RawConn client(server.port());
    ASSERT_TRUE(client.ok());
    client.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = client.ReadUntil(c.mark, c.pieces, testutil::kWaitLimit);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    int marks = 0;
    // More pieces may have come than were waited for, hence the comparison below with "at least".
    for (size_t at = got.find(c.mark); at != std::string::npos; at = got.find(c.mark, at + 1)) {
      ++marks;
    }
    EXPECT_GE(marks, c.pieces);
    // With a pause, the body so far is known exactly: what follows the four characters of the
    // blank line in the host's answer. In the slow case it is still growing and has no fixed value
    // to compare.
    if (c.piece.empty()) {
      EXPECT_EQ(http::testing::BodyOf(got), c.answer.substr(c.answer.find("\r\n\r\n") + 4));
    }
    // Still under way: the host has not ended it.
    EXPECT_EQ(media.Open(), 1);
  }
}

// Checks the item handed to the renderer, field by field, for an audio episode with its own
// picture and a video episode without one.
TEST_F(RelayTest, PlayEpisodeOn) {
  const int64_t podcast = AddPodcast(0, "https://feeds.test/a", "https://img.test/show.jpg");
  const int64_t audio =
      AddEpisode(podcast, "https://media.test/1.mp3", "audio/mpeg", "https://img.test/ep.jpg");
  const int64_t video = AddEpisode(podcast, "https://media.test/2.mp4", "video/mp4");

  ASSERT_TRUE(episodes_->PlayEpisodeOn(Ctx(), "dlna-a", 0, audio, 12.75));
  ASSERT_TRUE(episodes_->PlayEpisodeOn(Ctx(), "cast-b", 0, video, 0));
  // Another user's episode is not found and nothing plays.
  Status other = episodes_->PlayEpisodeOn(Ctx(), "dlna-a", 5, audio, 0);
  ASSERT_FALSE(other);
  EXPECT_TRUE(msg::Is(other.error(), "podcast.episodeNotFound"));
  // Two items for three calls: the refused one never reached the play hook.
  ASSERT_EQ(played_.size(), 2u);

  const auto& [rid, item] = played_[0];
  EXPECT_EQ(rid, "dlna-a");
  // The renderer is sent to the relay at the LAN address, not to the media host in the episode's
  // row.
  const std::string url =
      "http://192.168.7.2:7745/api/v1/podcasts/episodes/" + std::to_string(audio) + "/stream";
  // An item for an episode is known by its episode id alone; the track and tuning ids stay unset.
  EXPECT_EQ(item.trackID, 0);
  EXPECT_EQ(item.tuningID, "");
  EXPECT_EQ(item.episodeID, audio);
  EXPECT_EQ(item.position, 12.75);
  EXPECT_EQ(item.dlna.URL, url);
  EXPECT_EQ(item.dlna.MIME, "audio/mpeg");
  EXPECT_EQ(item.dlna.Title, "Ep");
  // The podcast's title fills both the artist and the album, since an episode has neither.
  EXPECT_EQ(item.dlna.Artist, "Show");
  EXPECT_EQ(item.dlna.Album, "Show");
  EXPECT_EQ(item.dlna.ImageURL, "https://img.test/ep.jpg");
  EXPECT_EQ(item.dlna.Duration, 90s);
  EXPECT_FALSE(item.dlna.Video);
  EXPECT_FALSE(item.dlna.Live);
  EXPECT_EQ(item.cast.URL, url);
  // The same position in another unit: 12.75 s are 12750 ms.
  EXPECT_EQ(item.cast.Start, 12750ms);
  EXPECT_EQ(item.cast.HLSSegmentFormat, "");
  EXPECT_TRUE(item.error.IsNil());
  EXPECT_EQ(item.queue, nullptr);

  const remoteItem& film = played_[1].second;
  // This episode was added without a picture, so the podcast's is used, for both kinds of
  // renderer.
  EXPECT_EQ(film.dlna.ImageURL, "https://img.test/show.jpg");
  EXPECT_EQ(film.cast.ImageURL, "https://img.test/show.jpg");
  EXPECT_TRUE(film.dlna.Video);
  EXPECT_TRUE(film.cast.Video);
  EXPECT_EQ(film.cast.MIME, "video/mp4");
}

}  // namespace
}  // namespace sumbra
