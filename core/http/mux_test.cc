#include "core/http/mux.h"

#include <gtest/gtest.h>

#include "core/http/memory_response.h"

namespace sumbra::http {
namespace {

// A handler that answers its own name and the wildcard values it got.
Handler Named(std::string name, std::vector<std::string> wildcards = {}) {
  return [name, wildcards](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& k : wildcards) out += " " + k + "=" + r.PathValue(k);
    (void)w.WriteString(out);
  };
}

memoryResponse Serve(const Mux& m, std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  size_t q = target.find('?');
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    target.resize(q);
  }
  EXPECT_TRUE(Unescape(target, r.path));
  if (EscapePath(r.path) != target) r.raw_path = target;
  memoryResponse w;
  m.ServeHTTP(w, r);
  return w;
}

Mux ApiLike() {
  Mux m;
  m.Handle("GET /api/v1/health", Named("health"));
  m.Handle("GET /api/v1/playlists/members", Named("members"));
  m.Handle("GET /api/v1/playlists/{id}", Named("playlist", {"id"}));
  m.Handle("PATCH /api/v1/playlists/{id}", Named("patch", {"id"}));
  m.Handle("GET /api/v1/tracks/{id}/subtitles/search", Named("search", {"id"}));
  m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}", Named("cues", {"id", "sid"}));
  m.Handle("DELETE /api/v1/tracks/{id}/subtitles/{sid}", Named("delcue", {"id", "sid"}));
  m.Handle("GET /api/v1/podcasts/search", Named("psearch"));
  m.Handle("GET /api/v1/podcasts/episodes", Named("episodes"));
  m.Handle("GET /api/v1/podcasts/{id}", Named("podcast", {"id"}));
  m.Handle("GET /api/v1/hls/{id}/{name}", Named("hls", {"id", "name"}));
  m.Handle("HEAD /api/v1/only-head", Named("onlyhead"));
  return m;
}

TEST(MuxTest, Matching) {
  Mux m = ApiLike();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix of the body
  } cases[] = {
      {"GET", "/api/v1/health", 200, "health"},
      {"HEAD", "/api/v1/health", 200, "health"},  // GET answers HEAD
      {"GET", "/api/v1/playlists/members", 200, "members"},
      {"GET", "/api/v1/playlists/12", 200, "playlist id=12"},
      {"PATCH", "/api/v1/playlists/abc", 200, "patch id=abc"},
      {"GET", "/api/v1/tracks/3/subtitles/search", 200, "search id=3"},
      {"GET", "/api/v1/tracks/3/subtitles/fr", 200, "cues id=3 sid=fr"},
      {"GET", "/api/v1/podcasts/search", 200, "psearch"},
      {"GET", "/api/v1/podcasts/episodes", 200, "episodes"},
      {"GET", "/api/v1/podcasts/9", 200, "podcast id=9"},
      // Wildcards come decoded.
      {"GET", "/api/v1/hls/5/seg%201.m4s", 200, "hls id=5 name=seg 1.m4s"},
      {"GET", "/api/v1/hls/5/caf%C3%A9", 200, "hls id=5 name=café"},
      // An encoded slash or backslash never makes a wildcard value, but for
      // an {id}, which receives the segment still escaped (never a number).
      {"GET", "/api/v1/hls/5/a%2Fb", 404, "404 page not found"},
      {"GET", "/api/v1/hls/5/..%5C..%5Cetc", 404, "404 page not found"},
      {"GET", "/api/v1/playlists/1%2F2", 200, "playlist id=1%2F2"},
      {"GET", "/api/v1/hls/1%5C2/x", 200, "hls id=1%5C2 name=x"},
      // A backslash sent as it is: the same value as escaped.
      {"GET", "/api/v1/playlists/1\\2", 200, "playlist id=1%5C2"},
      {"GET", "/api/v1/hls/1\\2%2Fa/x", 200, "hls id=1%5C2%2Fa name=x"},
      {"GET", "/api/v1/hls/5/a\\b", 404, "404 page not found"},
      {"GET", "/api/v1/tracks/3/subtitles/a%2Fb", 404, "404 page not found"},
      {"GET", "/api/v1/playlists/1%002", 404, "404 page not found"},
      {"GET", "/api/v1/hls/5/a%00b", 404, "404 page not found"},
      {"GET", "/api/v1/hls/5", 404, "404 page not found"},
      {"GET", "/api/v1/hls/5/a/b", 404, "404 page not found"},
      {"GET", "/api/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/api/v1/health/", 404, "404 page not found"},
      {"DELETE", "/api/v1/health", 405, "Method Not Allowed\n"},
      {"POST", "/api/v1/playlists/members", 405, "Method Not Allowed"},
      {"HEAD", "/api/v1/only-head", 200, "onlyhead"},
      {"GET", "/api/v1/only-head", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    auto w = Serve(m, c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(w.BodyText().starts_with(c.body))
        << c.method << " " << c.target << ": " << w.BodyText();
  }
}

TEST(MuxTest, MethodNotAllowedNamesMethods) {
  Mux m = ApiLike();
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"DELETE", "/api/v1/health", "GET, HEAD"},
      {"POST", "/api/v1/playlists/7", "GET, HEAD, PATCH"},
      // A literal that only matches under other methods still reports the
      // wildcard pattern's methods as allowed.
      {"PUT", "/api/v1/playlists/members", "GET, HEAD, PATCH"},
      {"POST", "/api/v1/tracks/1/subtitles/x", "DELETE, GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto w = Serve(m, c.method, c.target);
    EXPECT_EQ(w.status, 405) << c.target;
    EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A PATCH of the literal "members" goes to the wildcard route.
  EXPECT_EQ(Serve(m, "PATCH", "/api/v1/playlists/members").BodyText(), "patch id=members");
}

TEST(MuxTest, UncleanPathsAreRedirectedNotServed) {
  Mux m = ApiLike();
  m.Handle("GET /api/v1/settings", Named("settings"));
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api/v1/radio/../settings", "/api/v1/settings"},
      {"/api/v1/radio/%2e%2e/settings", "/api/v1/settings"},
      {"/api/v1/radio/%2E%2E/settings", "/api/v1/settings"},
      {"/api/v1/radio/.%2e/settings", "/api/v1/settings"},
      {"/api/v1/radio%2F..%2Fsettings", "/api/v1/settings"},
      {"/api/v1//settings", "/api/v1/settings"},
      {"/api/v1/./settings", "/api/v1/settings"},
      {"/api/v1/settings/.", "/api/v1/settings"},
      {"/api/v1/settings/..", "/api/v1"},
      {"//api/v1/settings", "/api/v1/settings"},
      {"/api/v1/settings//", "/api/v1/settings/"},
      {"/../../api/v1/settings", "/api/v1/settings"},
      {"/api/v1/radio/../settings?x=1&y", "/api/v1/settings?x=1&y"},
      {"/api/v1/hls/1/../../../../../etc/passwd", "/etc/passwd"},
      {"/api/v1/x/../caf%C3%A9", "/api/v1/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto w = Serve(m, method, c.target);
      EXPECT_EQ(w.status, 301) << method << " " << c.target;
      EXPECT_EQ(w.header.Get("Location"), c.location) << c.target;
      EXPECT_EQ(w.BodyText().find("settings\n"), std::string::npos);
    }
  }
}

TEST(MuxTest, SubtreesByLongestPrefix) {
  Mux m;
  m.Handle("/api/", Named("api"));
  m.Handle("/t/", Named("token"));
  m.Handle("/", Named("page"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "page"},       {"POST", "/", 200, "page"},
      {"GET", "/app.js", 200, "page"}, {"GET", "/api/v1/health", 200, "api"},
      {"DELETE", "/api/", 200, "api"}, {"GET", "/t/abc/api/v1/stream/7", 200, "token"},
      {"GET", "/apix", 200, "page"},   {"GET", "/api", 301, ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(m, c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_TRUE(w.BodyText().starts_with(c.body)) << c.target << ": " << w.BodyText();
  }
  EXPECT_EQ(Serve(m, "GET", "/api?q=1").header.Get("Location"), "/api/?q=1");
}

// Find names the route a request would reach, with what it was registered
// with, and nothing for a path that routing would redirect first.
TEST(MuxTest, FindGivesTheRouteAndItsNote) {
  Mux m;
  m.Handle("POST /a/{id}/scan", Named("scan"), std::string("a scan"));
  m.Handle("GET /a/{id}", Named("get"));
  m.Handle("/files/", Named("files"));
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" when none is found
    const char* note;     // "" when the route has none
    const char* id;
  };
  const Case cases[] = {
      {"POST", "/a/7/scan", "POST /a/{id}/scan", "a scan", "7"},
      {"GET", "/a/7", "GET /a/{id}", "", "7"},
      {"HEAD", "/a/x", "GET /a/{id}", "", "x"},
      {"DELETE", "/files/b/c", "/files/", "", ""},
      {"GET", "/a/7/scan", "", "", ""},
      {"post", "/a/7/scan", "", "", ""},
      {"POST", "/a//7/scan", "", "", ""},
      {"POST", "/a/7/../7/scan", "", "", ""},
      {"POST", "/a/7/scan/", "", "", ""},
      {"GET", "/files", "", "", ""},  // redirected to the folder
      {"GET", "a/7", "", "", ""},
      {"GET", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto f = m.Find(c.method, c.path);
    if (*c.pattern == 0) {
      EXPECT_FALSE(f) << c.method << " " << c.path;
      continue;
    }
    ASSERT_TRUE(f) << c.method << " " << c.path;
    EXPECT_EQ(f->pattern, c.pattern) << c.path;
    if (*c.note == 0) {
      EXPECT_EQ(f->note, nullptr) << c.path;
    } else {
      ASSERT_NE(f->note, nullptr) << c.path;
      EXPECT_EQ(std::any_cast<std::string>(*f->note), c.note) << c.path;
    }
    if (*c.id != 0) {
      ASSERT_EQ(f->values.size(), 1u) << c.path;
      EXPECT_EQ(f->values[0], (std::pair<std::string, std::string>{"id", c.id})) << c.path;
    }
  }
}

TEST(MuxTest, CleanURLPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},        {"", "/"},
      {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a", "/a"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/..", "/"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},   {"/a//", "/a/"},
      {"/./", "/"},      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
}

TEST(MuxTest, BadRegistrationsAbort) {
  EXPECT_DEATH(
      {
        Mux m;
        m.Handle("GET /a/{id}", Named("x"));
        m.Handle("GET /a/{id}", Named("y"));
      },
      "registered twice");
  EXPECT_DEATH({ Mux().Handle("GET a", Named("x")); }, "must start");
  EXPECT_DEATH({ Mux().Handle("GET /a//b", Named("x")); }, "empty segment");
  EXPECT_DEATH({ Mux().Handle("get /a", Named("x")); }, "bad method");
}

TEST(MuxTest, PatternsInOrder) {
  Mux m = ApiLike();
  auto p = m.Patterns();
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(p.front(), "GET /api/v1/health");
  EXPECT_EQ(p.back(), "HEAD /api/v1/only-head");
}

}  // namespace
}  // namespace sumbra::http
