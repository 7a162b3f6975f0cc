/*
 * Exercises listening progress, episode lists, chapters and track resume positions, then the
 * refresh and storage of many episodes, partly by direct calls and partly through the HTTP routes
 * with Call. The fixtures build on SubscriptionTest: episodes go in through storeEpisodes and are
 * then put into a chosen state by plain SQL. Tables of cases run in order on shared rows, so the
 * loops that depend on a starting state write it anew for each case. The refresh test brings its
 * own threaded feed host, whose counters show how many requests overlapped.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/podcast/podcast.h"
#include "features/podcast/podcast_testutil.h"
#include "tests/support/loopback.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using podcasttest::FakeHost;
using podcasttest::rss;
using podcasttest::SubscriptionTest;

// A podcast of user 0 (and one of user 7) whose episodes the tests write
// directly, with their own durations, dates and states.
class EpisodeTest : public SubscriptionTest {
 protected:
  // Users 0 and 7 follow the same address but get a podcast row each, which is what the checks on
  // another user's episodes rest on. The feed lists no items, so the episodes of these podcasts
  // come from Add.
  void SetUp() override {
    SubscriptionTest::SetUp();
    host_.HTTP("/f", 200, "", rss("Show", ""));
    show_ = Subscribed(0, host_.URL("/f"));
    other_ = Subscribed(7, host_.URL("/f"));
  }

  // Stores one episode of the podcast and answers its id.
  int64_t Add(int64_t podcast, feeds::Episode e) {
    // The guid has to differ between the episodes of one podcast: storing a known guid updates its
    // row, and the lookup below would answer the earlier id again.
    if (e.audioUrl.empty()) e.audioUrl = "http://h/" + e.guid + ".mp3";
    EXPECT_TRUE(podcasts_->storeEpisodes(Ctx(), podcast, {e}));
    auto row = db_->QueryRow("SELECT id FROM podcast_episodes WHERE podcast_id = ? AND guid = ?",
                             podcast, e.guid);
    EXPECT_TRUE(row);
    return row ? row->Int(0) : 0;
  }

  // Writes the columns directly, without the near-the-end rule or the clock of SetEpisodeProgress,
  // so a test chooses the exact playedAt. A failing ASSERT_TRUE leaves only this helper; the
  // calling test goes on.
  void SetState(int64_t id, int64_t positionMs, bool played, const std::string& playedAt) {
    ASSERT_TRUE(db_->Exec(
        "UPDATE podcast_episodes SET position_ms = ?, played = ?, played_at = ? WHERE id = ?",
        positionMs, int64_t(played ? 1 : 0), playedAt, id));
  }

  // User -1 lifts the ownership condition, so a row of either user can be read back. This shows
  // what the database holds, not what an earlier call answered.
  feeds::Episode Stored(int64_t id) {
    auto e = episodes_->episode(Ctx(), -1, id);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : feeds::Episode{};
  }

  // An entry without a guid gives an empty text, so it still takes its place when the order is
  // compared.
  std::vector<std::string> Guids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e.value("guid", ""));
    return out;
  }

  Podcast show_;
  Podcast other_;
};

// Two limits apply, and the earlier one decides. For 600 s, 30 s before the end is 570 and 98 % is
// 588, so 570 marks the episode played. For 3600 s these are 3570 and 3528, so the percentage
// comes first. The cases one second apart pin each limit from both sides.
TEST_F(EpisodeTest, ProgressMarksPlayedNearTheEnd) {
  int64_t short_ = Add(show_.id, {.guid = "s", .durationMs = 600000});
  int64_t long_ = Add(show_.id, {.guid = "l", .durationMs = 3600000});
  struct Case {
    int64_t id;
    std::optional<double> position;
    std::optional<bool> played;
    bool wasPlayed;
    bool wantPlayed;
    int64_t wantPositionMs;
  } cases[] = {
      {short_, 569, std::nullopt, false, false, 569000},
      {short_, 570, std::nullopt, false, true, 0},  // 30 s before the end
      {long_, 3527, std::nullopt, false, false, 3527000},
      {long_, 3528, std::nullopt, false, true, 0},  // 98 %
      {long_, 3590, false, false, true, 0},         // the end wins over the report
      {short_, -12.5, std::nullopt, false, false, 0},
      {short_, 1e300, std::nullopt, false, true, 0},
      {short_, 100.0009, std::nullopt, true, true, 100000},  // a played one heard again
      {short_, std::nullopt, true, false, true, 0},
      {short_, std::nullopt, false, true, false, 42000},  // the position stays
      {short_, 120, false, true, false, 120000},
  };
  for (const Case& c : cases) {
    // Each case starts at 42 s, a position that none of them reports, so 42000 afterwards means it
    // was left alone. The fixed playedAt tells an untouched stamp from a fresh one.
    SetState(c.id, 42000, c.wasPlayed, c.wasPlayed ? "2024-01-01T00:00:00Z" : "");
    std::string what = std::to_string(c.position.value_or(-1)) + "/" +
                       std::to_string(c.played.has_value() ? int(*c.played) : -1);
    // A duration of 0 teaches nothing, and both episodes were stored with one, so the limits stay
    // the same for the whole table.
    auto got = episodes_->SetEpisodeProgress(Ctx(), 0, c.id, c.position, c.played, 0);
    ASSERT_TRUE(got) << what << ": " << got.error().Text();
    feeds::Episode stored = Stored(c.id);
    // The answer and the row are checked alike, because the method changes its own copy and writes
    // the row in separate steps, without reporting a write that failed.
    for (const feeds::Episode* e : {&*got, &stored}) {
      EXPECT_EQ(e->played, c.wantPlayed) << what;
      EXPECT_EQ(e->positionMs, c.wantPositionMs) << what;
      // The stamp is empty when the episode ends up unplayed, new when the report marked it, and
      // otherwise unchanged, as a plain position writes only position_ms. The test of c.played
      // below asks whether the report carried the flag, not what its value was.
      if (!c.wantPlayed) {
        EXPECT_EQ(e->playedAt, "") << what;
      } else if (!c.wasPlayed || c.played) {
        EXPECT_NE(e->playedAt, "") << what;
        EXPECT_NE(e->playedAt, "2024-01-01T00:00:00Z") << what;
      } else {
        EXPECT_EQ(e->playedAt, "2024-01-01T00:00:00Z") << what;  // untouched
      }
    }
  }
  // Another user's episode, and none at all.
  int64_t theirs = Add(other_.id, {.guid = "t", .durationMs = 600000});
  // Both ids must fail alike, since the owner is part of the query and either way no row is found.
  // The error answers to two codes because episodeNotFound wraps the general one.
  for (int64_t id : {theirs, int64_t(999)}) {
    auto got = episodes_->SetEpisodeProgress(Ctx(), 0, id, 10, std::nullopt, 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(msg::Is(got.error(), "podcast.episodeNotFound"));
    EXPECT_TRUE(msg::Is(got.error(), "notFound"));
  }
  EXPECT_EQ(Stored(theirs).positionMs, 0);
}

TEST_F(EpisodeTest, ProgressLearnsTheDurationOnce) {
  int64_t id = Add(show_.id, {.guid = "u"});
  auto got = episodes_->SetEpisodeProgress(Ctx(), 0, id, 60, std::nullopt, 1800);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->durationMs, 1800000);
  EXPECT_EQ(got->positionMs, 60000);
  // The 90 s must be ignored. Were it taken, 61 s would lie past 90 - 30 = 60 s, and the episode
  // would be marked played with its position at 0.
  got = episodes_->SetEpisodeProgress(Ctx(), 0, id, 61, std::nullopt, 90);
  ASSERT_TRUE(got);
  EXPECT_EQ(Stored(id).durationMs, 1800000);
  EXPECT_EQ(Stored(id).positionMs, 61000);
  // A duration past what nanoseconds hold is held there, and a position
  // beyond it ends the episode.
  int64_t huge = Add(show_.id, {.guid = "h"});
  // Both numbers are held at INT64_MAX nanoseconds. Divided by 1,000,000 that is 9223372036854 ms
  // for the duration, and the position lies within its last 30 s.
  got = episodes_->SetEpisodeProgress(Ctx(), 0, huge, 1e300, std::nullopt, 1e300);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->durationMs, 9223372036854);
  EXPECT_TRUE(got->played);
}

TEST_F(EpisodeTest, ProgressRoute) {
  int64_t id = Add(show_.id, {.guid = "a", .durationMs = 600000});
  int64_t bare = Add(show_.id, {.guid = "b"});
  const std::string path = "/api/v1/podcasts/episodes/" + std::to_string(id) + "/progress";
  // The position is one second short of the 570 s limit. The duration sent along changes nothing,
  // as the episode already has one.
  Answer a = Call("PUT", path, R"({"position":569,"duration":600})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["positionMs"], 569000);
  EXPECT_EQ(a.json["played"], false);
  EXPECT_EQ(a.json["podcast"], "Show");
  a = Call("PUT", path, R"({"position":570})");
  EXPECT_EQ(a.json["played"], true);
  EXPECT_EQ(a.json["positionMs"], 0);
  EXPECT_TRUE(a.json.contains("playedAt"));
  // A null position is accepted, and the flag alone takes back the played state that the request
  // before had set.
  a = Call("PUT", path, R"({"played":false,"position":null})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["played"], false);
  EXPECT_FALSE(a.json.contains("playedAt"));
  a = Call("PUT", "/api/v1/podcasts/episodes/" + std::to_string(bare) + "/progress",
           R"({"position":60,"duration":1800})");
  EXPECT_EQ(a.json["durationMs"], 1800000);
  EXPECT_EQ(a.json["positionMs"], 60000);

  // The first case has both a bad id and a broken body and expects the error of the id, so the id
  // is judged first. The last body is well-formed JSON padded by 2 MiB, so its length alone gets
  // it refused.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/podcasts/episodes/abc/progress", "{", 400, "identifiant invalide"},
      {"/api/v1/podcasts/episodes/999/progress", "{}", 404, "épisode introuvable"},
      {path, "{", 400, "corps JSON invalide"},
      {path, R"({"position":"10"})", 400, "corps JSON invalide"},
      {path, R"({"played":1})", 400, "corps JSON invalide"},
      {path, R"({"position":1,"pad":")" + std::string(2 << 20, 'x') + "\"}", 400,
       "corps JSON invalide"},
  };
  for (const Case& c : cases) {
    Answer got = Call("PUT", c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(got.json.value("error", ""), c.error);
  }
  // Nothing changed by the refused bodies.
  EXPECT_EQ(Stored(id).positionMs, 0);
  EXPECT_FALSE(Stored(id).played);
}

TEST_F(EpisodeTest, ListFiltersAndBounds) {
  int64_t a = Add(show_.id, {.guid = "a", .published = "2024-03-01T00:00:00Z"});
  int64_t b = Add(show_.id, {.guid = "b", .published = "2024-03-03T00:00:00Z"});
  int64_t c = Add(show_.id, {.guid = "c", .published = "2024-03-02T00:00:00Z"});
  // An empty published text sorts below any date in descending order, so this episode comes last,
  // even after those of another podcast.
  Add(show_.id, {.guid = "undated"});
  Add(show_.id, {.guid = "video", .published = "2024-02-01T00:00:00Z", .mime = "video/mp4"});
  Add(other_.id, {.guid = "theirs", .published = "2024-03-04T00:00:00Z"});
  host_.HTTP("/g", 200, "", rss("Second", ""));
  Podcast second = Subscribed(0, host_.URL("/g"));
  Add(second.id, {.guid = "second", .published = "2024-01-01T00:00:00Z"});
  SetState(a, 5000, false, "");                     // in progress
  SetState(b, 0, true, "2024-03-05T00:00:00Z");     // played
  // Played with a position left over: it must stay out of inProgress, which asks for both an
  // unplayed episode and a position above 0.
  SetState(c, 7000, true, "2024-03-05T00:00:00Z");  // played, a position left
  const std::string show = std::to_string(show_.id);
  // A limit of 0 is raised to 1 and a negative offset to 0. A podcast id of 0 or less means all
  // podcasts of the user, and query values that are not numbers act as if absent. Another user's
  // podcast gives an empty list, not an error.
  struct Case {
    std::string query;
    std::vector<std::string> guids;
  } cases[] = {
      {"?podcast=" + show, {"b", "c", "a", "video", "undated"}},
      {"?podcast=" + show + "&only=unplayed", {"a", "video", "undated"}},
      {"?podcast=" + show + "&only=inProgress", {"a"}},
      {"?podcast=" + show + "&only=all", {"b", "c", "a", "video", "undated"}},
      {"?podcast=" + show + "&limit=0", {"b"}},
      {"?podcast=" + show + "&limit=2&offset=2", {"a", "video"}},
      {"?podcast=" + show + "&limit=2&offset=-4", {"b", "c"}},
      {"?podcast=-3", {"b", "c", "a", "video", "second", "undated"}},
      {"", {"b", "c", "a", "video", "second", "undated"}},
      {"?podcast=" + std::to_string(other_.id), {}},
      {"?podcast=x&limit=y", {"b", "c", "a", "video", "second", "undated"}},
  };
  for (const Case& k : cases) {
    Answer got = Call("GET", "/api/v1/podcasts/episodes" + k.query);
    ASSERT_EQ(got.status, 200) << k.query << ": " << got.body;
    ASSERT_TRUE(got.json.is_array()) << got.body;
    EXPECT_EQ(Guids(got.json), k.guids) << k.query;
  }
  // Over both podcasts the unplayed episodes are a, video, second and undated in that order, so
  // skipping one leaves the video.
  Answer v = Call("GET", "/api/v1/podcasts/episodes?only=unplayed&limit=1&offset=1");
  ASSERT_EQ(v.json.size(), 1u);
  EXPECT_EQ(v.json[0]["video"], true);
  EXPECT_EQ(v.json[0]["podcastId"], show_.id);
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/episodes").body.substr(0, 1), "[");
}

TEST_F(EpisodeTest, ListHoldsAtMostFiveThousand) {
  std::vector<feeds::Episode> many(5001);
  for (size_t i = 0; i < many.size(); i++) {
    // Without a guid of its own, an episode would update the one before it and the table would not
    // reach 5001 rows.
    many[i].guid = "g" + std::to_string(i);
    many[i].audioUrl = "http://h/" + many[i].guid;
  }
  ASSERT_TRUE(podcasts_->storeEpisodes(Ctx(), show_.id, many));
  // Podcast 0 asks for all podcasts, and the limit of 10000 is cut by the method itself, so a
  // direct caller is bound just as the route is.
  auto list = episodes_->Episodes(Ctx(), 0, 0, "", 10000, 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5000u);
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/episodes?limit=9999").json.size(), 5000u);
}

// The route asks as user 0, for whom an episode of user 7 does not exist. The direct call with
// user -1 finds the same row.
TEST_F(EpisodeTest, OneEpisode) {
  int64_t mine = Add(show_.id, {.guid = "m", .title = "Mine"});
  int64_t theirs = Add(other_.id, {.guid = "t"});
  Answer a = Call("GET", "/api/v1/podcasts/episodes/" + std::to_string(mine));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["title"], "Mine");
  EXPECT_EQ(a.json["id"], mine);
  a = Call("GET", "/api/v1/podcasts/episodes/" + std::to_string(theirs));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["error"], "épisode introuvable");
  EXPECT_EQ(a.json["errorMsg"]["code"], "podcast.episodeNotFound");
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/episodes/zz").status, 400);
  // Renderers reach episodes without an account.
  auto any = episodes_->episode(Ctx(), -1, theirs);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->guid, "t");
}

TEST_F(EpisodeTest, MarkPodcastPlayed) {
  int64_t a = Add(show_.id, {.guid = "a"});
  int64_t b = Add(show_.id, {.guid = "b"});
  int64_t theirs = Add(other_.id, {.guid = "t"});
  SetState(a, 5000, true, "2024-01-01T00:00:00Z");
  SetState(b, 9000, false, "");
  // The episode of user 7 is the control: the update selects by podcast id, so these 9000 ms must
  // still be there at the end.
  SetState(theirs, 9000, true, "2024-01-01T00:00:00Z");
  const std::string path = "/api/v1/podcasts/" + std::to_string(show_.id) + "/played";

  // An object without the flag counts as played false, so this resets the whole podcast, including
  // the played episode with its stamp.
  Answer r = Call("POST", path, "{}");
  EXPECT_EQ(r.status, 204) << r.body;
  for (int64_t id : {a, b}) {
    EXPECT_FALSE(Stored(id).played);
    EXPECT_EQ(Stored(id).positionMs, 0);
    EXPECT_EQ(Stored(id).playedAt, "");
  }
  EXPECT_EQ(Call("POST", path, R"({"played":true})").status, 204);
  for (int64_t id : {a, b}) {
    EXPECT_TRUE(Stored(id).played);
    EXPECT_NE(Stored(id).playedAt, "");
  }
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/podcasts/x/played", "{", 400, "identifiant invalide"},
      {path, "[", 400, "corps JSON invalide"},
      {path, R"({"played":"no"})", 400, "corps JSON invalide"},
      {"/api/v1/podcasts/" + std::to_string(other_.id) + "/played", "{}", 404,
       "podcast introuvable"},
  };
  for (const Case& c : cases) {
    Answer got = Call("POST", c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(got.json.value("error", ""), c.error);
  }
  // The refused requests changed nothing: the episode keeps the played state of the last accepted
  // one, which a body without the flag would have cleared.
  EXPECT_TRUE(Stored(a).played);
  EXPECT_EQ(Stored(theirs).positionMs, 9000);
}

TEST_F(EpisodeTest, Chapters) {
  // Of the three entries two remain. The second has toc false and is left out, the third loses the
  // tags and outer spaces of its title in cleanText, and its unknown key is ignored.
  host_.HTTP("/three.json", 200, "Content-Type: application/json+chapters\r\n",
             R"({"version":"1.2.0","chapters":[
                 {"startTime":0,"title":"Intro","img":"img/1.jpg","url":"https://x.test/"},
                 {"startTime":12.5,"title":"Ad","toc":false},
                 {"startTime":60.25,"title":"  Main <b>part</b>  ","toc":true,"extra":[1]}]})");
  host_.HTTP("/none.json", 200, "", R"({"version":"1.2.0"})");
  host_.HTTP("/text.json", 200, "", R"({"chapters":[{"startTime":"12","title":"x"}]})");
  host_.HTTP("/list.json", 200, "", R"([{"startTime":1}])");
  // The title alone is as long as the limit, so the body is cut inside that string. The file must
  // then fail as unreadable rather than give a shortened list.
  host_.HTTP(
      "/cut.json", 200, "",
      R"({"chapters":[{"startTime":1,"title":")" + std::string(kMaxChaptersBytes, 'a') + "\"}]}");
  std::string fits = R"({"chapters":[{"startTime":1,"title":"full"}]})";
  // Spaces fill the file to exactly the limit. The chunk callback then finds no room left and asks
  // to stop, yet the gathered body is whole and has to be read as such.
  fits += std::string(kMaxChaptersBytes - fits.size(), ' ');
  host_.HTTP("/fits.json", 200, "", fits);
  FakeHost inside;  // not allowed: stands for a service of this machine
  inside.HTTP("/c.json", 200, "", R"({"chapters":[]})");

  auto episodeWith = [&](const std::string& guid, const std::string& url) {
    return std::to_string(Add(show_.id, {.guid = guid, .chaptersUrl = url}));
  };
  // An episode with no address, or one that cannot be split as a URL, simply has no chapters. Once
  // a fetch is tried, an answer other than 200, a refused address and an unreadable file all
  // become 502.
  struct Case {
    std::string url;
    int status;
    std::string want;  // the answer, or the beginning of its error
  } cases[] = {
      {host_.URL("/three.json"), 200,
       R"([{"start":0,"title":"Intro","image":"img/1.jpg","url":"https://x.test/"},)"
       R"({"start":60.25,"title":"Main part"}])"},
      {host_.URL("/none.json"), 200, "[]"},
      {"", 200, "[]"},
      {"not an address", 200, "[]"},
      {host_.URL("/fits.json"), 200, R"([{"start":1,"title":"full"}])"},
      {host_.URL("/text.json"), 502, "chapitres illisibles : "},
      {host_.URL("/list.json"), 502, "chapitres illisibles : "},
      {host_.URL("/cut.json"), 502, "chapitres illisibles : "},
      {host_.URL("/missing.json"), 502, "chapitres : réponse 404"},
      {inside.URL("/c.json"), 502, "chapitres : adresse refusée"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The running number gives each case its own guid and thus its own episode; a shared guid
    // would update a single row instead.
    std::string id = episodeWith("e" + std::to_string(n++), c.url);
    Answer a = Call("GET", "/api/v1/podcasts/episodes/" + id + "/chapters");
    EXPECT_EQ(a.status, c.status) << c.url << ": " << a.body;
    if (c.status == 200) {
      // Comparing the dumped text also pins how numbers are written: a start of 0 must not come
      // back as 0.0.
      EXPECT_EQ(a.json.dump(), c.want) << c.url;
    } else {
      EXPECT_TRUE(a.json.value("error", "").starts_with(c.want)) << c.url << ": " << a.body;
    }
  }
  // The error text alone would not show whether the host was contacted before the address was
  // refused; its count does.
  EXPECT_EQ(inside.Count(), 0);
  EXPECT_NE(host_.LastRequest().find("\r\nUser-Agent: Sumbra/1.0 ("), std::string::npos);
  Answer a = Call("GET", "/api/v1/podcasts/episodes/999/chapters");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["error"], "épisode introuvable");
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/episodes/q/chapters").status, 400);
}

TEST(ParseChaptersTest, TruncatedFilesFailCleanly) {
  const std::string doc =
      R"({"chapters":[{"startTime":1.5,"title":"Un","img":"a.jpg"},{"startTime":9,"title":"Deux"}]})";
  auto whole = parseChapters(doc);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->size(), 2u);
  // Cuts the document at each length from 0 up to one byte short. What is pinned is the kind of
  // failure: no prefix may fail with any other code.
  for (size_t n = 0; n < doc.size(); n++) {
    auto got = parseChapters(doc.substr(0, n));
    if (!got) {
      EXPECT_TRUE(msg::Is(got.error(), "podcast.chaptersUnreadable")) << n;
    }
  }
  // A JSON null means no chapters, while a value of the wrong type refuses the whole file, be it
  // the list, one entry or a single key of an entry.
  EXPECT_TRUE(parseChapters("null"));
  EXPECT_FALSE(parseChapters(R"({"chapters":{}})"));
  EXPECT_FALSE(parseChapters(R"({"chapters":[{"toc":"no"}]})"));
  EXPECT_FALSE(parseChapters(R"({"chapters":[3]})"));
}

// An episode has at most 10,000 chapters: a file of more, the million empty
// entries that 4 MiB hold among them, is refused, not answered.
TEST(ParseChaptersTest, MostChaptersOfAnEpisode) {
  auto entries = [](const std::string& entry, size_t n) {
    std::string doc = R"({"chapters":[)";
    for (size_t i = 0; i < n; i++) doc += (i == 0 ? "" : ",") + entry;
    return doc + "]}";
  };
  const std::string chapter = R"({"startTime":1,"title":"t","img":"i","url":"u","toc":true})";
  // The largest accepted file must also pass the parser's limit of 10,000 * 16 = 160,000 values,
  // with all five keys in each chapter. The files of 10,001 entries stay below that and fail on
  // the size of the list, whereas 1,300,000 entries already fail in the parser.
  struct Case {
    const char* name;
    std::string doc;
    size_t chapters;  // 0 for a refusal
  } cases[] = {
      {"10,000 chapters", entries(chapter, kMaxChapters), kMaxChapters},
      {"10,001 chapters", entries(chapter, kMaxChapters + 1), 0},
      {"10,001 empty entries", entries("{}", kMaxChapters + 1), 0},
      {"a million empty entries", entries("{}", 1300000), 0},
  };
  for (const Case& c : cases) {
    // A longer file would be cut by the download, and its refusal would say nothing about the
    // number of entries. Here 1,300,000 times "{}" and a comma come to about 3,900,000 bytes,
    // under the 4,194,304 allowed.
    ASSERT_LE(c.doc.size(), kMaxChaptersBytes) << c.name;
    auto got = parseChapters(c.doc);
    if (c.chapters == 0) {
      // The streamed message is evaluated only when the assertion fails, which is when got holds a
      // list whose size can be read.
      ASSERT_FALSE(got) << c.name << ": " << got->size();
      EXPECT_TRUE(msg::Is(got.error(), "podcast.chaptersUnreadable")) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.chapters) << c.name;
    }
  }
}

// ---- Resume positions of library tracks

class TrackPositionTest : public SubscriptionTest {
 protected:
  void SetUp() override {
    SubscriptionTest::SetUp();
    // The tracks below name library 1, so this has to be the first library of the database.
    ASSERT_TRUE(db_->Exec("INSERT INTO libraries (path) VALUES ('/m')"));
    // The order of this list is the order of ids_, by which the cases choose their track.
    for (int64_t ms : {60000, 600000, 0}) {
      auto r = db_->Exec(
          "INSERT INTO tracks (library_id, path, size, mtime, format, title, duration_ms) "
          "VALUES (1, ?, 1, 1, 'mp3', 'Song', ?)",
          "/m/" + std::to_string(ms) + ".mp3", ms);
      ASSERT_TRUE(r) << r.error().Text();
      ids_.push_back(r->last_id);
    }
  }

  std::string Path(int64_t id) { return "/api/v1/tracks/" + std::to_string(id) + "/position"; }

  std::vector<int64_t> ids_;  // tracks of 60 s, 600 s and no duration
};

TEST_F(TrackPositionTest, StoredBetweenTheStartAndTheEnd) {
  Answer a = Call("GET", Path(ids_[0]));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"position\":0}\n");
  // A position is kept from 5 s until 30 s before the end: below 30 on the 60 s track, below 570
  // on the 600 s one, and without an upper limit where the duration is 0. Whole milliseconds are
  // stored, so 300.0004 comes back as 300, and 1e300 is held at 9223372036854 ms.
  struct Case {
    size_t track;
    std::string position;
    std::string want;
  } cases[] = {
      {0, "4.9", "0"},
      {0, "5", "5"},
      {0, "29.9", "29.9"},
      {0, "30", "0"},
      {0, "-7", "0"},
      {1, "569.9", "569.9"},
      {1, "570", "0"},
      {1, "300.0004", "300"},
      {2, "5000", "5000"},
      {2, "4.999", "0"},
      {2, "1e300", "9223372036.854"},
  };
  for (const Case& c : cases) {
    // A position from an earlier case is there to be replaced or cleared.
    ASSERT_TRUE(episodes_->SetTrackPosition(Ctx(), 0, ids_[c.track], 10));
    Answer put = Call("PUT", Path(ids_[c.track]), R"({"position":)" + c.position + "}");
    EXPECT_EQ(put.status, 204) << c.position << ": " << put.body;
    Answer got = Call("GET", Path(ids_[c.track]));
    // Compared as text, so 5 s must be answered as 5 and not as 5.0.
    EXPECT_EQ(got.json["position"].dump(), c.want) << c.track << " " << c.position;
  }
  // Each user has their own.
  ASSERT_TRUE(episodes_->SetTrackPosition(Ctx(), 3, ids_[0], 20));
  auto theirs = episodes_->TrackPosition(Ctx(), 3, ids_[0]);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, 20);
  // The last case on this track cleared the position of user 0, so a 0 here shows that the 20 s of
  // user 3 are kept apart.
  EXPECT_EQ(Call("GET", Path(ids_[0])).json["position"], 0);
}

TEST_F(TrackPositionTest, Refusals) {
  // Track 999 is refused because SetTrackPosition looks the track up before it writes. The bad id
  // again comes with a broken body and wins over it.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/v1/tracks/abc/position", "{", 400, "identifiant invalide"},
      {"GET", "/api/v1/tracks/abc/position", "", 400, "identifiant invalide"},
      {"PUT", Path(999), R"({"position":10})", 404, "introuvable"},
      {"PUT", Path(ids_[0]), R"({"position":"10"})", 400, "corps JSON invalide"},
      {"PUT", Path(ids_[0]), "", 400, "corps JSON invalide"},
      {"PUT", Path(ids_[0]), R"({"position":10,"x":")" + std::string(2 << 20, 'x') + "\"}", 400,
       "corps JSON invalide"},
      // The body is one value, nothing after it.
      {"PUT", Path(ids_[0]), R"({"position":10} {"position":20})", 400, "corps JSON invalide"},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 30);
    EXPECT_EQ(a.json.value("error", ""), c.error);
  }
  // Reading a track that does not exist is reading no position.
  Answer a = Call("GET", Path(999));
  // TrackPosition asks only the table of positions, so an unknown track looks the same as one that
  // was never played.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["position"], 0);
  // Several refused bodies carried a position of 10 for this track; reading 0 shows that none of
  // them was stored before the refusal.
  auto none = episodes_->TrackPosition(Ctx(), 0, ids_[0]);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // A body past the usual limit of an API body is within this route's.
  EXPECT_EQ(Call("PUT", Path(ids_[0]), R"({"position":10,"x":")" + std::string(100000, 'x') + "\"}")
                .status,
            204);
}

// ---- Refresh and storage at scale

// A feed host that answers every request on a thread of its own after a
// pause, counting the requests under way at once.
class SlowFeedHost {
 public:
  // The socket listens before the thread starts, so Loop finds a valid fd_ and port_ can be used
  // as soon as the constructor returns.
  explicit SlowFeedHost(std::string feed) : feed_(std::move(feed)) {
    fd_ = testutil::ListenLoopback(&port_, 64);
    accept_ = std::thread([this] { Loop(); });
  }
  // Shutting the socket down wakes a blocked accept, whose failure ends Loop. Only after accept_
  // is joined can served_ no longer grow, so walking it earlier would race with emplace_back.
  ~SlowFeedHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (std::thread& t : served_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }

  // Requests under way, the highest such number, and requests finished. The serving threads change
  // them while the test reads them, hence the atomics.
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};

 private:
  void Loop() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      served_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    (void)testutil::ReadHead(c);
    int at = ++now;
    // Raises most to at without overwriting a higher value. With at 3 and most 2 the exchange
    // stores 3; if another thread stored 4 first, it fails, m becomes 4 and the loop ends.
    for (int m = most; at > m && !most.compare_exchange_weak(m, at);) {
    }
    // Keeps the request open long enough for others to arrive, so that requests made in parallel
    // are seen to overlap.
    std::this_thread::sleep_for(150ms);
    std::string raw =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(feed_.size()) + "\r\n\r\n" + feed_;
    // Counted before the reply goes out. Otherwise a client could have its answer and send the
    // next request while this one still counted as under way, pushing most above the true number,
    // and done could lag behind the finished refresh.
    --now;
    ++done;
    (void)::send(c, raw.data(), raw.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::string feed_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::vector<std::thread> served_;  // joined once accepting has stopped
};

TEST_F(SubscriptionTest, RefreshesFourAtATime) {
  SlowFeedHost slow(rss("S", podcasttest::item("a")));
  // The host listens on a loopback address, which the guarded client refuses unless it is allowed
  // here.
  guard_.AllowForTests(slow.Addr());
  for (int i = 0; i < 5; i++) Subscribed(0, slow.URL("/f" + std::to_string(i)));
  ASSERT_EQ(slow.done, 5);
  // The subscriptions fetched from this host too, so the peak is reset to measure the refresh
  // alone.
  slow.most = 0;
  // A maximum age of 0 makes each podcast due, even those fetched a moment ago.
  auto list = podcasts_->RefreshPodcasts(Ctx(), 0, 0s);
  ASSERT_TRUE(list) << list.error().Text();
  // Every refresh ended before the answer.
  EXPECT_EQ(slow.done, 10);
  EXPECT_EQ(list->size(), 5u);
  // Four is the rule. Two as the lower bound shows that the refreshes did overlap, without
  // demanding that the threads be scheduled so as to reach four.
  EXPECT_LE(slow.most, 4);
  EXPECT_GE(slow.most, 2);
}

TEST_F(SubscriptionTest, StoringEpisodesIsOneCommit) {
  host_.HTTP("/f", 200, "", rss("S", ""));
  Podcast p = Subscribed(0, host_.URL("/f"));
  // A second pool on the same file counts the commits that change episodes.
  auto watched = sqlite::DB::Open(db_->Path(), {.busy_timeout_ms = 5000,
                                                .wal = true,
                                                .foreign_keys = true,
                                                .watched_tables = {"podcast_episodes"}});
  ASSERT_TRUE(watched) << watched.error().Text();
  // The writes go through the watched pool, whose count is read below, while the podcast itself
  // was stored through db_ in the same file.
  Podcasts counted(**watched, *client_);
  std::vector<feeds::Episode> many(5000);
  for (size_t i = 0; i < many.size(); i++) {
    many[i].guid = "g" + std::to_string(i);
    many[i].audioUrl = "http://h/" + many[i].guid;
  }
  ASSERT_TRUE(counted.storeEpisodes(Ctx(), p.id, many));
  EXPECT_EQ((*watched)->Changes(), 1);
  // The guids are known by now, so this round updates rows instead of adding them, and it too must
  // add exactly one commit.
  ASSERT_TRUE(counted.storeEpisodes(Ctx(), p.id, many));
  EXPECT_EQ((*watched)->Changes(), 2);
}

}  // namespace
}  // namespace sumbra
