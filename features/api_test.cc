#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/sqlite/sqlite.h"
#include "features/core.h"
#include "features/tasks.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Core::Open(dir_ / "data", kModeEmbedded, "", "");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }

  http::memoryResponse Serve(std::string method, std::string path, const std::string& body = "{}") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = http::BytesBody(body);
    http::memoryResponse w;
    core_->API()(w, r);
    return w;
  }

  // The method and a path of a route pattern, every wildcard given "1".
  static std::pair<std::string, std::string> SampleRequest(const std::string& pattern) {
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    for (const char* name : {"{id}", "{sid}", "{rid}", "{kind}", "{name}"}) {
      for (size_t at; (at = path.find(name)) != std::string::npos;)
        path.replace(at, strlen(name), "1");
    }
    return {method, path};
  }

  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
};

TEST_F(RouteTableTest, EveryPairRegisteredOnce) {
  const http::Mux* mux = core_->API().target<http::Mux>();
  ASSERT_NE(mux, nullptr);
  auto patterns = mux->Patterns();
  EXPECT_EQ(patterns.size(), 134u);
  std::set<std::string> unique(patterns.begin(), patterns.end());
  EXPECT_EQ(unique.size(), patterns.size());
  EXPECT_EQ(patterns.front(), "GET /api/v1/health");
  EXPECT_EQ(patterns.back(), "POST /api/v1/import/arrange");
}

TEST_F(RouteTableTest, EveryRouteAnswers) {
  const http::Mux* mux = core_->API().target<http::Mux>();
  ASSERT_NE(mux, nullptr);
  for (const std::string& p : mux->Patterns()) {
    auto [method, path] = SampleRequest(p);
    auto w = Serve(method, path);
    // Every feature is built: a route answers anything but the router's 404
    // and 405 (its own 404 for a missing item is JSON), and 501 only for
    // what the embedded mode leaves out.
    EXPECT_NE(w.status, 405) << p;
    if (w.status == 404 || w.status == 501) {
      auto j = ParseJSON(w.BodyText());
      ASSERT_TRUE(j) << p;
      std::string code = (*j)["errorMsg"]["code"];
      if (w.status == 404) {
        // The journal, the radio, podcasts, artist photos and the renderers
        // name what they did not find.
        static const std::set<std::string> named = {
            "notFound",          "journal.notFound",        "radio.unknownList",
            "radio.notFavorite", "radio.expired",           "artist.unnamed",
            "podcast.notFound",  "podcast.episodeNotFound", "renderer.idle"};
        EXPECT_TRUE(named.contains(code)) << p << ": " << code;
      } else {
        // Account routes and the folder browser exist only on the server.
        EXPECT_TRUE(code == "server.accountsOnly" || code == "server.browseOnly")
            << p << ": " << code;
      }
    }
    if (method == "GET") {
      EXPECT_NE(Serve("HEAD", path).status, 405) << p;
    }
  }
}

// A database that stays locked past the busy time-out answers 503 with its
// own message on every route, whatever status the route gives its other
// failures (a missing track for the gain, 400 for the settings, a playlist's
// name and a library's addition, 500 for the rest).
TEST_F(RouteTableTest, LockedDatabaseIsUnavailable) {
  ASSERT_EQ(Serve("POST", "/api/v1/playlists", R"({"name":"Soir"})").status, 201);
  std::string folder = dir_ / "music";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Another writer holds the database: every write of the routes waits out
  // the busy time-out and fails, whichever pooled connection it runs on.
  auto holder = core_->Database().Acquire();
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE((*holder)->Exec("BEGIN EXCLUSIVE"));
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"DELETE", "/api/v1/playlists/1", ""},
      {"PUT", "/api/v1/playlists/1/tracks", R"({"trackIds":[]})"},
      {"PATCH", "/api/v1/playlists/1", R"({"name":"Matin"})"},
      {"POST", "/api/v1/libraries", R"({"path":")" + folder + R"("})"},
      {"PUT", "/api/v1/tracks/1/gain", R"({"gainDb":-3})"},
      {"PATCH", "/api/v1/settings", R"({"language":"de"})"},
  };
  // Each waits out the time-out: they wait at once.
  std::vector<std::pair<int, std::string>> answers(std::size(cases));
  {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
      clients.emplace_back([&, i] {
        auto w = Serve(cases[i].method, cases[i].path, cases[i].body);
        answers[i] = {w.status, w.BodyText()};
      });
    }
    for (std::thread& t : clients) t.join();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto& [status, body] = answers[i];
    EXPECT_EQ(status, 503) << c.method << " " << c.path << ": " << body;
    auto j = ParseJSON(body);
    ASSERT_TRUE(j) << c.path;
    EXPECT_EQ((*j)["errorMsg"]["code"], "db.busy") << body;
    EXPECT_EQ((*j)["error"], "base de données occupée, réessaie dans un moment") << body;
  }
  // Reading still works.
  EXPECT_EQ(Serve("GET", "/api/v1/playlists/1").status, 200);
  EXPECT_TRUE((*holder)->Exec("ROLLBACK"));
}

// What the route table declares queueable, and what it does not.
TEST_F(RouteTableTest, QueueableRoutes) {
  const http::Mux* mux = core_->API().target<http::Mux>();
  ASSERT_NE(mux, nullptr);
  struct Case {
    const char* method;
    const char* path;
    const char* kind;  // "" when not queueable
  };
  const Case cases[] = {
      {"POST", "/plans/apply", "plan"},
      {"PATCH", "/tracks", "tags"},
      {"POST", "/tracks/path-from-tags", "pathFromTags"},
      {"POST", "/tracks/tags-from-path", "tagsFromPath"},
      {"POST", "/rename", "rename"},
      {"POST", "/tracks/remove", "remove"},
      {"POST", "/libraries/12/scan", "scan"},
      {"POST", "/journal/3/undo", "undo"},
      {"POST", "/albums/cover/find", "cover"},
      {"POST", "/albums/autotag", "autotag"},
      {"POST", "/import/arrange", "arrange"},
      {"GET", "/tracks", ""},
      {"patch", "/tracks", ""},  // callers upper-case first
      {"POST", "/libraries/x/scan", ""},
      {"POST", "/libraries//scan", ""},
      {"POST", "/libraries/\xd9\xa1/scan", ""},  // an Arabic-Indic digit is no \d
      {"POST", "/libraries/1/scan/", ""},
      {"POST", "/api/v1/rename", ""},
      {"PATCH", "/tracks?x=1", ""},
  };
  for (const Case& c : cases) {
    auto m = taskRoute(*mux, c.method, c.path);
    if (*c.kind == 0) {
      EXPECT_FALSE(m) << c.method << " " << c.path;
    } else {
      ASSERT_TRUE(m) << c.method << " " << c.path;
      EXPECT_EQ(m->kind, c.kind);
      EXPECT_EQ(m->title.Code(), std::string("task.") + c.kind);
      EXPECT_TRUE(m->title.Args().empty());
    }
  }
  // The default titles of the tasks, as the queue stores them.
  const std::pair<const char*, const char*> titles[] = {
      {"/plans/apply", "Plan"},
      {"/tracks/path-from-tags", "Chemins d'après les tags"},
      {"/tracks/tags-from-path", "Tags d'après le chemin"},
      {"/rename", "Fichiers renommés"},
      {"/tracks/remove", "Retrait de la bibliothèque"},
      {"/libraries/1/scan", "Scan d'une source"},
      {"/journal/3/undo", "Annulation d'un lot"},
      {"/albums/cover/find", "Recherche d'une pochette"},
      {"/albums/autotag", "Tags automatiques d'un album"},
      {"/import/arrange", "Rangement des fichiers envoyés"},
  };
  for (const auto& [path, title] : titles) {
    auto m = taskRoute(*mux, "POST", path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->title.French(), title) << path;
  }
  EXPECT_EQ(taskRoute(*mux, "PATCH", "/tracks")->title.French(), "Tags modifiés");
}

TEST_F(RouteTableTest, RouterAnswers) {
  auto del = Serve("DELETE", "/api/v1/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header.Get("Allow"), "GET, HEAD");
  auto none = Serve("GET", "/api/v1/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.BodyText(), "404 page not found\n");
  EXPECT_EQ(none.header.Get("Content-Type"), "text/plain; charset=utf-8");
  auto unclean = Serve("GET", "/api/v1/radio/../settings");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header.Get("Location"), "/api/v1/settings");
  // The handler is the route table itself in embedded mode.
  EXPECT_NE(core_->Handler().target<http::Mux>(), nullptr);
}

}  // namespace
}  // namespace sumbra
