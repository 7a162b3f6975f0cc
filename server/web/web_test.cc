/*
 * Checks the page's handler and the static files behind it. The handler tests call it in memory,
 * with no socket or routing, and compare its answers with the files in the source tree. The others
 * read the sources as text: one follows the imports from app.js and compares them with the
 * embedded names, another collects message codes from the C++ code and looks for each among the
 * keys of messages.js. Those searches rely on how the code is written, so a new message builder or
 * import style needs its pattern here.
 */
#include "server/web/web.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/http/memory_response.h"
#include "server/web/embedded.h"
#include "tests/support/testutil.h"

namespace sumbra::web {
namespace {

// Runs the real handler on a request built by hand. The path is passed as it stands, so a test can
// give one that a client would tidy first, such as /../app.js.
http::memoryResponse Serve(std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  http::memoryResponse w;
  Handler()(w, r);
  return w;
}

// Reads the file from the source tree, not from the embedded table, so that comparing the two
// shows an embedded copy that differs from its source.
std::string Static(const std::string& name) {
  return testutil::ReadText(testutil::SourceDir() + "/server/web/static/" + name);
}

// The values are written out again rather than shared with the handler, so a change to the policy
// there must be repeated here. `what` names the failing request.
void ExpectSecurityHeaders(const http::memoryResponse& w, const std::string& what) {
  EXPECT_EQ(w.header.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'none'")
      << what;
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(w.header.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache") << what;
}

TEST(WebTest, ServesTheEmbeddedFiles) {
  struct Case {
    std::string path, file, type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/texts.js", "texts.js", "text/javascript; charset=utf-8"},
      {"/messages.js", "messages.js", "text/javascript; charset=utf-8"},
      {"/core.js", "core.js", "text/javascript; charset=utf-8"},
      {"/session.js", "session.js", "text/javascript; charset=utf-8"},
      {"/library.js", "library.js", "text/javascript; charset=utf-8"},
      {"/sources.js", "sources.js", "text/javascript; charset=utf-8"},
      {"/accounts.js", "accounts.js", "text/javascript; charset=utf-8"},
      {"/services.js", "services.js", "text/javascript; charset=utf-8"},
      {"/tasks.js", "tasks.js", "text/javascript; charset=utf-8"},
      {"/uploads.js", "uploads.js", "text/javascript; charset=utf-8"},
      {"/finder.js", "finder.js", "text/javascript; charset=utf-8"},
      {"/fixes.js", "fixes.js", "text/javascript; charset=utf-8"},
      {"/gallery.js", "gallery.js", "text/javascript; charset=utf-8"},
      {"/autotag.js", "autotag.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/icon.png", "icon.png", "image/png"},
      {"/licences.txt", "licences.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = Serve("GET", c.path);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.BodyText(), Static(c.file)) << c.path;
    // The handler passes no modification time, so there must be no date for a client to revalidate
    // against.
    EXPECT_FALSE(w.header.Has("Last-Modified")) << c.path;
    ExpectSecurityHeaders(w, c.path);
    // HEAD has to announce the length of the body that GET would send, while sending none.
    auto head = Serve("HEAD", c.path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.BodyText(), "");
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(Static(c.file).size()));
  }
  // As many as the rows above: a file newly embedded without a row of its own fails here.
  EXPECT_EQ(Files().size(), 19u);
}

// A module that the script imports but the program doesn't embed would leave
// the page blank.
TEST(WebTest, EveryImportedModuleIsEmbedded) {
  // Walks the import graph from app.js, then checks the other direction: an embedded script that
  // the walk never reached is dead weight.
  std::set<std::string> embedded;
  for (const auto& f : Files()) embedded.insert(std::string(f.name));
  std::vector<std::string> queue = {"app.js"};
  std::set<std::string> seen(queue.begin(), queue.end());
  // A name enters `seen` when it is queued, not when it is read, so modules that import each other
  // are read once and the walk ends.
  while (!queue.empty()) {
    std::string name = queue.back();
    queue.pop_back();
    ASSERT_TRUE(embedded.contains(name)) << name;
    std::string text = Static(name);
    for (size_t at = 0; (at = text.find("from \"./", at)) != std::string::npos;) {
      // Skips the 8 characters of the searched text, up to the module's name: from "./core.js"
      // yields core.js. Only imports written with double quotes and ./ are found.
      at += 8;
      std::string module = text.substr(at, text.find('"', at) - at);
      if (seen.insert(module).second) queue.push_back(module);
    }
  }
  for (const auto& name : embedded) {
    if (name.ends_with(".js")) {
      EXPECT_TRUE(seen.contains(name)) << name << " is embedded but never imported";
    }
  }
}

TEST(WebTest, RangesAndRedirects) {
  // Both ends of a byte range count, so 0-9 is ten bytes.
  auto part = Serve("GET", "/app.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.BodyText(), Static("app.js").substr(0, 10));
  ExpectSecurityHeaders(part, "range");

  auto index = Serve("GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header.Get("Location"), "./");
  ExpectSecurityHeaders(index, "/index.html");

  // Relative to /app.js/, the location ../app.js leads back to /app.js.
  auto folder = Serve("GET", "/app.js/");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header.Get("Location"), "../app.js");
}

TEST(WebTest, OtherMethodsAndUnknownPaths) {
  // The method is refused before the security headers are set, whether the path exists or not,
  // hence no policy on these answers.
  for (auto [method, path] : {std::pair{"POST", "/"}, {"PUT", "/app.js"}, {"DELETE", "/x"}}) {
    auto w = Serve(method, path);
    EXPECT_EQ(w.status, 405) << method;
    EXPECT_EQ(w.BodyText(), "méthode non permise\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.header.Has("Content-Security-Policy"));
  }
  // Embedded names have no folders, so /static/app.js is unknown even though app.js exists. The
  // API path is a 404 as well, because the handler is called here without the server's routes.
  for (const char* path : {"/nothing", "/static/app.js", "/api/v1/health", "/app.js.map"}) {
    auto w = Serve("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.BodyText(), "404 page not found\n");
    ExpectSecurityHeaders(w, path);
  }
  // Refused rather than cleaned: resolving the dots first would find app.js and answer 200.
  EXPECT_EQ(Serve("GET", "/../app.js").status, 400);
}

TEST(WebTest, LicencesNameTheLinkedComponents) {
  std::string l = Static("licences.txt");
  for (const char* c : {"Boost", "SQLite", "OpenSSL", "ICU", "libcurl", "{fmt}"}) {
    EXPECT_NE(l.find(c), std::string::npos) << c;
  }
}

// The message codes the server can answer: the code given to each message
// builder in the program's sources (tests and fuzz targets left out), with
// the file that uses it.
std::map<std::string, std::string> ServerMessageCodes() {
  namespace fs = std::filesystem;
  // Matches a builder whose first argument is the code, even when the argument stands on the next
  // line. The closing quote must follow the code directly, so a literal with spaces is passed
  // over. The raw string needs the `re` delimiter because the pattern itself contains a
  // parenthesis followed by a quote.
  static const RE2 made(
      R"re(\b(?:New|NewPlural|Make|Plural|MakeV|PluralV|joined)\(\s*"([A-Za-z][A-Za-z0-9_.]*)")re");
  // Here the code is the second argument: Wrap(err, "scan.walk") yields scan.walk. The first
  // argument may hold neither a semicolon nor a quote, which keeps a match from running on into a
  // later statement or string.
  static const RE2 wrapped(R"re(\bWrap\([^;"]*?,\s*"([A-Za-z][A-Za-z0-9_.]*)")re");
  std::map<std::string, std::string> codes;
  for (const char* top : {"core", "features", "server", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(testutil::SourceDir() + "/" + top)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(name.ends_with(".cc") || name.ends_with(".h"))) continue;
      if (name.ends_with("_test.cc") || name.ends_with("_fuzz.cc") ||
          name.find("_testing") != std::string::npos ||
          name.find("testutil") != std::string::npos) {
        continue;
      }
      const std::string text = testutil::ReadText(e.path().string());
      for (const RE2* re : {&made, &wrapped}) {
        // Each match moves `in` past itself, so the loop ends at the last one. For a code used in
        // several places, emplace keeps the file met first.
        re2::StringPiece in(text);
        std::string code;
        while (RE2::FindAndConsume(&in, *re, &code)) codes.emplace(code, e.path().string());
      }
    }
  }
  return codes;
}

// The codes that have a text in MESSAGES_EN of messages.js.
std::set<std::string> EnglishMessageCodes() {
  const std::string js = Static("messages.js");
  const size_t from = js.find("export const MESSAGES_EN = {");
  // Only a closing brace at the start of a line ends the table; an indented one inside it doesn't.
  const size_t to = js.find("\n};", from);
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  // The expectations above record a failure but don't return, and the subtraction below needs both
  // positions to be real.
  if (from == std::string::npos || to == std::string::npos) return {};
  // The optional quotes accept both bare keys and quoted ones, which a code with a dot needs in
  // JavaScript.
  static const RE2 key(R"re((?m)^\s*"?([A-Za-z][A-Za-z0-9_.]*)"?\s*:)re");
  re2::StringPiece in(js.data() + from, to - from);
  std::set<std::string> keys;
  std::string k;
  while (RE2::FindAndConsume(&in, key, &k)) keys.insert(k);
  return keys;
}

// Each message the server answers reads in English on the English page.
TEST(WebTest, EveryServerMessageHasAnEnglishText) {
  // Put together by the page from their parts (core.js), never looked up.
  const std::set<std::string> kept = {"list", "errors", "capitalized"};
  const auto codes = ServerMessageCodes();
  // Without this floor, a pattern that stopped matching would leave the loop below nothing to
  // check, and the test would pass.
  ASSERT_GT(codes.size(), 100u) << "the search for message codes finds too few";
  const auto english = EnglishMessageCodes();
  for (const auto& [code, file] : codes) {
    if (kept.contains(code)) continue;
    EXPECT_TRUE(english.contains(code))
        << "message code \"" << code << "\" (" << file
        << ") has no English text in MESSAGES_EN of server/web/static/messages.js";
  }
  // An exempt code that gains a text in the table must leave the list, or its exemption would be
  // out of date.
  for (const auto& code : kept) EXPECT_FALSE(english.contains(code)) << code;
}

}  // namespace
}  // namespace sumbra::web
