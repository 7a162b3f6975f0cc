#include <gtest/gtest.h>

#include "features/api_testutil.h"
#include "features/library/loudness.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;

class LoudnessAPITest : public LibraryFixture {
 protected:
  struct Gain {
    std::optional<double> db;
    std::string source;
  };
  Gain GainOf(int64_t id) {
    auto r = core_->Database().QueryRow("SELECT gain_db, gain_source FROM tracks WHERE id = ?", id);
    if (!r) return {};
    return {r->OptReal(0), r->Text(1)};
  }
  std::string ProblemOf(int64_t id) {
    auto r = core_->Database().QueryRow("SELECT problem FROM tracks WHERE id = ?", id);
    return r ? r->Text(0) : "?";
  }
  std::string GainRoute(int64_t id) { return "/api/v1/tracks/" + std::to_string(id) + "/gain"; }
  std::string ProblemRoute(int64_t id) {
    return "/api/v1/tracks/" + std::to_string(id) + "/problem";
  }
};

TEST_F(LoudnessAPITest, MeasuredGain) {
  int64_t id = Insert({.title = "a"});
  auto r = Call("PUT", GainRoute(id), R"({"gainDb":39.9})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(GainOf(id).db, 39.9);
  EXPECT_EQ(GainOf(id).source, "analysis");

  for (const char* body : {R"({"gainDb":40})", R"({"gainDb":-40})", R"({"gainDb":1e300})"}) {
    r = Call("PUT", GainRoute(id), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Code(r), "gain.invalid") << body;
    EXPECT_EQ(r.json.value("error", ""), "gain invalide");
  }
  EXPECT_EQ(GainOf(id).db, 39.9);

  // A later measure replaces an earlier one; no gainDb means 0.
  EXPECT_EQ(Call("PUT", GainRoute(id), "{}").status, 204);
  EXPECT_EQ(GainOf(id).db, 0.0);
}

TEST_F(LoudnessAPITest, TagGainWins) {
  int64_t id = Insert({.title = "a", .gain = -6.48});
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET gain_source = 'tag' WHERE id = ?", id));
  auto r = Call("PUT", GainRoute(id), R"({"gainDb":-2})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(GainOf(id).db, -6.48);
  EXPECT_EQ(GainOf(id).source, "tag");
}

TEST_F(LoudnessAPITest, BadRequests) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"PUT", GainRoute(999), R"({"gainDb":1})", 404, "notFound"},
      {"PUT", ProblemRoute(999), R"({"problem":"x"})", 404, "notFound"},
      {"PUT", "/api/v1/tracks/abc/gain", R"({"gainDb":1})", 400, "text"},
      {"PUT", "/api/v1/tracks/99999999999999999999/gain", R"({"gainDb":1})", 400, "text"},
      {"PUT", "/api/v1/tracks/abc/problem", R"({"problem":"x"})", 400, "text"},
      {"PUT", GainRoute(1), R"({"gainDb":"loud"})", 400, "api.badJSON"},
      {"PUT", GainRoute(1), "{", 400, "api.badJSON"},
      {"PUT", ProblemRoute(1), R"({"problem":3})", 400, "api.badJSON"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(Code(r), c.code) << c.target << " " << c.body;
  }
  auto r = Call("PUT", "/api/v1/tracks/abc/gain", R"({"gainDb":1})");
  EXPECT_EQ(r.json.value("error", ""), "parsing \"abc\": invalid syntax");
}

TEST_F(LoudnessAPITest, ProblemNotes) {
  int64_t id = Insert({.title = "a"});
  std::string long_note(400, 'x');
  EXPECT_EQ(Call("PUT", ProblemRoute(id), R"({"problem":")" + long_note + R"("})").status, 204);
  EXPECT_EQ(ProblemOf(id), std::string(300, 'x'));

  // Never half a character: 299 bytes and a two-byte "é" keep 299 bytes.
  std::string accented = std::string(299, 'a') + "é";
  EXPECT_EQ(Call("PUT", ProblemRoute(id), R"({"problem":")" + accented + R"("})").status, 204);
  EXPECT_EQ(ProblemOf(id), std::string(299, 'a'));

  EXPECT_EQ(Call("PUT", ProblemRoute(id), R"({"problem":"   "})").status, 204);
  EXPECT_EQ(ProblemOf(id), "");
  EXPECT_EQ(Call("PUT", ProblemRoute(id), R"({"problem":" saute à 1:20 "})").status, 204);
  EXPECT_EQ(ProblemOf(id), "saute à 1:20");
  EXPECT_EQ(Call("PUT", ProblemRoute(id), "{}").status, 204);
  EXPECT_EQ(ProblemOf(id), "");
}

}  // namespace
}  // namespace sumbra
