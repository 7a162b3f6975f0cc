/*
 * Checks podcast fetching, address reading, sorting, subscribing and refreshing against a scripted
 * fake host and a real database. A test first sets what the host answers on a path, then calls the
 * code, either through the HTTP routes or directly on podcasts_, and then compares the reply, the
 * stored rows and the requests the host received. Setting a path again replaces its answer, which
 * is how a feed changes between two refreshes. The routes act as user 0 here, so other users are
 * reached by direct calls. The TLS test at the end builds its own server, client and database.
 */
#include "features/podcast/podcast.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/podcast/podcast_testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using podcasttest::FakeHost;
using podcasttest::FetchFeedTest;
using podcasttest::item;
using podcasttest::rss;
using podcasttest::SubscriptionTest;

TEST_F(FetchFeedTest, ConditionalGet) {
  // The space inside the quotes and the two trailing ones are deliberate: a validator has to go
  // back byte for byte. Trimming it anywhere would break the search further down, which expects
  // the line end right after the second space.
  const std::string etag = "W/\"a b\"  ";
  const std::string modified = "Tue, 05 Mar 2024 14:00:00 GMT";
  host_.HTTP("/feed", 200, "ETag: \"v2\"\r\nLast-Modified: Wed, 06 Mar 2024 10:00:00 GMT\r\n",
             "<rss/>");
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/feed"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->body, "<rss/>");
  EXPECT_EQ(f->url, host_.URL("/feed"));
  EXPECT_EQ(f->etag, "\"v2\"");
  EXPECT_EQ(f->lastModified, "Wed, 06 Mar 2024 10:00:00 GMT");
  EXPECT_FALSE(f->notModified);
  std::string req = host_.LastRequest();
  // Empty validators mean a first fetch: both conditional headers are left out altogether, not
  // sent with empty values.
  EXPECT_EQ(req.find("If-None-Match"), std::string::npos);
  EXPECT_EQ(req.find("If-Modified-Since"), std::string::npos);
  EXPECT_NE(req.find("\r\nUser-Agent: Sumbra/1.0 ("), std::string::npos);
  EXPECT_NE(req.find("\r\nAccept: application/rss+xml, application/atom+xml, "
                     "application/xml;q=0.9, text/xml;q=0.9, */*;q=0.5\r\n"),
            std::string::npos);

  // The 304 carries an ETag of its own that must be ignored. The fetch gives back the validators
  // it was called with, as they describe the copy the caller already holds.
  host_.HTTP("/feed", 304, "ETag: \"other\"\r\n", "");
  f = podcasts_->fetchFeed(Ctx(), host_.URL("/feed"), etag, modified);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->notModified);
  EXPECT_EQ(f->body, "");
  EXPECT_EQ(f->etag, etag);
  EXPECT_EQ(f->lastModified, modified);
  req = host_.LastRequest();
  EXPECT_NE(req.find("\r\nIf-None-Match: " + etag + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nIf-Modified-Since: " + modified + "\r\n"), std::string::npos);
}

TEST_F(FetchFeedTest, RedirectGivesTheFinalAddress) {
  host_.HTTP("/old", 301, "Location: /new/feed.xml\r\n", "");
  host_.HTTP("/new/feed.xml", 200, "", "<rss/>");
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/old"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  // The Location header was relative, yet the result is a full address. Subscribe and
  // RefreshPodcast pass it to parseFeed as the base of the feed's relative links, so it has to be
  // where the body came from and not /old.
  EXPECT_EQ(f->url, host_.URL("/new/feed.xml"));
  EXPECT_EQ(f->etag, "");
}

TEST_F(FetchFeedTest, SizeLimit) {
  // The limit is inclusive: a body of exactly kMaxFeedBytes is returned whole, and one byte more
  // is an error, not a truncated feed.
  host_.HTTP("/max", 200, "", std::string(kMaxFeedBytes, 'x'));
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/max"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->body.size(), kMaxFeedBytes);
  host_.HTTP("/max", 200, "", std::string(kMaxFeedBytes + 1, 'x'));
  f = podcasts_->fetchFeed(Ctx(), host_.URL("/max"), "", "");
  ASSERT_FALSE(f);
  EXPECT_TRUE(msg::Is(f.error(), "podcast.tooLarge"));
  EXPECT_EQ(f.error().Text(), "flux trop grand (plus de 32 Mo)");
}

TEST_F(FetchFeedTest, Failures) {
  host_.HTTP("/gone", 410, "", "gone");
  host_.HTTP("/err", 500, "", "");
  FakeHost inside;  // not allowed: stands for a service of this machine
  inside.HTTP("/", 200, "", "<rss/>");
  // The first address is allowed and the redirect's target is not, so checking just the address
  // the caller gave would let this case through. Each hop has to be checked.
  host_.HTTP("/to-inside", 302, "Location: " + inside.URL("/") + "\r\n", "");
  struct Case {
    std::string url;
    const char* code;
    std::string text;  // its beginning
  } cases[] = {
      {host_.URL("/gone"), "podcast.httpStatus", "flux : réponse 410"},
      {host_.URL("/err"), "podcast.httpStatus", "flux : réponse 500"},
      {inside.URL("/"), "podcast.unreachable", "flux injoignable : "},
      {host_.URL("/to-inside"), "podcast.unreachable", "flux injoignable : "},
      {"http://169.254.169.254/latest", "podcast.unreachable", "flux injoignable : "},
  };
  // Only the beginning of each text is compared, as the unreachable ones continue with a cause
  // that depends on the case. The 169.254 address is link-local, where cloud machines commonly
  // find their metadata service.
  for (const Case& c : cases) {
    auto f = podcasts_->fetchFeed(Ctx(), c.url, "", "");
    ASSERT_FALSE(f) << c.url;
    EXPECT_TRUE(msg::Is(f.error(), c.code)) << c.url << ": " << f.error().Text();
    EXPECT_TRUE(f.error().Text().starts_with(c.text)) << f.error().Text();
  }
  // The error code alone doesn't tell when the refusal came. A count of zero shows that neither
  // the direct address nor the redirect got as far as a request.
  EXPECT_EQ(inside.Count(), 0);
  // No request can be made of this address: its own error, unwrapped.
  auto f = podcasts_->fetchFeed(Ctx(), "not an address", "", "");
  ASSERT_FALSE(f);
  EXPECT_FALSE(msg::Is(f.error(), "podcast.unreachable"));
}

// ---- Subscriptions

TEST(ValidFeedURLTest, Addresses) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"  http://Feeds.test/a.xml ", "http://Feeds.test/a.xml"},
      {"HTTPS://feeds.test/a", "https://feeds.test/a"},
      {"feed://feeds.test:8443/a.xml", "https://feeds.test:8443/a.xml"},
      {"podcast://feeds.test/a", "https://feeds.test/a"},
      {"itpc://feeds.test/a", "https://feeds.test/a"},
      {"pcast://feeds.test/a", "https://feeds.test/a"},
      {"Feed://feeds.test/a", nullptr},
      {"feeds.test/a.xml", nullptr},
      {"http://", nullptr},
      {"ftp://x", nullptr},
  };
  for (const Case& c : cases) {
    auto got = validFeedURL(c.in);
    if (c.out == nullptr) {
      // The streamed text is evaluated only when the assertion fails, so *got is not read while
      // got holds an error.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_TRUE(msg::Is(got.error(), "podcast.badURL"));
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out);
  }
  auto bad = validFeedURL("ftp://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "adresse de flux invalide : « ftp://x » (http ou https attendu)");
}

TEST(SortPodcastsTest, NewestFirstThenTitle) {
  std::vector<Podcast> list = {
      {.id = 1, .title = "zeta", .latest = ""},
      {.id = 2, .title = "Beta", .latest = "2024-01-01T00:00:00Z"},
      {.id = 3, .title = "alpha", .latest = "2024-01-01T00:00:00Z"},
      {.id = 4, .title = "Élan", .latest = "2024-05-01T00:00:00Z"},
      {.id = 5, .title = "Alpha", .latest = "2024-01-01T00:00:00Z"},
  };
  sortPodcasts(list);
  std::vector<int64_t> ids;
  for (const Podcast& p : list) ids.push_back(p.id);
  // 4 has the newest date. 3, 5 and 2 share a date and go by lowercased title: "alpha", "alpha",
  // "beta"; 3 stays ahead of 5 because the sort is stable and 3 came first. 1 has no date, and an
  // empty text is lower than any date, so it comes last.
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 5, 2, 1}));
}

TEST_F(SubscriptionTest, SubscribeKeepsTheAddressTheUserGave) {
  // Three addresses compete here: the one typed, the one redirected to, and the one the feed
  // announces as its new home. Subscribe stores the typed one; an announced move is taken up by
  // RefreshPodcast alone.
  host_.HTTP("/old", 301, "Location: /sub/a.xml\r\n", "");
  host_.HTTP("/sub/a.xml", 200, "ETag: \"e1\"\r\n",
             rss("Show",
                 item("ep1", "Tue, 05 Mar 2024 14:00:00 GMT") +
                     item("ep2", "Wed, 06 Mar 2024 14:00:00 GMT") + item("ep3"),
                 host_.URL("/elsewhere")));
  Answer a = Call("POST", "/api/v1/podcasts", R"({"feedUrl":")" + host_.URL("/old") + "\"}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["feedUrl"], host_.URL("/old"));
  EXPECT_EQ(a.json["title"], "Show");
  EXPECT_EQ(a.json["episodes"], 3);
  // The date is that of ep2. ep3 has none and is stored with an empty text, which loses to any
  // date in MAX.
  EXPECT_EQ(a.json["latest"], "2024-03-06T14:00:00Z");
  EXPECT_FALSE(a.json.contains("error"));
  int64_t id = a.json["id"];
  // item() is given no host, so its audio link is relative. It resolves under /sub/, the directory
  // of the final address, and not next to /old.
  EXPECT_EQ(
      Column("SELECT audio_url FROM podcast_episodes WHERE guid = 'ep1' AND podcast_id = ?", id),
      host_.URL("/sub/ep1.mp3"));
  EXPECT_EQ(Column("SELECT etag FROM podcasts WHERE id = ?", id), "\"e1\"");

  // Subscribing again to a known address returns the existing row before any fetch, so the host's
  // count must not move.
  int requests = host_.Count();
  Answer again = Call("POST", "/api/v1/podcasts", R"({"feedUrl":")" + host_.URL("/old") + "\"}");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["id"], id);
  EXPECT_EQ(host_.Count(), requests);

  // Another user follows the same feed on a row of their own.
  Podcast other = Subscribed(7, host_.URL("/old"));
  EXPECT_NE(other.id, id);
  // The list holds one podcast although two rows now have this address: a feed is unique per user,
  // and user 7's row must not show up for user 0.
  EXPECT_EQ(Call("GET", "/api/v1/podcasts").json.size(), 1u);
}

TEST_F(SubscriptionTest, SubscribeFailures) {
  host_.HTTP("/notfeed", 200, "", "<html><body>hi</body></html>");
  host_.HTTP("/big", 200, "", std::string(kMaxFeedBytes + 1, ' '));
  struct Case {
    std::string body;
    int status;
    std::string text;  // its beginning
  } cases[] = {
      {R"({"feedUrl":"ftp://x"})", 400,
       "adresse de flux invalide : « ftp://x » (http ou https attendu)"},
      {R"({"feedUrl":"Feed://feeds.test/a"})", 400, "adresse de flux invalide"},
      {"{", 400, "corps JSON invalide"},
      {R"({"feedUrl":")" + std::string(2 << 20, 'a') + "\"}", 400, "corps JSON invalide"},
      {R"({"feedUrl":")" + host_.URL("/missing") + "\"}", 502, "flux : réponse 404"},
      {R"({"feedUrl":")" + host_.URL("/big") + "\"}", 502, "flux trop grand (plus de 32 Mo)"},
      {R"({"feedUrl":")" + host_.URL("/notfeed") + "\"}", 502, ""},
      // This machine is no feed host, whatever listens there.
      {R"({"feedUrl":"http://127.0.0.1:7744/x"})", 502, "flux injoignable : "},
  };
  // 400 is for what the client sent: a bad address, broken JSON or a body over the size limit,
  // which reads as broken JSON too. 502 is for what the feed's host did, or for a host that may
  // not be called.
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/v1/podcasts", c.body);
    // The body is cut to 80 characters in the message because one case is over 2 MiB long.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80) << ": " << a.body;
    std::string error = a.json.value("error", "");
    EXPECT_TRUE(error.starts_with(c.text)) << error;
    // A closed port would also give "flux injoignable". The cause has to name the refusal, which
    // shows that the address was turned down and not merely found silent.
    if (c.body.find("7744") != std::string::npos) {
      EXPECT_NE(error.find("adresse refusée"), std::string::npos) << error;
    }
  }
  // The condition holds for every row and is there to use the bound parameter. The count is taken
  // after all the cases: a failed subscription must leave no podcast.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM podcasts WHERE id >= ?", 0), "0");
}

// A feed whose picture is given inline, longer than a tag's attributes may
// take, is subscribed without its picture.
TEST_F(SubscriptionTest, SubscribeWithoutALongInlinePicture) {
  host_.HTTP("/inline", 200, "",
             rss("Inline", "<itunes:image href=\"data:image/jpeg;base64," +
                               std::string(70 * 1024, 'A') + "\"/>" + item("ep1")));
  Answer a = Call("POST", "/api/v1/podcasts", R"({"feedUrl":")" + host_.URL("/inline") + "\"}");
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  EXPECT_EQ(a.json["title"], "Inline");
  // An empty image is left out of the JSON, so the key is missing. The title and the episode count
  // show that the rest of the feed was still read.
  EXPECT_FALSE(a.json.contains("image"));
  EXPECT_EQ(a.json["episodes"], 1);
}

TEST_F(SubscriptionTest, StoreEpisodesKeepsWhatTheFeedNoLongerSays) {
  // The feed has no items, so every episode in the table comes from the storeEpisodes calls below.
  host_.HTTP("/f", 200, "", rss("S", ""));
  Podcast p = Subscribed(0, host_.URL("/f"));
  using feeds::Episode;
  std::vector<Episode> first = {
      {.guid = "a",
       .title = "A",
       .published = "2024-03-05T14:00:00Z",
       .durationMs = 60000,
       .audioUrl = "http://h/a.mp3"},
      {.guid = "b",
       .title = "B",
       .published = "2024-03-06T14:00:00Z",
       .durationMs = 1000,
       .audioUrl = "http://h/b.mp3"},
      {.guid = "a", .title = "second A", .audioUrl = "http://h/a2.mp3"},
  };
  // "a" appears twice in the list. Without the check for guids already seen, the second one would
  // hit the conflict clause and overwrite the first within the same call, leaving the title
  // "second A".
  ASSERT_TRUE(podcasts_->storeEpisodes(Ctx(), p.id, first));
  EXPECT_EQ(Column("SELECT title FROM podcast_episodes WHERE guid = 'a' AND podcast_id = ?", p.id),
            "A");
  // Progress is written to both rows the way a listener would leave it, so that a refresh which
  // resets it becomes visible.
  ASSERT_TRUE(
      db_->Exec("UPDATE podcast_episodes SET position_ms = 5000, played = 1, "
                "played_at = 'x' WHERE podcast_id = ?",
                p.id));
  // "a" is updated with no date and no duration; "b" is gone from the feed.
  std::vector<Episode> second = {
      {.guid = "a", .title = "A2", .published = "", .durationMs = 0, .audioUrl = "http://h/a3.mp3"},
  };
  ASSERT_TRUE(podcasts_->storeEpisodes(Ctx(), p.id, second));
  auto rows = db_->Query(
      "SELECT guid, title, published, duration_ms, audio_url, position_ms, played, played_at "
      "FROM podcast_episodes WHERE podcast_id = ? ORDER BY guid",
      p.id);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->Next()) {
    std::string line;
    for (int i = 0; i < 8; i++) line += rows->Text(i) + "|";
    got.push_back(line);
  }
  // For "a" the title and audio address are the new ones, while the date and the 60000 ms are kept
  // because the feed sent an empty date and a duration of 0. "b" stays in full: storing adds and
  // updates but never deletes. Both keep their progress.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a|A2|2024-03-05T14:00:00Z|60000|http://h/a3.mp3|5000|1|x|",
                     "b|B|2024-03-06T14:00:00Z|1000|http://h/b.mp3|5000|1|x|",
                 }));
}

TEST_F(SubscriptionTest, StoringManyEpisodesIsOneTransaction) {
  host_.HTTP("/f", 200, "", rss("S", ""));
  Podcast p = Subscribed(0, host_.URL("/f"));
  std::vector<feeds::Episode> many(5000);
  for (size_t i = 0; i < many.size(); i++) {
    many[i].guid = "g" + std::to_string(i);
    many[i].audioUrl = "http://h/" + many[i].guid;
  }
  // The last write fails: nothing of the list may be left.
  many.back().guid = "boom";
  // The trigger aborts just the insert of "boom", the 5000th, so 4999 episodes have been written
  // by then. A count of 0 is possible only if they share one transaction that is rolled back.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER boom BEFORE INSERT ON podcast_episodes "
                "WHEN NEW.guid = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  EXPECT_FALSE(podcasts_->storeEpisodes(Ctx(), p.id, many));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM podcast_episodes WHERE podcast_id = ?", p.id), "0");
  many.back().guid = "last";
  ASSERT_TRUE(podcasts_->storeEpisodes(Ctx(), p.id, many));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM podcast_episodes WHERE podcast_id = ?", p.id), "5000");
}

TEST_F(SubscriptionTest, RefreshOutcomes) {
  host_.HTTP("/f", 200, "ETag: W/\"v1\"\r\nLast-Modified: Tue, 05 Mar 2024 14:00:00 GMT\r\n",
             rss("S", item("a")));
  Podcast p = Subscribed(0, host_.URL("/f"));
  const std::string path = "/api/v1/podcasts/" + std::to_string(p.id) + "/refresh";
  // An old time and an old error are planted so that the 304 has something to change: it must
  // stamp the time and clear the error even though no feed came.
  ASSERT_TRUE(
      db_->Exec("UPDATE podcasts SET refreshed = '2000-01-01T00:00:00Z', error = 'old' "
                "WHERE id = ?",
                p.id));

  host_.HTTP("/f", 304, "ETag: \"other\"\r\n", "");
  Answer a = Call("POST", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.json.contains("error"));
  EXPECT_NE(a.json["refreshed"], "2000-01-01T00:00:00Z");
  std::string req = host_.LastRequest();
  EXPECT_NE(req.find("\r\nIf-None-Match: W/\"v1\"\r\n"), std::string::npos) << req;
  // A 304 updates the time and the error alone. Storing its "other" ETag would tie the episodes
  // already held to a validator they never came with.
  EXPECT_EQ(Column("SELECT etag FROM podcasts WHERE id = ?", p.id), "W/\"v1\"");

  // A failing feed is not a failing request: the error is recorded on the podcast's row and the
  // route still answers 200 with the podcast.
  host_.HTTP("/f", 500, "", "");
  a = Call("POST", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["error"], "flux : réponse 500");
  EXPECT_EQ(a.json["errorMsg"], Json::parse(R"({"code":"podcast.httpStatus","args":[500]})"));

  host_.HTTP("/f", 200, "", rss("S2", item("a") + item("b")));
  a = Call("POST", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.json.contains("error"));
  // The stored message of the old failure is not cleared by a success. It stays out of the answer
  // because scanPodcast reads it only when the error text is not empty.
  EXPECT_FALSE(a.json.contains("errorMsg"));
  EXPECT_EQ(a.json["title"], "S2");
  EXPECT_EQ(a.json["episodes"], 2);
  // This answer had no ETag, so the old one must go. If it were kept, the next refresh would ask
  // about a version that is no longer the one stored.
  EXPECT_EQ(Column("SELECT etag FROM podcasts WHERE id = ?", p.id), "");

  EXPECT_EQ(Call("POST", "/api/v1/podcasts/abc/refresh").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/podcasts/999/refresh").json["error"], "podcast introuvable");
}

// A feed's validators are stored with its episodes, in one transaction:
// when writing the episodes fails (a crash between the two, which a trigger
// stands for here), the podcast keeps its old ETag, so that the next
// refresh asks for the whole feed again and stores the new episodes; a
// subscription leaves no podcast behind.
TEST_F(SubscriptionTest, ARefreshIsOneTransaction) {
  host_.HTTP("/f.xml", 200, "ETag: \"v1\"\r\n", rss("Show", item("a")));
  Podcast p = Subscribed(1, host_.URL("/f.xml"));
  host_.HTTP("/f.xml", 200, "ETag: \"v2\"\r\n", rss("Show", item("a") + item("b")));
  // The trigger has no condition, so storing the feed fails at the new episode "b" at the latest.
  // By then the podcast's row has already been updated with "v2" in the same transaction.
  ASSERT_TRUE(db_->Exec(
      "CREATE TRIGGER crash BEFORE INSERT ON podcast_episodes BEGIN SELECT RAISE(ABORT, 'crash'); "
      "END"));
  EXPECT_FALSE(podcasts_->RefreshPodcast(Ctx(), 1, p.id));
  EXPECT_EQ(Column("SELECT etag FROM podcasts WHERE id = ?", p.id), "\"v1\"");
  host_.HTTP("/g.xml", 200, "ETag: \"g1\"\r\n", rss("Other", item("c")));
  EXPECT_FALSE(podcasts_->Subscribe(Ctx(), 1, host_.URL("/g.xml")));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM podcasts WHERE user_id = ?", 1), "1");

  ASSERT_TRUE(db_->Exec("DROP TRIGGER crash"));
  auto r = podcasts_->RefreshPodcast(Ctx(), 1, p.id);
  ASSERT_TRUE(r) << r.error().Text();
  // The request still names "v1", so the host compares against the version whose episodes are
  // really stored. With "v2" kept from the failed attempt, a real host would answer 304 and "b"
  // would never arrive.
  EXPECT_NE(host_.LastRequest().find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos);
  EXPECT_EQ(r->episodes, 2);
  EXPECT_EQ(Column("SELECT etag FROM podcasts WHERE id = ?", p.id), "\"v2\"");
}

TEST_F(SubscriptionTest, MovedFeed) {
  host_.HTTP("/a", 200, "", rss("A", ""));
  host_.HTTP("/b", 200, "", rss("B", ""));
  Podcast a = Subscribed(0, host_.URL("/a"));
  Podcast b = Subscribed(0, host_.URL("/b"));
  // /a announces /b, which the user already follows: it keeps its address.
  host_.HTTP("/a", 200, "", rss("A", "", host_.URL("/b")));
  // The refresh itself succeeds; the announced address is dropped silently, as taking it would
  // give the user two rows for one feed.
  auto got = podcasts_->RefreshPodcast(Ctx(), 0, a.id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->feedUrl, host_.URL("/a"));
  // Once /b is dropped, the move is taken.
  ASSERT_TRUE(podcasts_->Unsubscribe(Ctx(), 0, b.id));
  got = podcasts_->RefreshPodcast(Ctx(), 0, a.id);
  ASSERT_TRUE(got) << got.error().Text();
  // The body of this refresh still came from /a. The new address is stored for the refreshes that
  // follow.
  EXPECT_EQ(got->feedUrl, host_.URL("/b"));
}

TEST_F(SubscriptionTest, ListRefreshesWhatIsDue) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; i++) {
    std::string path = "/f" + std::to_string(i);
    host_.HTTP(path, 200, "", rss("S", item("a")));
    ids.push_back(Subscribed(0, host_.URL(path)).id);
  }
  auto setRefreshed = [&](int64_t id, const std::string& when) {
    ASSERT_TRUE(db_->Exec("UPDATE podcasts SET refreshed = ? WHERE id = ?", when, id));
  };
  // Despite its name this is two hours back, well clear of the age at which "?refresh=1" finds a
  // podcast due.
  auto hourAgo = FormatRFC3339(std::chrono::system_clock::now() - 2h);
  auto future = FormatRFC3339(std::chrono::system_clock::now() + 2h);
  setRefreshed(ids[0], "");
  setRefreshed(ids[1], hourAgo);
  setRefreshed(ids[2], NowText());
  setRefreshed(ids[3], future);
  setRefreshed(ids[4], "not a time");
  // With "1", the empty time, the unreadable one and the one two hours old are due: 3. With
  // "force" the one just refreshed joins them: 4. The one stamped in the future has a negative age
  // and is never due. Other values refresh nothing.
  struct Case {
    const char* query;
    int fetches;
  } cases[] = {{"?refresh=yes", 0}, {"", 0}, {"?refresh=1", 3}, {"?refresh=force", 4}};
  for (const Case& c : cases) {
    // The five subscriptions have already made requests, so each case counts from where the host
    // stands now.
    int before = host_.Count();
    Answer a = Call("GET", std::string("/api/v1/podcasts") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json.size(), 5u);
    EXPECT_EQ(host_.Count() - before, c.fetches) << c.query;
    if (c.fetches == 3) {
      // Put the ones it refreshed back as they were.
      setRefreshed(ids[0], "");
      setRefreshed(ids[1], hourAgo);
      setRefreshed(ids[4], "x");
    }
  }
}

TEST_F(SubscriptionTest, UnplayedCountsNewEpisodes) {
  host_.HTTP("/f", 200, "", rss("S", ""));
  Podcast p = Subscribed(0, host_.URL("/f"));
  auto ago = [](int days) {
    return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(days));
  };
  // One episode for each branch of the count. "recent" is later than the subscription; "old", at
  // 40 days, is before both the subscription and the 30-day bound; "undated" never counts; "heard"
  // is within 30 days but played. The fixed far year lets the newest date be compared exactly
  // below.
  std::vector<feeds::Episode> list = {
      {.guid = "recent", .published = "2999-01-01T00:00:00Z", .audioUrl = "http://h/1"},
      {.guid = "old", .published = ago(40), .audioUrl = "http://h/2"},
      {.guid = "undated", .audioUrl = "http://h/3"},
      {.guid = "heard", .published = ago(2), .audioUrl = "http://h/4"},
  };
  ASSERT_TRUE(podcasts_->storeEpisodes(Ctx(), p.id, list));
  ASSERT_TRUE(db_->Exec("UPDATE podcast_episodes SET played = 1 WHERE guid = 'heard'"));
  auto got = podcasts_->podcast(Ctx(), 0, p.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->episodes, 4);
  EXPECT_EQ(got->unplayed, 1);
  EXPECT_EQ(got->latest, "2999-01-01T00:00:00Z");
  // Followed for longer than that, the old episode is new to the listener.
  ASSERT_TRUE(db_->Exec("UPDATE podcasts SET added = ? WHERE id = ?", ago(60), p.id));
  got = podcasts_->podcast(Ctx(), 0, p.id);
  ASSERT_TRUE(got);
  // The podcast now dates from 60 days ago, so "old" at 40 days came after it and counts despite
  // the 30-day bound. "undated" still does not.
  EXPECT_EQ(got->unplayed, 2);
}

TEST_F(SubscriptionTest, UnsubscribeOnlyOwnPodcasts) {
  host_.HTTP("/f", 200, "", rss("S", item("a")));
  Podcast p = Subscribed(1, host_.URL("/f"));
  const std::string path = "/api/v1/podcasts/" + std::to_string(p.id);
  // Without accounts the user is 0: another user's podcast is not found.
  Answer a = Call("DELETE", path);
  // The delete is filtered by user and changes no row, which gives the same answer as an id that
  // does not exist.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["error"], "podcast introuvable");
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/podcasts/x").status, 400);
  ASSERT_TRUE(podcasts_->podcast(Ctx(), 1, p.id));
  ASSERT_TRUE(podcasts_->Unsubscribe(Ctx(), 1, p.id));
  // Unsubscribe deletes from the podcasts table alone, so this relies on the database removing the
  // episodes along with their podcast.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM podcast_episodes WHERE podcast_id = ?", p.id), "0");
  EXPECT_FALSE(podcasts_->Unsubscribe(Ctx(), 1, p.id));

  Podcast mine = Subscribed(0, host_.URL("/f"));
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/" + std::to_string(mine.id)).json["title"], "S");
  EXPECT_EQ(Call("DELETE", "/api/v1/podcasts/" + std::to_string(mine.id)).status, 204);
}

// The podcast apps' "feed://" links are read as https: the feed is fetched
// over TLS and the subscription keeps the https address.
TEST(SubscribeTLSTest, FeedSchemeIsHTTPS) {
  testutil::TempDir ca;
  std::string made = testutil::MakeTestCA(ca.path(), {"127.0.0.1"});
  ASSERT_EQ(made, "");
  testutil::TLSFake feeds(ca.path());
  ASSERT_TRUE(feeds.ok());
  feeds.Route("/a.xml", 200, rss("Secure", item("ep1")));
  // The client is given a pointer to the guard, so the guard is declared first and destroyed after
  // it.
  httpclient::Guard guard;
  // The test server is on this machine, which the guard refuses by default; its address alone is
  // let through.
  guard.AllowForTests(feeds.Addr());
  httpclient::Client client(
      httpclient::Options{.timeout = 20s, .ca_file = ca.path() + "/ca.pem", .guard = &guard});
  testutil::TempDir dir;
  auto db = testing::MigratedDatabase(dir / "db.sqlite");
  ASSERT_NE(db, nullptr);
  Podcasts podcasts(*db, client);
  auto p = podcasts.Subscribe(Ctx(), 0, "feed://" + feeds.Addr() + "/a.xml");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->feedUrl, "https://" + feeds.Addr() + "/a.xml");
  EXPECT_EQ(p->title, "Secure");
  EXPECT_EQ(p->episodes, 1);
  // A single path shows that the feed was fetched once, and from the TLS server.
  EXPECT_EQ(feeds.Paths(), std::vector<std::string>{"/a.xml"});
}

}  // namespace
}  // namespace sumbra
