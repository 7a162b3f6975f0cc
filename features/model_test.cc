/*
 * Exercises the helpers of features/model.h: reading numbers and JSON from requests, writing JSON
 * and errors to responses, and mapping errors to HTTP statuses. Tests with many inputs walk a
 * local table of cases and print the case when an expectation fails. Requests and responses are
 * plain objects filled in memory, so no server runs; http::memoryResponse records the status,
 * headers and body that a helper writes. The expected bodies are compared byte for byte, including
 * the final newline.
 */
#include "features/model.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"

namespace sumbra {
namespace {

// The query is stored raw, still percent-encoded, so decoding is left to the helper under test:
// "limit=%2B42" has to become "+42" before it reads as 42.
http::Request WithQuery(std::string raw) {
  http::Request r;
  r.method = "GET";
  r.path = "/";
  r.raw_query = std::move(raw);
  return r;
}

// Text that is not one whole int64 gives the default, while a number outside the range is clamped:
// "abc" gives 500, but 0 gives 1 and 999999 gives 100000. A twenty-digit number overflows int64
// and counts as unreadable, so it gives 500 and not the maximum. Of two values with the same name
// the first is used.
TEST(ModelTest, QueryInt) {
  struct Case {
    std::string query;
    int64_t want;
  } cases[] = {
      {"", 500},
      {"limit=", 500},
      {"limit=abc", 500},
      {"limit=0", 1},
      {"limit=-5", 1},
      {"limit=999999", 100000},
      {"limit=42", 42},
      {"limit=%2B42", 42},
      {"limit=7&limit=9", 7},
      {"limit=4x", 500},
      {"limit=99999999999999999999", 500},
      {"limit=1.5", 500},
  };
  for (const auto& c : cases) {
    // The arguments after the name are the default, the minimum and the maximum.
    EXPECT_EQ(queryInt(WithQuery(c.query), "limit", 500, 1, 100000), c.want) << c.query;
  }
  EXPECT_EQ(queryInt(WithQuery("o=-3"), "o", 0, 0, 2147483647), 0);
}

// The whole text must be one decimal int64 with at most one sign. Both ends of the range are
// accepted, and 9223372036854775808, one past INT64_MAX, is refused where a careless parser would
// wrap to a negative id.
TEST(ModelTest, PathID) {
  struct Case {
    std::string id;
    // nullopt means that pathID must fail with ErrBadID.
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-7", std::nullopt},
      {" 7", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.SetPathValue("id", c.id);
    auto got = pathID(r);
    if (c.want) {
      // ASSERT stops the test here, since the next line reads the value.
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_TRUE(Is(got.error(), ErrBadID()));
    }
  }
}

struct Creds {
  std::string name;
  std::string password;
  bool admin = false;
};

// Members that are absent leave their field as it was, so ok() turns false only for a member of
// the wrong type or a value that is not an object. The body "null" is accepted too and leaves an
// empty name.
bool decodeJSON(const Json& j, Creds& c) {
  return JSONFields(j).Get("name", c.name).Get("password", c.password).Get("admin", c.admin).ok();
}

TEST(ModelTest, ReadJSONAndDecodeBody) {
  // A valid JSON body of exactly 65,537 bytes.
  std::string big = R"({"name":")" + std::string(65537 - 17, 'x') + R"(","a":1})";
  // The fixed text around the x's takes 9 + 8 = 17 bytes, hence the 17 subtracted above. The total
  // is one byte past 64 KiB: readJSON must refuse it and decodeBody must accept it.
  ASSERT_EQ(big.size(), 65537u);
  struct Case {
    std::string body;
    // What readJSON and decodeBody should return; the two differ only for the big body.
    bool read_ok, decode_ok;
    std::string name;
  } cases[] = {
      {R"({"name":"bob","password":"x"})", true, true, "bob"},
      {R"({"NAME":"bob","unknown":[1,2]})", true, true, "bob"},   // case, unknown keys
      {R"({"name":"bob"} trailing garbage)", true, true, "bob"},  // first value only
      {"", false, false, ""},
      {"   ", false, false, ""},
      {R"({"name":5})", false, false, ""},
      {R"([1,2])", false, false, ""},
      {R"({"name":"bob")", false, false, ""},
      {"null", true, true, ""},
      {big, false, true, std::string(65537 - 17, 'x')},
  };
  for (const auto& c : cases) {
    // Request, response and target are built anew for each reader, so nothing left by the first
    // can influence the second.
    for (bool limited : {true, false}) {
      http::Request r;
      r.body = http::BytesBody(c.body);
      http::memoryResponse w;
      Creds got;
      bool ok = limited ? readJSON(w, r, got) : decodeBody(w, r, got);
      bool want = limited ? c.read_ok : c.decode_ok;
      EXPECT_EQ(ok, want) << c.body.substr(0, 40) << " limited=" << limited;
      if (ok) {
        EXPECT_EQ(got.name, c.name);
        // A successful read must not start the response, since the route has yet to choose its
        // status.
        EXPECT_FALSE(w.wroteHeader);
      } else {
        // On failure the reader itself has written the whole 400 answer, so a route has only to
        // return.
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(w.BodyText(),
                  "{\"error\":\"corps JSON invalide\",\"errorMsg\":{\"code\":\"api.badJSON\"}}\n");
      }
    }
  }
}

// Nesting costs a container per level: a body may nest 64 deep, no deeper,
// so that a body of brackets cannot take many times its size in memory.
TEST(ModelTest, BodiesNestAtMost64Deep) {
  // nested(2) gives "[[1]]": the depth counts brackets, not the number inside.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + "1" +
           std::string(static_cast<size_t>(depth), ']');
  };
  // An object counts as a level like an array, so {"a":...} around 63 arrays reaches 64 and
  // passes, and around 64 arrays it fails. The last body is 8,388,608 opening brackets that are
  // never closed.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {nested(64), true},
      {nested(65), false},
      {R"({"a":)" + nested(63) + "}", true},
      {R"({"a":)" + nested(64) + "}", false},
      {std::string(size_t(8) << 20, '['), false},
  };
  for (const auto& c : cases) {
    for (bool limited : {true, false}) {
      http::Request r;
      r.body = http::BytesBody(c.body);
      http::memoryResponse w;
      // A Json target accepts a value of any shape, so these bodies pass or fail on their nesting
      // and syntax alone.
      Json got;
      bool ok = limited ? readJSON(w, r, got) : decodeBody(w, r, got);
      EXPECT_EQ(ok, c.ok) << c.body.substr(0, 80) << " limited=" << limited;
      if (!ok) {
        EXPECT_EQ(w.status, 400);
      }
    }
  }
}

TEST(ModelTest, JSONFieldsTypes) {
  Json j = Json::parse(R"({"Ids":[1,2],"names":null,"title":"","year":null,"n":5,
                           "big":18446744073709551615,"f":1.5,"on":true})");
  std::vector<int64_t> ids;
  // The targets start with values where the test must tell "emptied" from "not touched": null has
  // to clear names and year, while the absent "none" has to leave "x" in place.
  std::vector<std::string> names{"kept?"};
  std::optional<std::string> title;
  std::optional<int64_t> year = 7;
  std::optional<bool> missing;
  int n = 0;
  double f = 0;
  bool on = false;
  std::string untouched = "x";
  // "Ids" is written with a capital and asked for as "ids", so this also covers matching without
  // regard to case. "big" is not asked for here and therefore cannot fail the read.
  JSONFields fields(j);
  fields.Get("ids", ids).Get("names", names).Get("title", title).Get("year", year);
  fields.Get("missing", missing).Get("n", n).Get("f", f).Get("on", on).Get("none", untouched);
  EXPECT_TRUE(fields.ok());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(names.empty());  // null empties a list
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "");  // present, even empty
  EXPECT_FALSE(year);     // null empties an optional
  EXPECT_FALSE(missing);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(on);
  EXPECT_EQ(untouched, "x");
  // Each text breaks one rule: a string for a number, a fraction for an int, 3000000000 above the
  // int maximum of 2147483647, a list with one wrong element, a number for a list, a value above
  // INT64_MAX, and a top level that is not an object.
  struct Bad {
    const char* json;
  } bad[] = {{R"({"n":"5"})"},       {R"({"n":1.5})"}, {R"({"n":3000000000})"},
             {R"({"ids":[1,"2"]})"}, {R"({"ids":5})"}, {R"({"big":18446744073709551615})"},
             {R"("text")"}};
  for (const auto& b : bad) {
    Json bj = Json::parse(b.json);
    int64_t big = 0;
    int small = 0;
    std::vector<int64_t> list;
    // The members a text lacks do not count as errors, so the failure comes from its one bad
    // value.
    EXPECT_FALSE(JSONFields(bj).Get("n", small).Get("ids", list).Get("big", big).ok()) << b.json;
  }
}

TEST(ModelTest, WriteJSONEscapesMarkup) {
  http::memoryResponse w;
  // The escapes stand for the same characters once parsed, but the raw body holds no markup
  // characters and no U+2028.
  writeJSON(w, 201, Json{{"a", "<b>&\u2028"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.BodyText(), "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
}

// Escapes at the ends of the text, next to each other, and bytes that only
// begin like a line separator.
TEST(ModelTest, WriteJSONTextEscapes) {
  // The input is text already serialized, so it gets no quotes. U+2028 and U+2029 are the bytes E2
  // 80 A8 and E2 80 A9, while U+2026 is E2 80 A6: only the third byte tells them apart.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<", "\\u003c"},
      {"a&", "a\\u0026"},
      {"<<>>", "\\u003c\\u003c\\u003e\\u003e"},
      {"x\u2029y\u2028", "x\\u2029y\\u2028"},
      {"\u2026\u20ac", "\u2026\u20ac"},  // other characters beginning with E2
      {"\xE2\x80", "\xE2\x80"},          // cut short: left as it is
      {"\xE2", "\xE2"},
  };
  for (const auto& c : cases) {
    http::memoryResponse w;
    writeJSONText(w, 200, c.in);
    EXPECT_EQ(w.BodyText(), c.out + "\n") << c.in;
  }
  // Long texts are searched sixteen bytes at a time: each escape at every
  // place around the block edges, a line separator across one included.
  const std::pair<const char*, const char*> kinds[] = {
      {"&", "\\u0026"}, {"\u2028", "\\u2028"}, {"\u2014", "\u2014"}};
  // The three-byte U+2028 inserted at 14 fills bytes 14 to 16 and so crosses the edge at 16.
  // U+2014 shares its first two bytes and must come out unchanged.
  for (size_t at = 0; at < 40; ++at) {
    for (auto [what, escaped] : kinds) {
      std::string in(40, 'a');
      in.insert(at, what);
      std::string out(40, 'a');
      out.insert(at, escaped);
      http::memoryResponse w;
      writeJSONText(w, 200, in);
      EXPECT_EQ(w.BodyText(), out + "\n") << what << " at " << at;
    }
  }
}

TEST(ModelTest, ErrorBodies) {
  http::memoryResponse w;
  // A plain error has no message code of its own, so it travels as the code "text" with its
  // wording as the only argument. A coded error such as NotFound below carries its code and leaves
  // out the empty args.
  writeError(w, 500, Error::Plain("disque plein"));
  EXPECT_EQ(w.BodyText(),
            R"({"error":"disque plein","errorMsg":{"code":"text","args":["disque plein"]}})"
            "\n");
  EditFailure f = editFailure(9, msg::NotFound());
  EXPECT_EQ(DumpJSON(Json(f)), R"({"id":9,"error":"introuvable","errorMsg":{"code":"notFound"}})");
}

TEST(ModelTest, ErrorStatusOfCategories) {
  Error plain = Error::Plain("disque plein");
  // As the database's failure arrives: its own text around the busy error.
  Error locked = Error::Wrapping("database is locked", sqlite::Busy());
  struct Case {
    const char* name;
    Error err;
    int status;   // errorStatus(err)
    int with400;  // of failedAs(err, invalid): a "404, else 400" route
    int refusal;  // of refusal(err): a route that refuses every failure
  };
  // As() gives the same plain error another category, so these rows differ in the category alone.
  // In the last row the busy error lies under a kInvalid category and still gives 503: it is found
  // through the wrapping and outranks the category.
  const Case cases[] = {
      {"internal", plain, 500, 400, 400},
      {"not found", msg::NotFound(), 404, 404, 400},
      {"not found, wrapped", msg::Colon("/a", msg::NotFound()), 404, 404, 400},
      {"bad id", ErrBadID(), 400, 400, 400},
      {"bad JSON", ErrBadJSON(), 400, 400, 400},
      {"file missing", ErrFileMissing(), 404, 404, 400},
      {"not built", ErrNotBuilt(), 501, 501, 501},
      {"conflict", plain.As(ErrorCategory::kConflict), 409, 400, 400},
      {"forbidden", plain.As(ErrorCategory::kForbidden), 403, 400, 400},
      {"unauthorized", plain.As(ErrorCategory::kUnauthorized), 401, 400, 400},
      {"upstream", plain.As(ErrorCategory::kUpstream), 502, 400, 400},
      {"too large", plain.As(ErrorCategory::kTooLarge), 413, 400, 400},
      {"busy database", locked, 503, 503, 503},
      {"busy database, wrapped", msg::Colon("/a", locked), 503, 503, 503},
      {"busy database under a refusal", msg::Colon("/a", locked).As(ErrorCategory::kInvalid), 503,
       503, 503},
  };
  for (const Case& c : cases) {
    // Under kInvalid, 404, 501 and 503 survive and the other statuses become 400.
    Error as400 = failedAs(c.err, ErrorCategory::kInvalid);
    // A refusal is stricter: 404 becomes 400 as well, and only 501 and 503 remain.
    Error refused = refusal(c.err);
    EXPECT_EQ(c.status, errorStatus(c.err)) << c.name;
    EXPECT_EQ(c.with400, errorStatus(as400)) << c.name;
    EXPECT_EQ(c.refusal, errorStatus(refused)) << c.name;
  }
  Error upstream = failedAs(plain, ErrorCategory::kUpstream);
  // The category given replaces the error's own: ErrBadID alone answers 400, here 500.
  Error internal = failedAs(ErrBadID(), ErrorCategory::kInternal);
  EXPECT_EQ(502, errorStatus(upstream));
  EXPECT_EQ(500, errorStatus(internal));
}

// A busy database answers 503 with its own message, whatever status the
// route gives its other failures.
TEST(ModelTest, BusyDatabaseAnswers503) {
  Error locked = msg::Colon("/a", Error::Wrapping("database is locked", sqlite::Busy()));
  http::memoryResponse w;
  // The 400 passed in is overridden. The "/a" prefix and the database's own text do not reach the
  // body either.
  writeError(w, 400, locked);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.BodyText(), R"({"error":"base de données occupée, réessaie dans un moment",)"
                          R"("errorMsg":{"code":"db.busy"}})"
                          "\n");
}

TEST(ModelTest, ReplyAnswersValueOrError) {
  {
    http::memoryResponse w;
    // The status given applies to success only; a failure takes its status from the error, as the
    // next block shows.
    Reply(w, Result<int>(7), 201);
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.BodyText(), "7\n");
  }
  {
    http::memoryResponse w;
    Reply(w, Result<int>(msg::NotFound()));
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.BodyText(), R"({"error":"introuvable","errorMsg":{"code":"notFound"}})"
                            "\n");
  }
  {
    http::memoryResponse w;
    // Success without a value answers 204, which has no body, not even the newline.
    Reply(w, Status(Ok()));
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.BodyText(), "");
  }
  {
    http::memoryResponse w;
    Reply(w, Status(Error::Plain("disque plein")));
    EXPECT_EQ(w.status, 500);
  }
}

TEST(ModelTest, ScanResultKeepsTwentyErrors) {
  ScanResult r;
  // Five failures more than the lists hold: the count goes on to 25 while the lists keep the first
  // twenty, from 0.mp3 to 19.mp3.
  for (int i = 0; i < 25; ++i) {
    r.fail("/m/" + std::to_string(i) + ".mp3", Error::Plain("illisible"));
  }
  EXPECT_EQ(r.failed, 25);
  // ASSERT, because index 19 is read below.
  ASSERT_EQ(r.errors.size(), 20u);
  ASSERT_EQ(r.errorsMsg.size(), 20u);
  EXPECT_EQ(r.errors[0], "/m/0.mp3 : illisible");
  EXPECT_EQ(r.errors[19], "/m/19.mp3 : illisible");
  EXPECT_EQ(r.errorsMsg[3].Code(), "colon");
  Json j = r;
  EXPECT_EQ(j["failed"], 25);
  EXPECT_EQ(j["errors"].size(), 20u);
  // A scan without failures leaves both lists out of the JSON instead of writing them empty.
  Json empty = ScanResult{};
  EXPECT_FALSE(empty.contains("errors"));
  EXPECT_FALSE(empty.contains("errorsMsg"));
}

// A loopback or wildcard local address is replaced by what the finder answers, and ::1 stays when
// it finds nothing. Another local address is kept, even when the finder has one to offer. An IPv4
// address mapped into IPv6 is written as plain IPv4, and IPv6 goes in brackets before the port.
TEST(ModelTest, ServerAddress) {
  struct Case {
    std::string local;
    uint16_t port;
    std::string lan;  // what the interface finder answers
    std::string want;
  } cases[] = {
      {"127.0.0.1", 7744, "192.168.1.20", "192.168.1.20:7744"},
      {"::1", 7744, "", "[::1]:7744"},
      {"::ffff:192.168.1.5", 7744, "10.0.0.1", "192.168.1.5:7744"},
      {"0.0.0.0", 80, "192.168.1.20", "192.168.1.20:80"},
      {"192.168.1.7", 7744, "192.168.1.20", "192.168.1.7:7744"},
      {"fe80::1", 7744, "", "[fe80::1]:7744"},
  };
  for (const auto& c : cases) {
    // Stands in for the interface finder; an empty lan yields no IPv4 address and so means "none
    // found".
    auto find = [lan = c.lan]() -> std::optional<std::array<uint8_t, 4>> {
      auto ip = http::ParseIP(lan);
      if (!ip || ip->size() != 4) return std::nullopt;
      return std::array<uint8_t, 4>{(*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]};
    };
    http::Request r;
    r.local_addr = {*http::ParseIP(c.local), c.port};
    EXPECT_EQ(serverAddress(r, find), c.want) << c.local;
  }
  EXPECT_EQ(serverAddress(http::Request{}), "");
}

TEST(ModelTest, PlainFileHidesDescriptor) {
  auto f = io::Open("/proc/self/exe");
  ASSERT_TRUE(f);
  // Shows that the opened file has a real descriptor, so the -1 below comes from the wrapper.
  ASSERT_GE((*f)->Fd(), 0);
  auto p = plainFile(std::move(*f));
  EXPECT_EQ(p->Fd(), -1);
  uint8_t b[4];
  EXPECT_EQ(p->ReadAt(b, 0).n, 4u);
  // On Linux /proc/self/exe is the running test program, an ELF file, whose first bytes are 7F 'E'
  // 'L' 'F'. Reading still works although the descriptor is hidden.
  EXPECT_EQ(b[1], 'E');
}

}  // namespace
}  // namespace sumbra
