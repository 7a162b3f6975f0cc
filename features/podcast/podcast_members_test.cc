// The podcast routes behind the server's accounts: each user has their own
// podcasts, episodes and resume positions, and members use them all.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth.h"
#include "features/accounts/auth_testutil.h"
#include "features/core.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

// Opens a server-mode core in a temporary directory for each test and drives its handler in
// memory, without a socket. The steps of SetUp depend on each other: the setup route gives the
// administrator's token, that token creates the member, and the member then logs in for their own.
// The tests write podcasts and episodes straight into the database under the administrator's id,
// so no feed is fetched. They then make requests under both tokens and compare status and body.
class PodcastMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Core::Open(dir_ / "data", kModeServer, "Salon", "");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    // Comes before the first account is made, so the setup and login calls below already run at
    // the test cost.
    core_->accounts().setCost(testing::kCheapLogin);
    admin_ = Call("POST", "/api/v1/auth/setup", "",
                  R"({"name":"admin","password":"password1","device":"test"})")
                 .body.value("token", "");
    ASSERT_NE(admin_, "");
    ASSERT_EQ(Call("POST", "/api/v1/users", admin_,
                   R"({"name":"kid","password":"password2","admin":false})")
                  .status,
              201);
    member_ = Call("POST", "/api/v1/auth/login", "", R"({"name":"kid","password":"password2"})")
                  .body.value("token", "");
    ASSERT_NE(member_, "");
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  // An empty token sends no Authorization header at all, which is how setup and login are called.
  Answer Call(std::string method, std::string path, const std::string& token = "",
              const std::string& body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    r.body = http::BytesBody(body);
    // Set by hand, since no HTTP parser has read this request.
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    core_->Handler()(w, r);
    Answer a{w.status, Json()};
    // A body that does not parse, such as the empty one of a 204, leaves the answer's JSON null.
    if (auto j = ParseJSON(w.BodyText()); j) a.body = *j;
    return a;
  }

  // A missing user fails the test and gives -1, yet the caller runs on.
  int64_t UserID(const std::string& name) {
    auto row = core_->Database().QueryRow("SELECT id FROM users WHERE name = ?", name);
    EXPECT_TRUE(row);
    return row ? row->Int(0) : -1;
  }

  // Declared before the core: members are destroyed in reverse order, so the core is gone before
  // its directory.
  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
  std::string admin_;
  std::string member_;
};

TEST_F(PodcastMembersTest, EachUserHasTheirOwn) {
  sqlite::DB& db = core_->Database();
  auto made = db.Exec(
      "INSERT INTO podcasts (user_id, feed_url, title, added) "
      "VALUES (?, 'http://feeds.test/a', 'Show', '2024-01-01T00:00:00Z')",
      UserID("admin"));
  ASSERT_TRUE(made);
  const std::string podcast = std::to_string(made->last_id);
  auto ep = db.Exec(
      "INSERT INTO podcast_episodes (podcast_id, guid, title, audio_url, duration_ms) "
      "VALUES (?, 'g', 'Ep', 'http://feeds.test/e.mp3', 600000)",
      made->last_id);
  ASSERT_TRUE(ep);
  const std::string episode = std::to_string(ep->last_id);
  // The track below names library 1, the id this first row gets in a fresh database.
  ASSERT_TRUE(db.Exec("INSERT INTO libraries (path) VALUES ('/m')"));
  auto track = db.Exec(
      "INSERT INTO tracks (library_id, path, size, mtime, format, title, duration_ms) "
      "VALUES (1, '/m/a.mp3', 1, 1, 'mp3', 'Song', 60000)");
  ASSERT_TRUE(track);
  const std::string position = "/api/v1/tracks/" + std::to_string(track->last_id) + "/position";

  // The member sees nothing of the administrator's and changes nothing.
  EXPECT_EQ(Call("GET", "/api/v1/podcasts", member_).body, Json::array());
  EXPECT_EQ(Call("GET", "/api/v1/podcasts/episodes", member_).body, Json::array());
  // The error text is compared as well as the status, so a 404 for another reason, such as an
  // unknown route, does not pass.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string error;
  } refused[] = {
      {"DELETE", "/api/v1/podcasts/" + podcast, "", "podcast introuvable"},
      {"POST", "/api/v1/podcasts/" + podcast + "/played", "{}", "podcast introuvable"},
      {"PUT", "/api/v1/podcasts/episodes/" + episode + "/progress", R"({"position":10})",
       "épisode introuvable"},
  };
  for (const Case& c : refused) {
    Answer a = Call(c.method, c.path, member_, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
  // Resume positions are the member's own.
  EXPECT_EQ(Call("PUT", position, member_, R"({"position":12.5})").status, 204);
  // 12.5 has an exact binary form, so comparing for equality holds.
  EXPECT_EQ(Call("GET", position, member_).body["position"], 12.5);
  EXPECT_EQ(Call("GET", position, admin_).body["position"], 0);

  // Also shows that the refused DELETE left the episode in place. The position goes in as seconds
  // and comes back in milliseconds: 10 becomes 10000, within the episode's 600000.
  Answer a = Call("PUT", "/api/v1/podcasts/episodes/" + episode + "/progress", admin_,
                  R"({"position":10})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["positionMs"], 10000);
  EXPECT_EQ(Call("DELETE", "/api/v1/podcasts/" + podcast, admin_).status, 204);
}

// Through the API a user relays only their own episodes, as the other
// episode routes answer; the route table that the LAN server serves to
// renderers, which have no account, relays any episode; a renderer plays
// only the user's own. Either way the enclosure address passes the guard.
TEST_F(PodcastMembersTest, TheRelayServesTheUsersOwnEpisodes) {
  sqlite::DB& db = core_->Database();
  auto made = db.Exec(
      "INSERT INTO podcasts (user_id, feed_url, title, added) "
      "VALUES (?, 'http://feeds.test/a', 'Show', '2024-01-01T00:00:00Z')",
      UserID("admin"));
  ASSERT_TRUE(made);
  // The enclosure is a loopback address, which the guard refuses.
  auto ep = db.Exec(
      "INSERT INTO podcast_episodes (podcast_id, guid, title, audio_url) "
      "VALUES (?, 'g', 'Ep', 'http://127.0.0.1:7744/api/v1/health')",
      made->last_id);
  ASSERT_TRUE(ep);
  const std::string stream = "/api/v1/podcasts/episodes/" + std::to_string(ep->last_id) + "/stream";

  // The lookup by user fails first, so the member gets a 404 and learns nothing of the address.
  Answer a = Call("GET", stream, member_);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body.value("error", ""), "épisode introuvable");
  // The owner passes the lookup and the fetch itself fails. The relay wraps the cause in its own
  // message, hence the search for a part of the text.
  a = Call("GET", stream, admin_);
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.body.value("error", "").find("adresse refusée"), std::string::npos) << a.body;

  // Built by hand because Call goes through the handler with accounts. With no user on the
  // request, the relay looks the episode up by id alone.
  http::Request r;
  r.method = "GET";
  r.path = stream;
  http::memoryResponse w;
  core_->API()(w, r);
  EXPECT_EQ(w.status, 502);
  EXPECT_NE(w.BodyText().find("adresse refusée"), std::string::npos) << w.BodyText();

  // The episode is looked up before the renderer is used, so the error is about the episode even
  // though dlna-x was never set up.
  a = Call("POST", "/api/v1/renderers/dlna-x/play", member_,
           R"({"episodeId":)" + std::to_string(ep->last_id) + "}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body.value("error", ""), "épisode introuvable");
}

}  // namespace
}  // namespace sumbra
