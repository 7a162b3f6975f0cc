// The image finder of a server-mode Core against fakes of iTunes,
// MusicBrainz, the Cover Art Archive, Deezer, Wikidata and Commons on
// 127.0.0.1, on a library of FLAC files: switched off it asks nothing;
// switched on it searches at once what has no picture; a scan that adds an
// album starts another pass for what is new.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/base/timefmt.h"
#include "core/picture/picture_testutil.h"
#include "features/api_testutil.h"
#include "features/online_testutil.h"
#include "features/scan/scan.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
namespace fs = std::filesystem;

// A small JPEG followed by its name: a picture the codecs read, large
// enough to be one, that tells which it is.
std::string PassPicture(const std::string& name) {
  return picture::testing::MakeJPEG(
             40, 40,
             [](int x, int y) {
               return picture::RGB{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 6), 90};
             }) +
         name + std::string(2000, 'p');
}

// MusicBrainz knows the album "One", Wikidata the group "Beta"; every other
// search finds nothing.
void ServePass(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  if (p == "/itunes/search") return testing::WriteAnswer(w, 200, R"({"results":[]})");
  if (p == "/mb/ws/2/release-group/") {
    if (r.QueryValue("query").find("\"One\"") != std::string::npos) {
      return testing::WriteAnswer(w, 200,
                                  R"({"release-groups":[{"id":"rg1","title":"One",)"
                                  R"("artist-credit":[{"name":"Alpha"}]}]})");
    }
    return testing::WriteAnswer(w, 200, R"({"release-groups":[]})");
  }
  if (p.starts_with("/caa/release-group/rg1/")) {
    return testing::WriteAnswer(w, 200, PassPicture("one"), "image/jpeg");
  }
  if (p == "/deezer/search/artist") return testing::WriteAnswer(w, 200, R"({"data":[],"total":0})");
  if (p == "/wd/w/api.php") {
    if (r.QueryValue("action") == "wbgetentities") {
      return testing::WriteAnswer(
          w, 200,
          R"({"entities":{"Q1":{"claims":{)"
          R"("P31":[{"mainsnak":{"datavalue":{"value":{"id":"Q215380"}}}}],)"
          R"("P18":[{"mainsnak":{"datavalue":{"value":"Beta.jpg"}}}]}}}})");
    }
    if (r.QueryValue("search") == "Beta") {
      return testing::WriteAnswer(w, 200, R"({"search":[{"id":"Q1","label":"Beta"}]})");
    }
    return testing::WriteAnswer(w, 200, R"({"search":[]})");
  }
  if (p == "/commons/wiki/Special:FilePath/Beta.jpg") {
    return testing::WriteAnswer(w, 200, PassPicture("beta"), "image/jpeg");
  }
  testing::WriteAnswer(w, 404, "absent", "text/plain");
}

class ImageFinderPassTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    online_.itunesAPI = fake_.URL("/itunes");
    online_.itunesArtworkDomain = "art.localhost";
    online_.musicBrainzAPI = fake_.URL("/mb");
    online_.coverArtAPI = fake_.URL("/caa");
    online_.deezerAPI = fake_.URL("/deezer");
    online_.deezerPictureDomain = "dz.localhost";
    online_.wikidataAPI = fake_.URL("/wd");
    online_.commonsAPI = fake_.URL("/commons");
    online_.commonsFileHost = "upload.files.localhost";
    LibraryFixture::SetUp();
  }

  void Put(const std::string& fixtureName, const std::string& rel) {
    fs::path path = dir_ / ("music/" + rel);
    fs::create_directories(path.parent_path());
    fs::copy_file(testutil::FixtureDir("imagefinder") + "/" + fixtureName, path,
                  fs::copy_options::overwrite_existing);
  }

  Json State(const std::string& token) {
    auto a = Call("GET", "/api/v1/images/background", "", token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }

  // Asks for the status until `done` holds of it; the finder works at the
  // services' real pace.
  Json AwaitState(const std::string& token, const std::function<bool(const Json&)>& done) {
    Json s;
    testutil::WaitUntil([&] { return done(s = State(token)); }, 120s);
    EXPECT_TRUE(done(s)) << s.dump();
    return s;
  }

  size_t Files(const std::string& folder) {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(core_->DataDir() + "/" + folder, ec)) {
      if (e.is_regular_file() && e.file_size() > 0) ++n;
    }
    return n;
  }

  std::vector<std::string> Queries(const std::string& path, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& s : fake_.Requests()) {
      if (s.path == path && s.HasQuery(key)) out.push_back(s.Query(key));
    }
    return out;
  }

  FakeService fake_{ServePass};
};

TEST_F(ImageFinderPassTest, OffThenOnThenAScan) {
  // Two albums without any picture, one in disc folders under its cover,
  // and a compilation beside its folder picture.
  Put("alpha-1.flac", "Alpha/One/01.flac");
  Put("alpha-2.flac", "Alpha/One/02.flac");
  Put("beta-1.flac", "Beta/Two/01.flac");
  Put("gamma-1.flac", "Gamma/Three/CD1/01.flac");
  Put("gamma-2.flac", "Gamma/Three/CD2/01.flac");
  Put("cover.jpg", "Gamma/Three/cover.jpg");
  Put("various-1.flac", "Hits/01.flac");
  Put("cover.jpg", "Hits/folder.jpg");
  // Scanned before the server starts: the finder's first kick is asked for.
  auto scanned = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(scanned) << scanned.error().Text();

  OpenCore(kModeServer);
  auto [admin, member] = AdminAndMember();
  ASSERT_FALSE(admin.empty());

  // The finder's loop tells its first wait once it has started.
  Json s = AwaitState(admin, [](const Json& j) { return j.contains("nextRun"); });
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_FALSE(s.contains("lastRun"));

  // Switched off, a pass asked for searches nothing: the wait it ends is
  // followed by one of 6 hours.
  auto off = Call("PUT", "/api/v1/images/background", "{}", admin);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["enabled"], false);
  const std::string firstNext = s.value("nextRun", "");
  auto run = Call("POST", "/api/v1/images/background/run", "", admin);
  EXPECT_EQ(run.status, 202) << run.body;
  s = AwaitState(admin, [&](const Json& j) { return j.value("nextRun", "") > firstNext; });
  auto next = ParseRFC3339(s.value("nextRun", ""));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, std::chrono::system_clock::now() + 5h);
  EXPECT_FALSE(s.contains("lastRun"));
  EXPECT_EQ(fake_.Count(), 0u);

  // Switched on, a pass starts at once.
  const auto started = std::chrono::steady_clock::now();
  auto on = Call("PUT", "/api/v1/images/background", R"({"enabled":true})", admin);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json["enabled"], true);
  s = AwaitState(admin,
                 [](const Json& j) { return j.contains("lastRun") && !j.value("running", true); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(s["albumsTodo"], 2);
  EXPECT_EQ(s["albumsDone"], 2);
  EXPECT_EQ(s["albumsFound"], 1);
  EXPECT_EQ(s["artistsTodo"], 3);
  EXPECT_EQ(s["artistsDone"], 3);
  EXPECT_EQ(s["artistsFound"], 1);
  EXPECT_EQ(Files("covers"), 1u);
  EXPECT_EQ(Files("artists"), 1u);
  auto last = ParseRFC3339(s.value("lastRun", ""));
  next = ParseRFC3339(s.value("nextRun", ""));
  ASSERT_TRUE(last && next) << s.dump();
  // Two readings of the time, each cut to the second.
  EXPECT_GE(*next - *last, 6h);
  EXPECT_LE(*next - *last, 6h + 1s);
  for (const std::string& q : Queries("/wd/w/api.php", "search")) {
    EXPECT_NE(q, "Various Artists");
  }
  EXPECT_EQ(Queries("/mb/ws/2/release-group/", "query").size(), 2u);

  // A scan that adds an album: another pass, for what is new only.
  fake_.Forget();
  const std::string lastRun = s.value("lastRun", "");
  Put("delta-1.flac", "Delta/Four/01.flac");
  auto again = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(again) << again.error().Text();
  s = AwaitState(admin, [&](const Json& j) {
    return j.value("lastRun", "") != lastRun && !j.value("running", true);
  });
  EXPECT_EQ(s["albumsTodo"], 1);
  EXPECT_EQ(s["artistsTodo"], 1);
  auto albums = Queries("/mb/ws/2/release-group/", "query");
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_NE(albums[0].find("Four"), std::string::npos) << albums[0];
  EXPECT_EQ(Queries("/wd/w/api.php", "search"), std::vector<std::string>{"Delta"});
}

}  // namespace
}  // namespace sumbra
