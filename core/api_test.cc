/*
 * Checks the assembled route table of an embedded Core by calling its handler directly, with no
 * network in between. Each test opens a fresh Core in a temporary directory, and Serve turns a
 * method and a path into one recorded response. The first two tests read the registered patterns
 * back from the mux, so they cover new routes without being told of them, while the last one pins
 * the router's own answers.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/base/json.h"
#include "core/core.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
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
    // TearDown also runs when the assertion in SetUp fails, and core_ is still null then.
    if (core_) (void)core_->Close();
  }

  // Sends the body "{}" with every method, so handlers that decode JSON get an empty object. No
  // query is set.
  http::memoryResponse Serve(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = http::BytesBody("{}");
    http::memoryResponse w;
    core_->API()(w, r);
    return w;
  }

  // Declared before core_, so it is destroyed after it: the directory outlives the Core that uses
  // it.
  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
};

TEST_F(RouteTableTest, EveryPairRegisteredOnce) {
  const http::Mux* mux = core_->API().target<http::Mux>();
  ASSERT_NE(mux, nullptr);
  auto patterns = mux->Patterns();
  // The exact total has to be changed whenever a route is added or removed. Moving a route from
  // notBuilt to a real handler leaves it alone.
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
    std::string method = p.substr(0, p.find(' '));
    std::string path = p.substr(p.find(' ') + 1);
    // Every placeholder becomes "1": "/api/v1/radio/facets/{kind}" is requested as
    // "/api/v1/radio/facets/1". A route with a new placeholder name needs that name added here, or
    // its braces are sent as they stand.
    for (const char* name : {"{id}", "{sid}", "{rid}", "{kind}", "{name}"}) {
      for (size_t at; (at = path.find(name)) != std::string::npos;)
        path.replace(at, strlen(name), "1");
    }
    auto w = Serve(method, path);
    // Until a feature is built its routes answer 501 with a message error;
    // a built one answers anything but the router's 404 and 405 (its own
    // 404 for a missing item is JSON).
    EXPECT_NE(w.status, 405) << p;
    if (w.status == 404 || w.status == 501) {
      // This is what tells the two kinds of 404 apart: the router's plain text does not parse as
      // JSON, so a path that reached no handler fails here.
      auto j = ParseJSON(w.BodyText());
      ASSERT_TRUE(j) << p;
      std::string code = (*j)["errorMsg"]["code"];
      if (w.status == 404) {
        EXPECT_EQ(code, "notFound") << p;
      } else {
        // Account routes and the folder browser exist only on the server.
        EXPECT_TRUE(code == "api.notBuilt" || code == "server.accountsOnly" ||
                    code == "server.browseOnly")
            << p << ": " << code;
      }
    }
    if (method == "GET") {
      EXPECT_NE(Serve("HEAD", path).status, 405) << p;
    }
  }
}

TEST_F(RouteTableTest, RouterAnswers) {
  auto del = Serve("DELETE", "/api/v1/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header.Get("Allow"), "GET, HEAD");
  auto none = Serve("GET", "/api/v1/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.BodyText(), "404 page not found\n");
  EXPECT_EQ(none.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Dropping "radio/.." leaves "/api/v1/settings", which the router sends as a redirect instead of
  // serving the path as given.
  auto unclean = Serve("GET", "/api/v1/radio/../settings");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header.Get("Location"), "/api/v1/settings");
  // The handler is the route table itself in embedded mode.
  EXPECT_NE(core_->Handler().target<http::Mux>(), nullptr);
}

}  // namespace
}  // namespace sumbra
