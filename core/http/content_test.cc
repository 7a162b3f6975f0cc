/*
 * Drives ServeContent from end to end over contents held in memory, and checks ParseRange,
 * DetectContentType and the HTTP date functions directly. Most tests are tables: each row gives an
 * input and the expected result, and the loop below prints the input when a row fails. The Serve
 * helper builds a request, runs it against a recording writer and hands that writer back, so tests
 * can look at status, headers and body. Nothing is shared between rows except the constant test
 * data.
 */
#include "core/http/content.h"

#include <gtest/gtest.h>

#include "core/http/memory_response.h"

namespace sumbra::http {
namespace {

// The digits and letters make each position visible in a body: byte 15 is 'f' and byte 19 is 'j'.
// The ranges in the tables are worked out for these 20 bytes.
const std::string kData = "0123456789abcdefghij";  // 20 bytes

struct Ask {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
};

// The name "f.txt" settles the content type by its extension, so sniffing stays out of the way.
// SpanFile is built over the bytes of data, which have to outlive the call.
memoryResponse Serve(const Ask& a, std::string_view data = kData, std::string name = "f.txt",
                     std::optional<SysTime> modtime = std::nullopt, std::string etag = "") {
  Request r;
  r.method = a.method;
  r.path = "/" + name;
  for (const auto& [k, v] : a.headers) r.header.Add(k, v);
  memoryResponse w;
  // The tag goes in before ServeContent, as a real caller would do it, because the tag conditions
  // read it from the response headers.
  if (!etag.empty()) w.Header().Set("Etag", etag);
  io::SpanFile f(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), name);
  ServeContent(w, r, name, modtime, f);
  return w;
}

TEST(ParseRangeTest, Cases) {
  struct Case {
    std::string header;
    int64_t size;
    std::vector<ByteRange> want;
    // Rows that leave this out expect success, where an empty want means that no range applies.
    int error = 0;  // 1: invalid, 2: no overlap
  } cases[] = {
      {"", 20, {}},
      {"bytes=0-9", 20, {{0, 10}}},
      {"bytes=0-", 20, {{0, 20}}},
      {"bytes=-5", 20, {{15, 5}}},
      {"bytes=-50", 20, {{0, 20}}},  // a suffix longer than the content
      {"bytes=5-100", 20, {{5, 15}}},
      {"bytes= 1-2 , 4-5", 20, {{1, 2}, {4, 2}}},
      {"bytes=0-0,-1", 20, {{0, 1}, {19, 1}}},
      {"bytes=5-1", 20, {}, 1},
      {"bytes=20-", 20, {}, 2},
      {"bytes=30-40", 20, {}, 2},
      {"bytes=-0", 20, {}, 2},
      {"bytes=30-40,0-1", 20, {{0, 2}}},
      {"bytes=-5", 0, {}, 2},
      {"bytes=0-", 0, {}, 2},
      {"items=0-1", 20, {}, 1},
      {"bytes=1", 20, {}, 1},
      {"bytes=a-b", 20, {}, 1},
      {"bytes=--1", 20, {}, 1},
      {"bytes=+1-2", 20, {}, 1},
      {"bytes=99999999999999999999-", 20, {}, 1},
      {"bytes=,,", 20, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, c.size);
    // A successful parse is compared in full, order included: "0-0,-1" has to give byte 0 first
    // and then byte 19.
    if (c.error == 0) {
      ASSERT_TRUE(got) << c.header << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.header;
    } else {
      ASSERT_FALSE(got) << c.header;
      // Checks both directions: rows marked 2 have to give NoOverlap(), and rows marked 1 have to
      // give some other error.
      EXPECT_EQ(Is(got.error(), NoOverlap()), c.error == 2) << c.header;
    }
  }
}

TEST(ServeContentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, kData, ""},
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-100", 206, kData, "bytes 0-19/20"},
      {"bytes=5-1", 416, "invalid range\n", ""},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      // Ranges adding up to more than the content are ignored.
      {"bytes=0-15,5-19", 200, kData, ""},
  };
  for (const auto& c : cases) {
    Ask a;
    // The empty string stands for a request without a Range header, not for one with an empty
    // value.
    if (!c.range.empty()) a.headers.push_back({"Range", c.range});
    auto w = Serve(a);
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.BodyText(), c.body) << c.range;
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range) << c.range;
    // A 416 is left out because TextError deletes Content-Length, and ServeContent returns before
    // it sets Accept-Ranges.
    if (c.status != 416) {
      EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(ServeContentTest, MultipartRanges) {
  // Three ranges of 2 bytes add up to 6 of 20, so neither the size check nor the limit on their
  // number turns the answer into a plain 200.
  auto w = Serve(Ask{"GET", {{"Range", "bytes=0-1,5-6,-2"}}});
  EXPECT_EQ(w.status, 206);
  std::string ct(w.header.Get("Content-Type"));
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is random, so the expected body is built from the one in the header. The first
  // '=' in the value is the one after "boundary".
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n56\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nij\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(w.BodyText(), want);
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(want.size()));

  // Too many ranges: the whole content.
  std::string many = "bytes=";
  // 101 ranges are one over the limit. They add up to only 101 of the 200 bytes, so it is their
  // number and not their sum that makes the answer whole. The trailing comma leaves an empty
  // piece, which the parser skips.
  for (int i = 0; i < 101; ++i) many += "0-0,";
  auto whole = Serve(Ask{"GET", {{"Range", many}}}, std::string(200, 'x'));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 200u);
}

TEST(ServeContentTest, EmptyContentIgnoresRanges) {
  // Covers ranges that miss the content as well as "5-1", which is malformed and gives a 416 when
  // there is content. With zero bytes they are all answered alike.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=5-1", "bytes=0-0,1-1"}) {
    auto w = Serve(Ask{"GET", {{"Range", range}}}, "");
    EXPECT_EQ(w.status, 200) << range;
    EXPECT_EQ(w.header.Get("Content-Length"), "0") << range;
  }
}

TEST(ServeContentTest, HeadHasNoBody) {
  // The headers describe the 4 bytes that a GET would receive, though none are sent.
  auto w = Serve(Ask{"HEAD", {{"Range", "bytes=0-3"}}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.header.Get("Content-Length"), "4");
  EXPECT_EQ(w.BodyText(), "");
}

TEST(ServeContentTest, Conditionals) {
  // The two dates are one second apart, on either side of the comparison: a condition with the
  // same second counts as unmodified, while one second earlier counts as modified.
  SysTime mod = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20
  const std::string when = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    Ask ask;
    std::string etag;
    int status;
  } cases[] = {
      {{"GET", {{"If-Modified-Since", when}}}, "", 304},
      {{"GET", {{"If-Modified-Since", before}}}, "", 200},
      {{"GET", {{"If-Modified-Since", "garbage"}}}, "", 200},
      {{"POST", {{"If-Modified-Since", when}}}, "", 200},
      {{"GET", {{"If-None-Match", "\"v1\""}}}, "\"v1\"", 304},
      {{"GET", {{"If-None-Match", "W/\"v1\""}}}, "\"v1\"", 304},  // weak comparison
      {{"GET", {{"If-None-Match", "\"v2\", \"v1\""}}}, "\"v1\"", 304},
      {{"GET", {{"If-None-Match", "\"v2\""}}}, "\"v1\"", 200},
      {{"GET", {{"If-None-Match", "*"}}}, "", 304},
      {{"PUT", {{"If-None-Match", "\"v1\""}}}, "\"v1\"", 412},
      // If-None-Match decides alone when present.
      {{"GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", when}}}, "\"v1\"", 200},
      {{"GET", {{"If-Match", "\"v2\""}}}, "\"v1\"", 412},
      {{"GET", {{"If-Match", "\"v1\""}}}, "\"v1\"", 200},
      {{"GET", {{"If-Match", "W/\"v1\""}}}, "W/\"v1\"", 412},  // strong comparison
      {{"GET", {{"If-Unmodified-Since", before}}}, "", 412},
      {{"GET", {{"If-Unmodified-Since", when}}}, "", 200},
      // If-Range: the range holds only for the current version.
      {{"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}}, "\"v1\"", 206},
      {{"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}}, "\"v1\"", 200},
      {{"GET", {{"Range", "bytes=0-1"}, {"If-Range", when}}}, "", 206},
      {{"GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}}, "", 200},
  };
  for (const auto& c : cases) {
    // Each row is served with the same modification time, so rows with an empty etag still have a
    // date to compare with.
    auto w = Serve(c.ask, kData, "f.txt", mod, c.etag);
    // Uses the first header as the label, so each row needs at least one.
    std::string what = c.ask.method + " " + c.ask.headers[0].first + ": " + c.ask.headers[0].second;
    EXPECT_EQ(w.status, c.status) << what;
    if (c.status == 304) {
      EXPECT_EQ(w.BodyText(), "") << what;
      EXPECT_FALSE(w.header.Has("Content-Type")) << what;
      // A 304 carries the date only when there is no tag to identify the version.
      EXPECT_EQ(w.header.Has("Last-Modified"), c.etag.empty()) << what;
    }
  }
  // A request without conditions has to show the date in exactly the form that clients send back.
  auto plain = Serve(Ask{}, kData, "f.txt", mod);
  EXPECT_EQ(plain.header.Get("Last-Modified"), when);
  // Without a modification time there is no Last-Modified and the date
  // conditions don't apply.
  auto nomod = Serve(Ask{"GET", {{"If-Modified-Since", when}}});
  EXPECT_EQ(nomod.status, 200);
  EXPECT_FALSE(nomod.header.Has("Last-Modified"));
}

TEST(ServeContentTest, ContentTypes) {
  struct Case {
    std::string name, data, preset, want;
  } cases[] = {
      {"a.js", "x", "", "text/javascript; charset=utf-8"},
      {"a.HTML", "x", "", "text/html; charset=utf-8"},
      {"a.css", "x", "", "text/css; charset=utf-8"},
      {"a.png", "x", "", "image/png"},
      {"a.txt", "x", "", "text/plain; charset=utf-8"},
      {"noext", "\x89PNG\x0D\x0A\x1A\x0Arest", "", "image/png"},
      {"noext", "  <!DOCTYPE html><p>", "", "text/html; charset=utf-8"},
      {"noext", std::string("\x00\x01\x02", 3), "", "application/octet-stream"},
      {"noext", "plain words", "", "text/plain; charset=utf-8"},
      {"a.png", "x", "audio/flac", "audio/flac"},  // the caller's type stays
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    memoryResponse w;
    // An empty preset leaves the header unset, so the type comes from the extension or, for
    // "noext", from the bytes.
    if (!c.preset.empty()) w.Header().Set("Content-Type", c.preset);
    io::SpanFile f(std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
                   c.name);
    ServeContent(w, r, c.name, std::nullopt, f);
    EXPECT_EQ(w.header.Get("Content-Type"), c.want) << c.name;
    // The whole data has to arrive even after sniffing, which reads at offset 0 and must not use
    // up what the body needs.
    EXPECT_EQ(w.BodyText(), c.data);
  }
}

TEST(SniffTest, Signatures) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes inside the data; without it the string would stop at the first
  // one. The "ftyp" literal is split off because 'f' is a hex digit and would otherwise be taken
  // into the \x18 escape.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"%PDF-1.4", "application/pdf"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"<script>", "text/html; charset=utf-8"},
      {"<scripts", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The pair "<script>" and "<scripts" shows that a tag name has to end where the signature
    // ends; a longer word stays plain text.
    EXPECT_EQ(DetectContentType(
                  std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size())),
              c.want)
        << c.data;
  }
}

TEST(HTTPTimeTest, FormsRoundTrip) {
  // The same instant is written in the three forms below, so each has to parse to exactly t, while
  // formatting gives only the first form.
  SysTime t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto p = ParseHTTPTime(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  // Rejected in turn: nothing at all, a missing zone, hour 25, an unknown weekday and a character
  // after the end.
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 25:49:37 GMT",
                        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTX"}) {
    EXPECT_FALSE(ParseHTTPTime(s)) << s;
  }
}

}  // namespace
}  // namespace sumbra::http
