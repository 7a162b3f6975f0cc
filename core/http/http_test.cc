/*
 * Checks the parts of the HTTP layer that need no socket: header fields, query parsing, path
 * escaping, addresses, body reading and the plain answers. Each test builds its own objects, so
 * none depends on another or on their order. Where an answer is under test, a memoryResponse
 * stands in for the client's connection, and its status, headers and body are inspected after the
 * call.
 */
#include "core/http/http.h"

#include <gtest/gtest.h>

#include "core/http/memory_response.h"

namespace sumbra::http {
namespace {

TEST(HeadersTest, CaseInsensitiveMultiValued) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(QueryTest, ParseLikeBrowsersSend) {
  Query q = Query::Parse("a=1&b=x+y&a=2&c=%C3%A9&bad=%zz&semi=1;2&&empty=&flag");
  // A repeated key keeps both values in order, while the pairs with a bad escape or a semicolon
  // vanish without spooiling the rest. Has is needed for "empty" and "flag", since Get gives ""
  // for an absent key too.
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_EQ(q.Get("c"), "é");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("missing"), "");
}

TEST(EscapeTest, RoundTrip) {
  std::string out;
  // The two UTF-8 bytes of "é" are escaped one by one, as %C3%A9, and the slashes stay.
  EXPECT_EQ(EscapePath("/a b/café?#%"), "/a%20b/caf%C3%A9%3F%23%25");
  EXPECT_TRUE(Unescape("/a%20b/caf%C3%A9", out));
  EXPECT_EQ(out, "/a b/café");
  // Escapes cut off after no digit or one digit fail, as does one whose second digit isn't
  // hexadecimal.
  EXPECT_FALSE(Unescape("%", out));
  EXPECT_FALSE(Unescape("%4", out));
  EXPECT_FALSE(Unescape("%4g", out));
  EXPECT_TRUE(Unescape("a+b", out, true));
  EXPECT_EQ(out, "a b");
  Request r;
  r.path = "/a/b";
  r.raw_path = "/x%2Fb";  // not an escaped form of path: ignored
  EXPECT_EQ(r.EscapedPath(), "/a/b");
  r.path = "/a/b/c";
  // Unescapes to exactly `path`, so the raw form is kept and the escaped slash stays distinct from
  // a separator.
  r.raw_path = "/a%2Fb/c";
  EXPECT_EQ(r.EscapedPath(), "/a%2Fb/c");
}

TEST(TCPAddrTest, Forms) {
  auto v4 = *ParseIP("192.168.1.5");
  auto v6 = *ParseIP("::1");
  auto mapped = *ParseIP("::ffff:192.168.1.5");
  EXPECT_EQ((TCPAddr{v4, 7744}).String(), "192.168.1.5:7744");
  EXPECT_EQ((TCPAddr{v6, 7744}).String(), "[::1]:7744");
  for (const char* text : {"0.0.0.0", "10.0.20.255", "255.255.255.255", "1.2.3.4"}) {
    EXPECT_EQ((TCPAddr{*ParseIP(text), 0}).IPText(), text);
  }
  EXPECT_EQ((TCPAddr{mapped, 0}).IPText(), "::ffff:192.168.1.5");
  EXPECT_TRUE((TCPAddr{v6, 1}).IsLoopback());
  EXPECT_TRUE((TCPAddr{mapped, 1}).IsV4Mapped());
  EXPECT_TRUE((TCPAddr{*ParseIP("127.0.0.2"), 1}).IsLoopback());
  EXPECT_TRUE((TCPAddr{*ParseIP("::"), 1}).IsUnspecified());
  EXPECT_TRUE((TCPAddr{*ParseIP("0.0.0.0"), 1}).IsUnspecified());
  EXPECT_FALSE((TCPAddr{v4, 1}).IsLoopback());
  EXPECT_FALSE(ParseIP("1.2.3"));
  EXPECT_FALSE(ParseIP("[::1]"));
}

TEST(MemoryResponseTest, FirstStatusWins) {
  memoryResponse w;
  w.WriteHeader(201);
  w.WriteHeader(500);
  ASSERT_TRUE(w.WriteString("x"));
  EXPECT_EQ(w.status, 201);
  memoryResponse only_bytes;
  ASSERT_TRUE(only_bytes.WriteString("abc"));
  EXPECT_EQ(only_bytes.status, 200);
  EXPECT_TRUE(only_bytes.wroteHeader);
  only_bytes.WriteHeader(404);
  EXPECT_EQ(only_bytes.status, 200);
  EXPECT_EQ(only_bytes.BodyText(), "abc");
  // The header map is the same every time.
  w.Header().Set("X-A", "1");
  EXPECT_EQ(w.Header().Get("x-a"), "1");
}

TEST(BodyTest, ReadBodyLimit) {
  Request r;
  r.body = BytesBody("hello");
  auto all = ReadBody(r, 5);
  // The limit is inclusive: five bytes pass a limit of 5, and the sixth fails.
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello");
  r.body = BytesBody("hello!");
  auto over = ReadBody(r, 5);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), BodyTooLarge()));
  r.body = nullptr;
  EXPECT_EQ(*ReadBody(r, 5), "");
}

TEST(ResponseWriterTest, TextErrorAndRedirect) {
  memoryResponse w;
  // A length set for another body must go, as 99 would not fit the five bytes of "nope\n".
  w.Header().Set("Content-Length", "99");
  TextError(w, "nope", 418);
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.BodyText(), "nope\n");
  EXPECT_FALSE(w.header.Has("Content-Length"));
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");

  Request r;
  r.method = "GET";
  r.path = "/dir/index.html";
  memoryResponse rw;
  Redirect(rw, r, "other<x>", 301);
  // The relative target replaces "index.html" in the request path. The header holds it as it is,
  // while the HTML body escapes the angle brackets.
  EXPECT_EQ(rw.header.Get("Location"), "/dir/other<x>");
  EXPECT_EQ(rw.BodyText(), "<a href=\"/dir/other&lt;x&gt;\">Moved Permanently</a>.\n\n");
  r.method = "POST";
  memoryResponse pw;
  Redirect(pw, r, "/x", 301);
  EXPECT_EQ(pw.BodyText(), "");
  EXPECT_FALSE(pw.header.Has("Content-Type"));
}

}  // namespace
}  // namespace sumbra::http
