/*
 * Checks how Online fetches over HTTP against a FakeService on loopback, whose handler Route picks
 * a canned answer from the request path. Raw results come from the static fetchWith, decoded ones
 * from fetchJSON with the Page record below. Every fixture test builds its own client and server,
 * so the requests recorded in one test do not show up in another.
 */
#include "features/online.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/msg/error.h"
#include "features/model.h"
#include "features/online_testutil.h"

namespace sumbra {
namespace {

using testing::FakeService;

// 40 MiB: a whole number of the 1 MiB chunks that Route sends, and above the 32 MiB at which
// LongBodyCutWithoutError expects the body to be cut.
constexpr size_t kBig = size_t(40) << 20;

// The query plays no part in the choice: /missing?api_key=k takes the /missing branch. A path
// without a branch of its own gets {"ok":true}.
void Route(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/missing")
    return testing::WriteAnswer(w, 404, "<html>page absente</html>", "text/html");
  if (r.path == "/agent") {
    return testing::WriteAnswer(
        w, 200,
        std::string(r.header.Get("User-Agent")) + "|" + std::string(r.header.Get("X-Api-Key")),
        "text/plain");
  }
  if (r.path == "/big" || r.path == "/big.json") {
    w.Header().Set("Content-Length", std::to_string(kBig));
    w.WriteHeader(200);
    // Blanks are legal JSON whitespace, so /big.json is an opened array that a decoder must read
    // to the end before it can fail.
    const char fill = r.path == "/big" ? 'x' : ' ';
    std::string chunk(1 << 20, fill);
    if (r.path == "/big.json") chunk.front() = '[';
    for (size_t sent = 0; sent < kBig; sent += chunk.size()) {
      // The client may stop reading early; a failed write then ends the handler instead of pushing
      // the remaining chunks.
      if (!w.WriteString(chunk)) return;
      chunk.front() = fill;
    }
    return;
  }
  if (r.path == "/record") {
    // The case of the keys differs from what the decoders ask for, and "extra" is a field they do
    // not ask for, so one body tests both tolerances.
    return testing::WriteAnswer(
        w, 200, R"({"RESULTS":[{"Id":7,"poster_path":"/p.jpg","extra":true}],"Page":1})");
  }
  if (r.path == "/badtype") return testing::WriteAnswer(w, 200, R"({"results":[{"id":"seven"}]})");
  if (r.path == "/empty") return testing::WriteAnswer(w, 204, "");
  testing::WriteAnswer(w, 200, R"({"ok":true})");
}

struct Result1 {
  int64_t id = 0;
  std::string posterPath;
};
bool decodeJSON(const Json& j, Result1& out) {
  return JSONFields(j).Get("id", out.id).Get("poster_path", out.posterPath).ok();
}
struct Page {
  std::vector<Result1> results;
};
// A missing or null list gives an empty page, not an error. One record that fails to decode fails
// the page, though the records before it stay in out.
bool decodeJSON(const Json& j, Page& out) {
  JSONFields f(j);
  if (!f.ok()) return false;
  if (const Json* list = f.Find("results"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const Json& item : *list) {
      Result1 r;
      if (!decodeJSON(item, r)) return false;
      out.results.push_back(r);
    }
  }
  return true;
}

class OnlineTest : public ::testing::Test {
 protected:
  httpclient::Client client_{httpclient::Options{.timeout = std::chrono::seconds(20)}};
  Online online_{client_, OnlineServices{}};
  FakeService fake_{Route};
};

// A 404 makes the result false yet keeps the page for the caller. The error text holds host, port
// and status, and nothing of the path or query.
TEST_F(OnlineTest, FailedStatusKeepsBody) {
  FetchResult r = Online::fetchWith(Ctx(), client_, fake_.URL("/missing?api_key=k"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error, "http.hostStatus"));
  EXPECT_EQ(r.error.Text(), fake_.Addr() + " : erreur 404");
  EXPECT_EQ(r.body, "<html>page absente</html>");

  // fetchJSON hands the same error over without decoding the page.
  Json j = "untouched";
  Status st = online_.fetchJSON(Ctx(), fake_.URL("/missing"), {}, j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fake_.Addr() + " : erreur 404");
  EXPECT_EQ(j, "untouched");
}

TEST_F(OnlineTest, StatusWithoutBody) {
  FetchResult r = Online::fetchWith(Ctx(), client_, fake_.URL("/empty"), {});
  EXPECT_TRUE(r) << r.error.Text();
  EXPECT_EQ(r.body, "");
}

TEST_F(OnlineTest, LongBodyCutWithoutError) {
  FetchResult r = Online::fetchWith(Ctx(), client_, fake_.URL("/big"), {});
  ASSERT_TRUE(r) << r.error.Text();
  // 32 << 20: of the 41943040 bytes announced, the first 32 MiB are kept and the result still
  // counts as a success.
  EXPECT_EQ(r.body.size(), 33554432u);
  EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);

  // A document cut there no longer decodes.
  Json j;
  Status st = online_.fetchJSON(Ctx(), fake_.URL("/big.json"), {}, j);
  EXPECT_FALSE(st);
  EXPECT_FALSE(msg::Is(st.error(), "http.hostStatus"));
}

TEST_F(OnlineTest, Headers) {
  FetchResult plain = Online::fetchWith(Ctx(), client_, fake_.URL("/agent"), {});
  ASSERT_TRUE(plain) << plain.error.Text();
  EXPECT_EQ(plain.body, std::string(kUserAgent) + "|");
  EXPECT_TRUE(plain.body.starts_with("Sumbra/1.0 ("));

  FetchResult own = Online::fetchWith(Ctx(), client_, fake_.URL("/agent"),
                                      {{"user-agent", "Other/2"}, {"x-API-key", "abc"}});
  ASSERT_TRUE(own) << own.error.Text();
  EXPECT_EQ(own.body, "Other/2|abc");
  auto seen = fake_.Requests();
  ASSERT_FALSE(seen.empty());
  // The caller's agent must replace the default one, not travel beside it, even though its name
  // was given in lower case.
  EXPECT_EQ(seen.back().header.Values("User-Agent").size(), 1u);
}

// A letter at the start or after a hyphen becomes upper case, the others lower. An underscore
// starts no new word, and in "1z" the digit takes the place of the capital, so the z stays small.
TEST(CanonicalHeaderKey, Words) {
  const std::pair<const char*, const char*> cases[] = {
      {"user-agent", "User-Agent"},
      {"X-API-KEY", "X-Api-Key"},
      {"accept", "Accept"},
      {"authorization", "Authorization"},
      {"a--b", "A--B"},
      {"", ""},
      {"x_y-1z", "X_y-1z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST_F(OnlineTest, TransportErrorNamesNoQuery) {
  // A port nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/3/search/movie";

  FetchResult r = Online::fetchWith(Ctx(), client_, base + "?query=x&api_key=SECRETKEY42", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.error.Text().find(base), std::string::npos) << r.error.Text();
  EXPECT_EQ(r.error.Text().find("SECRETKEY42"), std::string::npos) << r.error.Text();
  EXPECT_EQ(r.error.Text().find("query="), std::string::npos) << r.error.Text();
}

TEST_F(OnlineTest, AddressesRefused) {
  for (const char* url : {"not an address", "", "/relative/path", "127.0.0.1/x"}) {
    FetchResult r = Online::fetchWith(Ctx(), client_, url, {});
    EXPECT_FALSE(r) << url;
    EXPECT_EQ(r.body, "");
  }
  // Other schemes never leave the client.
  FetchResult file = Online::fetchWith(Ctx(), client_, "file:///etc/hostname", {});
  EXPECT_FALSE(file);
  EXPECT_EQ(file.body, "");
}

TEST_F(OnlineTest, CanceledContext) {
  // Canceled before the fetch begins, so the outcome does not depend on timing.
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  FetchResult r = Online::fetchWith(ctx, client_, fake_.URL("/record"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error, Ctx::Canceled())) << r.error.Text();
}

TEST_F(OnlineTest, RecordsMatchWithoutCase) {
  Page p;
  Status st = online_.fetchJSON(Ctx(), fake_.URL("/record"), {}, p);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(p.results.size(), 1u);
  EXPECT_EQ(p.results[0].id, 7);
  EXPECT_EQ(p.results[0].posterPath, "/p.jpg");

  // Two ways to fail: /badtype answers 200 but its id is a string, while /missing fails on its
  // status.
  Page bad;
  EXPECT_FALSE(online_.fetchJSON(Ctx(), fake_.URL("/badtype"), {}, bad));
  Page missing;
  EXPECT_FALSE(online_.fetchJSON(Ctx(), fake_.URL("/missing"), {}, missing));
}

}  // namespace
}  // namespace sumbra
