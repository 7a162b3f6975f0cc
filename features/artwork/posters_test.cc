/*
 * Tests the poster search, its sidecar files and the artwork routes against a fake HTTP server
 * that plays every online service at once. The fixture opens a real Core in a temporary folder,
 * points the service addresses at the fake and puts one film into the library. A test fills the
 * shared answers, runs a search or a request, then checks the returned bytes, the sidecars beside
 * the film and the requests the fake recorded. Time comes from a clock the test moves, so waiting
 * periods of days are checked at once. The last test needs no server and covers only the encoding
 * of poster.json and the picture hash.
 */
#include "features/artwork/posters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/picture/picture_testutil.h"
#include "features/api_testutil.h"
#include "features/core.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/online.h"
#include "features/online_testutil.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testing::FakeService;

// Picture bytes that sniff as JPEG and PNG, told apart by their name.
std::string Jpeg(const std::string& name) { return "\xFF\xD8\xFF\xE0" + name; }
// A tiny PNG followed by its name: a picture that tells which it is.
std::string Png(const std::string& name) {
  // The bytes must be a whole PNG, since a frame that merely starts with the PNG signature is
  // refused. The name added after the image changes the bytes, and so the hash, without touching
  // the picture.
  return picture::testing::MakePNG(2, 2, [](int, int) { return picture::RGB{200, 30, 30}; }) + name;
}

// The answers of the five fakes, changed by the tests between requests.
struct PosterAnswers {
  // The handler holds this for a whole request, including the call of onTMDB, so that callback
  // must not lock it or call Reset().
  std::mutex mu;
  std::string tmdb = "{}";     // search with a year
  std::string tmdbAny = "{}";  // search without one
  std::string omdb = "{}";
  std::string fanart = "{}";
  std::string wikiSearch = "{}";
  std::string wikiImages = "{}";
  std::string wikiPage = "{}";
  std::string wikidataSearch = "{}";
  std::string wikidataEntities = "{}";
  // Pictures do not follow this: they answer 200, or 404 when their name is not in the map.
  int status = 200;                             // of every JSON answer
  // 0 means OMDb answers with `status` like the others.
  int omdbStatus = 0;                           // of OMDb's when set
  std::function<void()> onTMDB;                 // runs when TMDB is asked
  std::map<std::string, std::string> pictures;  // by name, under /images/t/p/w500/ and /pic/

  // Back to empty JSON objects, from which a service finds nothing. The requests recorded by the
  // fake are not cleared here; that takes its Forget().
  void Reset() {
    std::lock_guard lock(mu);
    tmdb = tmdbAny = omdb = fanart = wikiSearch = wikiImages = wikiPage = wikidataSearch =
        wikidataEntities = "{}";
    status = 200;
    omdbStatus = 0;
    onTMDB = nullptr;
    pictures.clear();
  }
};

// One server stands for all the services, told apart by the first part of the path; where a
// service has several kinds of request on one path, a query parameter decides which answer is
// sent.
void ServePosters(PosterAnswers& a, http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(a.mu);
  const std::string& p = r.path;
  auto json = [&](const std::string& body) { testing::WriteAnswer(w, a.status, body); };
  // Sent as application/octet-stream, so the image type a test gets back has to come from the
  // bytes and not from this header.
  auto picture = [&](const std::string& name) {
    auto it = a.pictures.find(name);
    if (it == a.pictures.end()) return testing::WriteAnswer(w, 404, "absent", "text/plain");
    testing::WriteAnswer(w, 200, it->second, "application/octet-stream");
  };
  if (p == "/tmdb/3/search/movie") {
    // Runs before the answer is written, while the client is still waiting, which lets a test
    // cancel in the middle of a request.
    if (a.onTMDB) a.onTMDB();
    // A search carrying a year and its repetition without one get separate answers, so a test can
    // make just the repetition succeed.
    return json(r.URLQuery().Has("year") ? a.tmdb : a.tmdbAny);
  }
  // 17 is the length of the prefix: a poster_path of "/tmdb.jpg" is asked as
  // /images/t/p/w500/tmdb.jpg and looked up as "tmdb.jpg".
  if (p.starts_with("/images/t/p/w500/")) return picture(p.substr(17));
  if (p.starts_with("/pic/")) return picture(p.substr(5));
  if (p == "/omdb/")
    return testing::WriteAnswer(w, a.omdbStatus != 0 ? a.omdbStatus : a.status, a.omdb);
  if (p.starts_with("/fanart/v3/movies/")) return json(a.fanart);
  if (p == "/wikipedia/w/api.php") {
    // Article search, the images of one article and a plain page share this path. The generator
    // parameter names the first two; a request with neither value gets the page.
    std::string gen = r.QueryValue("generator");
    return json(gen == "search" ? a.wikiSearch : gen == "images" ? a.wikiImages : a.wikiPage);
  }
  if (p == "/wikidata/w/api.php") {
    return json(r.QueryValue("action") == "wbgetentities" ? a.wikidataEntities : a.wikidataSearch);
  }
  testing::WriteAnswer(w, 404, "{}");
}

// Short enough to travel as the api_key parameter; the 200-character key in RequestsOfTheServices
// goes into an Authorization header instead.
constexpr const char* kKey32 = "0123456789abcdef0123456789abcdef";

// Gives each test a Core on its own folder, one library and the film Night Harbour (1999). Film
// rows are inserted straight into the database, and the poster feature under test comes from
// Make(), beside the one the Core has.
class PostersTest : public ::testing::Test {
 protected:
  // The same addresses go to the Core and to online_, so both the Core's routes and the features
  // from Make() reach the fake. A failed ASSERT returns early and leaves core_ or film_ unset.
  void SetUp() override {
    OnlineServices online;
    online.tmdbAPI = fake_.URL("/tmdb");
    online.tmdbImages = fake_.URL("/images");
    online.omdbAPI = fake_.URL("/omdb");
    online.fanartAPI = fake_.URL("/fanart");
    online.wikipediaAPI = fake_.URL("/wikipedia");
    online.wikidataAPI = fake_.URL("/wikidata");
    auto c = testing::Cheap(Core::Open(dir_ / "data", kModeEmbedded, "", "", nullptr, online));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    // Uses the Core's HTTP client. It is declared after core_ and therefore destroyed before it.
    online_ = std::make_unique<Online>(core_->Client(), online);
    ::mkdir((dir_ / "music").c_str(), 0755);
    auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "music", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
    film_ = Film("Night.Harbour.1999.mkv", "Night Harbour", 1999);
  }
  void TearDown() override {
    // core_ is null when SetUp() stopped before the Core was open; TearDown() still runs then.
    if (core_) (void)core_->Close();
  }

  // A film in the library; its file holds `size` bytes.
  int64_t Film(const std::string& name, const std::string& title, int year, int64_t size = 1000,
               const std::string& media = "video") {
    std::string path = dir_ / ("music/" + name);
    // The filler is no Matroska content, so the file has no attached cover to offer and the search
    // goes on to the services. The row below records the same size.
    testutil::WriteText(path, std::string(static_cast<size_t>(size), 'm'));
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, year, media_type, "
        "content) VALUES (?, ?, ?, 0, 'mkv', ?, ?, ?, 'music') RETURNING id",
        lib_, path, size, title, year, media);
    EXPECT_TRUE(r) << r.error().Text();
    // 0 after a failed insert, which has already been reported.
    return r ? r->Int(0) : 0;
  }
  // Reads the row afresh, so a size changed by SQL shows in the next call. A failed read is
  // reported and gives an empty Track.
  Track Get(int64_t id) {
    auto t = core_->libraries().Track(Ctx(), id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : Track{};
  }
  // Goes through the settings feature, as a user's change would. A failed ASSERT leaves only this
  // helper; the calling test carries on.
  void Set(const std::map<std::string, std::string>& values) {
    auto s = core_->settings().Update(Ctx(), values);
    ASSERT_TRUE(s) << s.error().Text();
  }
  Settings Current() { return *core_->settings().Get(Ctx()); }
  // A poster feature of its own on the Core's features, with a clock the
  // test moves.
  std::unique_ptr<Posters> Make() {
    // The clock reads now_ at each call, so moving now_ also moves the time of a feature made
    // earlier.
    return std::make_unique<Posters>(core_->libraries(), core_->settings(), core_->metadata(),
                                     *online_, *files_, [this] { return now_; });
  }
  // A sidecar lies in .sumbra beside the film and takes the film's file name without .mkv:
  // "poster.json" gives Night.Harbour.1999.poster.json. Only the fixture's own film is covered.
  std::string Meta(const std::string& suffix) {
    return dir_ / ("music/.sumbra/Night.Harbour.1999." + suffix);
  }
  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  // Text that does not parse gives a null value, so a comparison with an expected member fails
  // instead of using stale data.
  Json PosterJSON() {
    auto j = ParseJSON(testutil::ReadText(Meta("poster.json")));
    return j ? *j : Json();
  }
  // The requests the fakes received whose path begins with `prefix`.
  std::vector<FakeService::Seen> Seen(const std::string& prefix) {
    std::vector<FakeService::Seen> out;
    for (auto& s : fake_.Requests()) {
      if (s.path.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }
  // A failure becomes text that matches no expected picture, so one comparison checks success and
  // content and prints the reason when it fails.
  static std::string Bytes(const Result<ImageBytes>& r) {
    return r ? std::string(r->bytes.begin(), r->bytes.end()) : "error: " + r.error().Text();
  }

  PosterAnswers answers_;
  // Declared after answers_, which its handler uses: the server is destroyed first, while the
  // answers still exist.
  FakeService fake_{
      [this](http::ResponseWriter& w, http::Request& r) { ServePosters(answers_, w, r); }};
  // Declared before core_, so the folder outlives the Core that keeps its data in it.
  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
  // The Make() features' own lookups and files, over the same services.
  std::unique_ptr<Online> online_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  int64_t lib_ = 0;
  int64_t film_ = 0;
  // Stands still unless a test moves it, which allows the recorded check time to be compared
  // exactly.
  SysTime now_ = std::chrono::system_clock::now();
};

// What each service offers for "Night Harbour" (1999), and which picture the
// search takes.
TEST_F(PostersTest, EachServiceChoice) {
  const std::string u = fake_.URL("/pic/");
  struct Case {
    const char* name;
    // Empty leaves just Wikipedia and Wikidata, which need no key.
    std::map<std::string, std::string> keys;
    // Sets only the answers that matter to the case; the rest stay empty after Reset().
    std::function<void(PosterAnswers&)> offer;
    std::vector<std::string> rejected;  // picture names
    std::string source;                 // "" for nothing
    std::string picture;
  };
  // The first result has a foreign title and is still the one taken. The second is a trap: when
  // tmdb.jpg is rejected, the search moves on to OMDb and not to second.jpg.
  const std::string tmdbFound =
      R"({"results":[{"id":11,"title":"Another film","poster_path":"/tmdb.jpg"},)"
      R"({"id":12,"poster_path":"/second.jpg"}]})";
  // The languages come as de, en, 00. The settings here are in French, as the fr.jpg case shows,
  // so nothing matches directly and en.jpg wins although it is not the first.
  const std::string fanart3 = R"({"movieposter":[{"url":")" + u + R"(de.jpg","lang":"de"},)" +
                              R"({"url":")" + u + R"(en.jpg","lang":"en"},)" + R"({"url":")" + u +
                              R"(00.jpg","lang":"00"}]})";
  const std::string omdbFound =
      R"({"Response":"True","imdbID":"tt0099","Poster":")" + u + R"(omdb.jpg"})";
  // Pictures that must lose are served too, so a wrong choice shows up as the wrong bytes and not
  // as a missing picture. Each one's bytes contain its own name.
  auto pics = [](PosterAnswers& a) {
    for (const char* n : {"tmdb.jpg", "second.jpg", "omdb.jpg", "de.jpg", "de2.jpg", "en.jpg",
                          "00.jpg", "fr.jpg", "wp.jpg", "wp-land.jpg", "wpimg.jpg", "wd.jpg"}) {
      a.pictures[n] = Jpeg(n);
    }
  };
  const std::map<std::string, std::string> all{
      {"tmdbKey", kKey32}, {"omdbKey", "omdbkey"}, {"fanartKey", "fanartkey"}};
  auto page = [&](const char* title, int index, const std::string& pic, int w, int h) {
    return Json{{"title", title},
                {"index", index},
                {"thumbnail", {{"source", u + pic}, {"width", w}, {"height", h}}}};
  };
  auto pages = [](Json list) { return Json{{"query", {{"pages", std::move(list)}}}}.dump(); };
  // The novel has index 1 but is not the film's article. Of the two film pages, the one with index
  // 2 and a 300 by 450 thumbnail is taken, though it is listed last.
  const std::string wikiPages =
      pages(Json::array({page("Night Harbour (novel)", 1, "wd.jpg", 300, 450),
                         page("Night Harbour (1999 film)", 3, "wp-land.jpg", 500, 300),
                         page("Night Harbour (1999 film)", 2, "wp.jpg", 300, 450)}));
  // The film's article has only a 500 by 300 thumbnail, wider than high, and the other page has
  // none. Neither serves as a poster, which sends the search to the images of the article.
  const std::string wikiLandscape =
      pages(Json::array({page("Night Harbour (1999 film)", 2, "wp-land.jpg", 500, 300),
                         Json{{"title", "Night Harbour"}, {"index", 1}}}));
  // An empty `pic` leaves imageinfo empty, as for an image without an address.
  auto image = [&](const char* title, int w, int h, const std::string& pic) {
    Json info = Json::array();
    if (!pic.empty()) info.push_back(Json{{"width", w}, {"height", h}, {"thumburl", u + pic}});
    return Json{{"title", title}, {"imageinfo", info}};
  };
  // Only the last entry passes. The first is a .gif, the second has no word for poster in its
  // name, the third is 9 by 2 and so landscape, and the fourth has no address.
  const std::string wikiImages =
      pages(Json::array({image("File:Night Harbour poster.gif", 1, 2, "de.jpg"),
                         image("File:Harbour at night.jpg", 1, 2, "de2.jpg"),
                         image("File:Affiche wide.PNG", 9, 2, "en.jpg"),
                         image("File:Night Harbour Poster.jpg", 0, 0, ""),
                         image("File:Night Harbour Poster.jpeg", 2, 3, "wpimg.jpg")}));
  const std::string wdSearch = R"({"query":{"search":[{"title":"Q1"},{"title":"Q2"}]}})";
  // Wraps a release date in the nesting of a Wikidata claim; P577 is its publication date.
  auto released = [](const char* time) {
    return Json{
        {"P577",
         Json::array({Json{{"mainsnak", {{"datavalue", {{"value", {{"time", time}}}}}}}}})}};
  };
  // The label is exactly the film's title, but the release in 1970 is far from 1999, so this
  // entity must be passed over.
  Json q1{{"sitelinks", {{"enwiki", {{"title", "Night Harbour (song)"}}}}},
          {"claims", released("+1970-05-01T00:00:00Z")},
          {"labels", {{"en", {{"value", "Night Harbour"}}}}}};
  // Released in 2000, one year off the film's 1999, and still accepted. Its only label is French;
  // the English names stand in the sitelink and the aliases.
  Json q2{{"sitelinks", {{"enwiki", {{"title", "Night Harbour (film)"}}}}},
          {"claims", released("+2000-01-01T00:00:00Z")},
          {"labels", {{"fr", {{"value", "Port de nuit"}}}}},
          {"aliases",
           {{"en", Json::array({Json{{"value", "The Night Harbour Story"}},
                                Json{{"value", "Night Harbour Extended"}}})}}}};
  const std::string wdEntities = Json{{"entities", {{"Q1", q1}, {"Q2", q2}}}}.dump();
  // The answer for the article that Wikidata leads to. The picture itself thus comes from
  // Wikipedia, and that is the source recorded.
  const std::string wdPage = pages(Json::array(
      {Json{{"thumbnail", {{"source", u + "wd.jpg"}, {"width", 200}, {"height", 300}}}}}));

  // The cases with rejected pictures also fix the order of the services: with each service's offer
  // turned down in turn, the search passes from TMDB to OMDb, Fanart, Wikipedia and Wikidata.
  const Case cases[] = {
      {"TMDB's first result, its title not compared",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         a.omdb = omdbFound;
       },
       {},
       "tmdb",
       "tmdb.jpg"},
      {"TMDB retried without the year",
       all,
       [&](PosterAnswers& a) { a.tmdbAny = tmdbFound; },
       {},
       "tmdb",
       "tmdb.jpg"},
      {"TMDB without poster path gives its id to Fanart",
       all,
       [&](PosterAnswers& a) {
         // An empty poster_path gives no picture, but the id 42 is still good for asking Fanart.
         // The next cases leave the member out altogether, with the same effect.
         a.tmdb = R"({"results":[{"id":42,"poster_path":""}]})";
         a.fanart = fanart3;
       },
       {},
       "fanart",
       "en.jpg"},
      {"Fanart in the language of the settings",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = R"({"results":[{"id":42}]})";
         a.fanart = R"({"movieposter":[{"url":")" + u + R"(en.jpg","lang":"en"},{"url":")" + u +
                    R"(fr.jpg","lang":"fr"}]})";
       },
       {},
       "fanart",
       "fr.jpg"},
      {"Fanart without a known language takes its first",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = R"({"results":[{"id":42}]})";
         a.fanart = R"({"movieposter":[{"url":")" + u + R"(de.jpg","lang":"de"},{"url":")" + u +
                    R"(de2.jpg","lang":"de"}]})";
       },
       {},
       "fanart",
       "de.jpg"},
      {"Fanart: \"00\" after \"en\"",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = R"({"results":[{"id":42}]})";
         a.fanart = R"({"movieposter":[{"url":")" + u + R"(de.jpg","lang":"de"},{"url":")" + u +
                    R"(00.jpg","lang":"00"}]})";
       },
       {},
       "fanart",
       "00.jpg"},
      {"OMDb", all, [&](PosterAnswers& a) { a.omdb = omdbFound; }, {}, "omdb", "omdb.jpg"},
      {"OMDb without picture gives its IMDb id to Fanart",
       all,
       [&](PosterAnswers& a) {
         a.omdb = R"({"Response":"True","imdbID":"tt0099","Poster":"N/A"})";
         a.fanart = fanart3;
       },
       {},
       "fanart",
       "en.jpg"},
      {"OMDb that does not know the film",
       all,
       [&](PosterAnswers& a) {
         // The picture would be served, so finding nothing shows that Response "False" discards
         // the address beside it.
         a.omdb = R"({"Response":"False","imdbID":"tt0099","Poster":")" + u + R"(omdb.jpg"})";
       },
       {},
       "",
       ""},
      {"Services without keys are not asked",
       {},
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         a.omdb = omdbFound;
       },
       {},
       "",
       ""},
      {"Wikipedia: the portrait thumbnail of the film's article",
       {},
       [&](PosterAnswers& a) { a.wikiSearch = wikiPages; },
       {},
       "wikipedia",
       "wp.jpg"},
      {"Wikipedia: a poster among the article's images",
       {},
       [&](PosterAnswers& a) {
         a.wikiSearch = wikiLandscape;
         a.wikiImages = wikiImages;
       },
       {},
       "wikipedia",
       "wpimg.jpg"},
      {"Wikipedia: a landscape poster when there is no other",
       {},
       [&](PosterAnswers& a) {
         // Once wpimg.jpg is rejected the expected result is nothing: neither the 500 by 300
         // thumbnail nor another image of the article takes its place.
         a.wikiSearch = wikiLandscape;
         a.wikiImages = wikiImages;
       },
       {"wpimg.jpg"},
       "",
       ""},
      {"Wikidata, recorded as Wikipedia",
       {},
       [&](PosterAnswers& a) {
         // Three answers in a row are needed: the search gives the entity ids, the entities give
         // the article, and the article's page gives the thumbnail.
         a.wikidataSearch = wdSearch;
         a.wikidataEntities = wdEntities;
         a.wikiPage = wdPage;
       },
       {},
       "wikipedia",
       "wd.jpg"},
      {"A rejected picture is skipped at TMDB",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         a.omdb = omdbFound;
       },
       {"tmdb.jpg"},
       "omdb",
       "omdb.jpg"},
      {"… at OMDb",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         a.omdb = omdbFound;
         a.fanart = fanart3;
       },
       {"tmdb.jpg", "omdb.jpg"},
       "fanart",
       "en.jpg"},
      {"… at Fanart",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = R"({"results":[{"id":42}]})";
         // 00.jpg is on offer as well, but a rejected en.jpg leads on to Wikipedia and not to
         // Fanart's next picture.
         a.fanart = fanart3;
         a.wikiSearch = wikiPages;
       },
       {"en.jpg"},
       "wikipedia",
       "wp.jpg"},
      {"… at Wikipedia",
       {},
       [&](PosterAnswers& a) {
         a.wikiSearch = wikiPages;
         a.wikidataSearch = wdSearch;
         a.wikidataEntities = wdEntities;
         a.wikiPage = wdPage;
       },
       {"wp.jpg"},
       "wikipedia",
       "wd.jpg"},
      {"Failing services find nothing",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         a.omdb = omdbFound;
         a.wikiSearch = wikiPages;
         // The bodies hold usable results, so it is the status 500 alone that must stop them from
         // being read.
         a.status = 500;
       },
       {},
       "",
       ""},
      {"Addresses other than http and https are refused",
       all,
       [&](PosterAnswers& a) {
         a.omdb = R"({"Response":"True","imdbID":"tt1","Poster":"file:///etc/hostname"})";
       },
       {},
       "",
       ""},
      {"Bytes that are no picture are refused",
       all,
       [&](PosterAnswers& a) {
         a.tmdb = tmdbFound;
         // Answered with status 200, so only a check of the bytes themselves can turn it away.
         a.pictures["tmdb.jpg"] = "<html>not a picture</html>";
       },
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.Reset();
    pics(answers_);
    c.offer(answers_);
    // The settings outlive a case, so keys from the one before must be blanked before this one's
    // are set.
    Set({{"tmdbKey", ""}, {"omdbKey", ""}, {"fanartKey", ""}});
    if (!c.keys.empty()) Set(c.keys);
    std::vector<std::string> rejected;
    // Rejections are known by hash, so this must build the very bytes that pics() serves under
    // that name.
    for (const std::string& n : c.rejected) rejected.push_back(imageHash(AsBytes(Jpeg(n))));
    // Calls the search directly with its rejections, so no case depends on a poster.json left by
    // another.
    auto found = Make()->findPoster(Ctx(), rejected, Get(film_), Current());
    if (c.source.empty()) {
      // The message reads `found` only when the check fails, which is when there is a value to
      // read.
      EXPECT_FALSE(found) << found->source;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, c.source);
    EXPECT_EQ(std::string(found->bytes.begin(), found->bytes.end()), Jpeg(c.picture));
  }
}

// No service offers a picture here, so the search runs through all of them and leaves its requests
// to be inspected.
TEST_F(PostersTest, RequestsOfTheServices) {
  // The "&" and the blank in the keys check the encoding of the query: they must arrive as o%26k
  // and f+k.
  Set({{"tmdbKey", kKey32}, {"omdbKey", "o&k"}, {"fanartKey", "f k"}, {"language", "fr"}});
  answers_.tmdb = R"({"results":[{"id":42}]})";
  answers_.omdb = R"({"Response":"True","imdbID":"tt9","Poster":"N/A"})";
  (void)Make()->findPoster(Ctx(), {}, Get(film_), Current());

  auto tmdb = Seen("/tmdb/");
  // A result without a picture is still a result, so there is no second search without the year.
  ASSERT_EQ(tmdb.size(), 1u);
  EXPECT_EQ(tmdb[0].Query("query"), "Night Harbour");
  EXPECT_EQ(tmdb[0].Query("language"), "fr");
  EXPECT_EQ(tmdb[0].Query("include_adult"), "false");
  EXPECT_EQ(tmdb[0].Query("api_key"), kKey32);
  EXPECT_EQ(tmdb[0].Query("year"), "1999");
  EXPECT_EQ(tmdb[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(tmdb[0].header.Has("Authorization"));
  EXPECT_TRUE(tmdb[0].header.Get("User-Agent").starts_with("Sumbra/1.0 ("));

  auto omdb = Seen("/omdb/");
  ASSERT_EQ(omdb.size(), 1u);
  // Compares the raw query, so the order of the parameters and the "+" for a blank are fixed too.
  EXPECT_EQ(omdb[0].query, "type=movie&apikey=o%26k&t=Night+Harbour&y=1999");
  auto fanart = Seen("/fanart/");
  ASSERT_EQ(fanart.size(), 1u);  // the TMDB id comes first
  EXPECT_EQ(fanart[0].path, "/fanart/v3/movies/42");
  EXPECT_EQ(fanart[0].query, "api_key=f+k");
  auto wiki = Seen("/wikipedia/");
  // The empty search answer names no article, so nothing further is asked of Wikipedia.
  ASSERT_EQ(wiki.size(), 1u);
  EXPECT_EQ(wiki[0].Query("gsrsearch"), "Night Harbour 1999 film");
  EXPECT_EQ(wiki[0].Query("pithumbsize"), "500");
  auto wd = Seen("/wikidata/");
  ASSERT_EQ(wd.size(), 1u);  // no result: no entities asked
  EXPECT_EQ(wd[0].Query("srsearch"),
            "Night Harbour haswbstatement:P31=Q11424|P31=Q24862|P31=Q226730|P31=Q202866|"
            "P31=Q93204|P31=Q506240|P31=Q17517379");

  // A long key is a token in a header, never in the address.
  fake_.Forget();
  // TMDB now has no result at all, which brings the second request without the year.
  answers_.Reset();
  const std::string token(200, 't');
  Set({{"tmdbKey", token}, {"omdbKey", ""}, {"fanartKey", ""}});
  (void)Make()->findPoster(Ctx(), {}, Get(film_), Current());
  tmdb = Seen("/tmdb/");
  ASSERT_EQ(tmdb.size(), 2u);  // with the year, then without
  EXPECT_EQ(tmdb[0].header.Get("Authorization"), "Bearer " + token);
  EXPECT_FALSE(tmdb[0].HasQuery("api_key"));
  EXPECT_TRUE(tmdb[0].HasQuery("year"));
  EXPECT_FALSE(tmdb[1].HasQuery("year"));
}

// A poster found online does not age: it is kept until the size in the film's row differs from the
// one in poster.json.
TEST_F(PostersTest, FoundOnlineIsKeptWhileTheFileKeepsItsSize) {
  Set({{"tmdbKey", kKey32}});
  answers_.tmdb = R"({"results":[{"id":11,"poster_path":"/tmdb.jpg"}]})";
  answers_.pictures["tmdb.jpg"] = Jpeg("tmdb");
  auto posters = Make();
  auto first = posters->videoArtwork(Ctx(), Get(film_));
  ASSERT_EQ(Bytes(first), Jpeg("tmdb"));
  // Told from the bytes, as the fake sends no image type.
  EXPECT_EQ(first->mime, "image/jpeg");
  EXPECT_EQ(testutil::ReadText(Meta("poster.jpg")), Jpeg("tmdb"));
  Json j = PosterJSON();
  EXPECT_EQ(j["source"], "tmdb");
  EXPECT_EQ(j["fingerprint"], Current().fingerprint());
  EXPECT_EQ(j["size"], 1000);
  EXPECT_FALSE(j.contains("rejected"));
  // Checks the order in which the members are written; sorted by name, "checked" would come first.
  auto keys = std::vector<std::string>();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "fingerprint", "size", "checked"}));
  auto checked = ParseRFC3339(j["checked"].get<std::string>());
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, now_);

  // Answered from the sidecars, a year later and with other keys.
  fake_.Forget();
  // Both a time far beyond kPosterRecheck and changed settings are tried, since either would bring
  // a new search for a frame or for an empty result.
  now_ += std::chrono::hours(24 * 365);
  Set({{"omdbKey", "other"}});
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Jpeg("tmdb"));
  EXPECT_EQ(fake_.Count(), 0u);

  // Another size: searched again.
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET size = 2000 WHERE id = ?", film_));
  // Only the row's size has changed, to 2000; the file still has 1000 bytes. The new picture is a
  // PNG, so it gets another file name than the old one.
  answers_.pictures["tmdb.jpg"] = Png("new");
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Png("new"));
  EXPECT_GT(fake_.Count(), 0u);
  // The old sidecar must go, or two cached posters of different types would lie side by side.
  EXPECT_FALSE(Exists(Meta("poster.jpg")));
  EXPECT_EQ(testutil::ReadText(Meta("poster.png")), Png("new"));
  EXPECT_EQ(PosterJSON()["size"], 2000);
}

// An empty result is written down with an empty source, which spares the services until the period
// ends or the settings change.
TEST_F(PostersTest, NothingFoundStandsSevenDaysWhileTheKeysStay) {
  Set({{"omdbKey", "k1"}});
  auto posters = Make();
  auto none = posters->videoArtwork(Ctx(), Get(film_));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), msg::NotFound()));
  EXPECT_EQ(PosterJSON()["source"], "");
  size_t asked = fake_.Count();
  EXPECT_GT(asked, 0u);

  struct Step {
    std::chrono::seconds later;
    std::map<std::string, std::string> keys;
    bool searches;
  };
  // Each step adds to the clock. The first ends one second short of 604800 and must not search.
  // The second brings it to 1209599 seconds after the first check, so a search is due. The last
  // two show that a changed language counts like a changed key, and that the search it caused
  // starts a new period.
  const Step steps[] = {
      {std::chrono::seconds(604799), {}, false},
      {std::chrono::seconds(604800), {}, true},  // renews the check
      {std::chrono::seconds(3600), {{"omdbKey", "k2"}}, true},
      {std::chrono::seconds(60), {{"language", "en"}}, true},
      {std::chrono::seconds(60), {}, false},
  };
  for (const Step& s : steps) {
    now_ += s.later;
    if (!s.keys.empty()) Set(s.keys);
    fake_.Forget();
    auto r = posters->videoArtwork(Ctx(), Get(film_));
    EXPECT_FALSE(r);
    EXPECT_EQ(fake_.Count() > 0, s.searches) << s.later.count();
  }
}

// A client's picture stands like an empty result for seven days under the same settings, after
// which a service may replace it.
TEST_F(PostersTest, FramesAndTheirRecheck) {
  Set({{"omdbKey", "k1"}});
  auto posters = Make();
  // Neither text nor bytes that only begin as a PNG are a frame.
  for (const std::string& bytes :
       {std::string("plain text"), "\x89PNG\r\n\x1A\n" + std::string(3000, '\x5A')}) {
    auto refused = posters->SetFramePoster(Ctx(), film_, AsBytes(bytes));
    ASSERT_FALSE(refused);
    // The text of "image.notImage" in French, the language the settings start with.
    EXPECT_EQ(refused.error().Text(), "ce n'est pas une image");
  }
  EXPECT_FALSE(Exists(Meta("poster.json")));
  EXPECT_TRUE(
      Is(posters->SetFramePoster(Ctx(), 987654, AsBytes(Png("x"))).error(), msg::NotFound()));

  ASSERT_TRUE(posters->SetFramePoster(Ctx(), film_, AsBytes(Png("frame"))));
  EXPECT_EQ(PosterJSON()["source"], "frame");
  EXPECT_EQ(testutil::ReadText(Meta("poster.png")), Png("frame"));
  auto r = posters->videoArtwork(Ctx(), Get(film_));
  EXPECT_EQ(Bytes(r), Png("frame"));
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_EQ(fake_.Count(), 0u);

  // Seven days on, a search that finds nothing keeps the frame and renews it.
  now_ += std::chrono::seconds(604800);
  // Exactly 604800 seconds after the frame was set, so the limit itself already counts as due.
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Png("frame"));
  EXPECT_GT(fake_.Count(), 0u);
  EXPECT_EQ(PosterJSON()["source"], "frame");
  // Renewing the check starts another seven days; otherwise every request from now on would search
  // again.
  EXPECT_EQ(*ParseRFC3339(PosterJSON()["checked"].get<std::string>()), now_);

  // A changed key searches again, and a service's poster replaces the frame.
  fake_.Forget();
  // No time has passed since the renewal, so it is the changed settings alone that cause this
  // search.
  Set({{"omdbKey", "k2"}});
  answers_.omdb =
      R"({"Response":"True","imdbID":"tt1","Poster":")" + fake_.URL("/pic/o.jpg") + R"("})";
  answers_.pictures["o.jpg"] = Jpeg("omdb");
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Jpeg("omdb"));
  EXPECT_EQ(PosterJSON()["source"], "omdb");
  EXPECT_FALSE(Exists(Meta("poster.png")));
}

TEST_F(PostersTest, RejectionsAreRemembered) {
  Set({{"tmdbKey", kKey32}, {"omdbKey", "k"}});
  answers_.tmdb = R"({"results":[{"id":11,"poster_path":"/tmdb.jpg"}]})";
  answers_.omdb =
      R"({"Response":"True","imdbID":"tt1","Poster":")" + fake_.URL("/pic/o.jpg") + R"("})";
  answers_.pictures["tmdb.jpg"] = Jpeg("tmdb");
  answers_.pictures["o.jpg"] = Jpeg("omdb");
  auto posters = Make();
  ASSERT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Jpeg("tmdb"));

  ASSERT_TRUE(posters->rejectPoster(Ctx(), Get(film_)));
  EXPECT_FALSE(Exists(Meta("poster.jpg")));
  // The whole record is reset apart from the rejection. With the check at the zero time, the next
  // request searches at once instead of waiting out the seven days.
  EXPECT_EQ(testutil::ReadText(Meta("poster.json")),
            R"({"source":"","fingerprint":"","size":0,"checked":"0001-01-01T00:00:00Z",)"
            R"("rejected":[")" +
                imageHash(AsBytes(Jpeg("tmdb"))) + R"("]})");

  // At once, within the seven days: TMDB offers the same picture again.
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Jpeg("omdb"));
  Json j = PosterJSON();
  EXPECT_EQ(j["source"], "omdb");
  // Saving the poster from OMDb must carry the earlier rejection over, or TMDB's picture would
  // come back at a later search.
  ASSERT_EQ(j["rejected"].size(), 1u);
  EXPECT_EQ(j["rejected"][0], imageHash(AsBytes(Jpeg("tmdb"))));

  // A second rejection adds to the list; a frame is removed unrecorded.
  ASSERT_TRUE(posters->rejectPoster(Ctx(), Get(film_)));
  // Setting a frame keeps the two rejections recorded so far, which the next line checks.
  ASSERT_TRUE(posters->SetFramePoster(Ctx(), film_, AsBytes(Png("frame"))));
  EXPECT_EQ(PosterJSON()["rejected"].size(), 2u);
  ASSERT_TRUE(posters->rejectPoster(Ctx(), Get(film_)));
  EXPECT_EQ(PosterJSON()["rejected"].size(), 2u);
  EXPECT_FALSE(Exists(Meta("poster.png")));

  // A frame rejected with nothing recorded leaves no poster.json.
  int64_t other = Film("Other.mkv", "Other", 0);
  ASSERT_TRUE(posters->SetFramePoster(Ctx(), other, AsBytes(Png("frame"))));
  ASSERT_TRUE(posters->rejectPoster(Ctx(), Get(other)));
  EXPECT_FALSE(Exists(dir_ / "music/.sumbra/Other.poster.json"));
  EXPECT_FALSE(Exists(dir_ / "music/.sumbra/Other.poster.png"));

  int64_t song = Film("Song.mp3", "Song", 0, 10, "audio");
  EXPECT_TRUE(msg::Is(posters->rejectPoster(Ctx(), Get(song)).error(), "poster.filmsOnly"));
}

// Guards against a search cut short being recorded as one that found nothing, which would hold
// back the next search for seven days.
TEST_F(PostersTest, CancelledSearchWritesNothing) {
  Set({{"tmdbKey", kKey32}});
  auto posters = Make();
  ASSERT_FALSE(posters->videoArtwork(Ctx(), Get(film_)));
  std::string before = testutil::ReadText(Meta("poster.json"));
  // Eight days exceed the seven an empty result stands, so the next request really searches.
  now_ += std::chrono::hours(24 * 8);
  answers_.tmdb = R"({"results":[{"id":11,"poster_path":"/tmdb.jpg"}]})";
  answers_.pictures["tmdb.jpg"] = Jpeg("tmdb");
  // The client goes away while TMDB is being asked.
  auto [ctx, cancel] = WithCancel(Ctx());
  {
    std::lock_guard lock(answers_.mu);
    // Called by the fake on receiving the search, so the context ends while the request is under
    // way.
    answers_.onTMDB = [&cancel = cancel] { cancel.Cancel(); };
  }
  auto r = posters->videoArtwork(ctx, Get(film_));
  ASSERT_FALSE(r);
  // The caller must see the cancellation, not msg::NotFound(), since it is not known whether there
  // is a poster.
  EXPECT_TRUE(Is(r.error(), Ctx::Canceled())) << r.error().Text();
  EXPECT_EQ(testutil::ReadText(Meta("poster.json")), before);
  EXPECT_FALSE(Exists(Meta("poster.jpg")));
}

// TMDB has a poster ready throughout, so the request count of 0 shows that the film's own pictures
// are used without asking online.
TEST_F(PostersTest, PicturesOfTheFilmItself) {
  Set({{"tmdbKey", kKey32}});
  answers_.tmdb = R"({"results":[{"id":11,"poster_path":"/tmdb.jpg"}]})";
  answers_.pictures["tmdb.jpg"] = Jpeg("tmdb");
  auto posters = Make();

  // A Matroska file's attached cover.
  std::string mkv = dir_ / "music/Covered.mkv";
  int64_t covered = Film("Covered.mkv", "Covered", 0);
  // Must come after Film(), which fills the same path with filler bytes.
  testutil::WriteBytes(mkv,
                       testutil::ReadBytes(testutil::FixtureDir("probe") + "/cover_after.mkv"));
  auto cover = posters->videoArtwork(Ctx(), Get(covered));
  ASSERT_TRUE(cover) << cover.error().Text();
  EXPECT_EQ(cover->bytes, testutil::ReadBytes(testutil::FixtureDir("probe") + "/cover.jpg"));
  EXPECT_EQ(cover->mime, "image/jpeg");
  EXPECT_EQ(fake_.Count(), 0u);

  // The picture beside the film comes first and is never rejected.
  testutil::WriteText(dir_ / "music/poster.jpg", Jpeg("own"));
  EXPECT_EQ(Bytes(posters->videoArtwork(Ctx(), Get(film_))), Jpeg("own"));
  EXPECT_EQ(fake_.Count(), 0u);
  // The refusal has to leave the user's file in place, as checked below.
  Status st = posters->rejectPoster(Ctx(), Get(film_));
  EXPECT_TRUE(msg::Is(st.error(), "poster.folderImage"));
  EXPECT_TRUE(Exists(dir_ / "music/poster.jpg"));
}

// The routes, with one service failing and another unreachable: no key
// reaches the log.
TEST_F(PostersTest, RoutesAndKeysNeverLogged) {
  // Set up before the first request, so that the whole run is captured.
  testutil::LogCapture logged;
  const std::string secret = "TMDBSECRETKEY0123456789ABCDEFGH";
  Set({{"tmdbKey", secret}, {"omdbKey", "OMDBSECRET"}, {"fanartKey", "FANARTSECRET"}});
  answers_.status = 500;
  // OMDb answers with a picture on a port where nobody listens.
  answers_.omdbStatus = 200;
  // The picture address carries the key in its own query, so a logged fetch error that quoted the
  // address in full would reveal it.
  answers_.omdb =
      R"({"Response":"True","imdbID":"tt1","Poster":"http://127.0.0.1:1/p.jpg?apikey=OMDBSECRET"})";

  // Serves the Core's real routes over HTTP, so these requests reach the Core's own poster feature
  // and not one from Make().
  testing::FakeService server(core_->Handler());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req{.method = method, .url = server.URL(path), .body = body};
    auto r = core_->Client().Do(Ctx(), req);
    // Only a request that got no answer fails here; error statuses come back in the response for
    // the caller to compare.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : httpclient::Response{};
  };
  std::string id = std::to_string(film_);
  EXPECT_EQ(call("GET", "/api/v1/tracks/" + id + "/artwork", "").status, 404);
  // Bytes that are no picture give 500, while the refused deletion further down gives 400 with its
  // message id.
  EXPECT_EQ(call("PUT", "/api/v1/tracks/" + id + "/artwork", "text").status, 500);
  EXPECT_EQ(call("PUT", "/api/v1/tracks/" + id + "/artwork", Png("frame")).status, 204);
  EXPECT_EQ(PosterJSON()["source"], "frame");
  auto got = call("GET", "/api/v1/tracks/" + id + "/artwork", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, Png("frame"));
  EXPECT_EQ(call("DELETE", "/api/v1/tracks/" + id + "/metadata?kind=poster", "").status, 204);
  testutil::WriteText(dir_ / "music/poster.jpg", Jpeg("own"));
  auto refused = call("DELETE", "/api/v1/tracks/" + id + "/metadata?kind=poster", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("poster.folderImage"), std::string::npos);

  // Taken after the last request, so it covers the failed searches as well as the refused changes.
  const std::string log = logged.Text();
  for (const std::string& key : {secret, std::string("OMDBSECRET"), std::string("FANARTSECRET")}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key;
  }
}

TEST(PosterMetaTest, RoundTripAndOddRecords) {
  PosterMeta m{.source = "tmdb", .fingerprint = "0123456789abcdef", .size = 5};
  // A time with nine fractional digits, to show that nothing below a second is lost; the whole
  // seconds tried next have no fraction to write.
  m.checked = SysTime(std::chrono::nanoseconds(1700000000123456789));
  m.rejected = {"aaaaaaaaaaaaaaaa"};
  EXPECT_EQ(DecodePosterMeta(EncodePosterMeta(m)), m);
  m.checked = SysTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(DecodePosterMeta(EncodePosterMeta(m)), m);
  EXPECT_EQ(EncodePosterMeta(PosterMeta{}),
            R"({"source":"","fingerprint":"","size":0,"checked":"0001-01-01T00:00:00Z"})");

  std::string local = FormatRFC3339NanoLocal(SysTime(std::chrono::nanoseconds(1500)));
  // 1500 nanoseconds are .000001500 of a second, written as .0000015 without the trailing zeros.
  // The rest depends on the local time zone, so only the fraction is looked for and the instant is
  // compared after parsing.
  EXPECT_NE(local.find(".0000015"), std::string::npos) << local;
  EXPECT_EQ(ParseRFC3339(local).value(), SysTime(std::chrono::nanoseconds(1500)));

  // Valid JSON counts as unreadable too when it is no object or one member has the wrong type; the
  // result is then the empty record as a whole.
  for (const char* odd : {"", "not json", "[]", R"({"size":"big"})", R"({"rejected":"x"})"}) {
    EXPECT_EQ(DecodePosterMeta(odd), PosterMeta{}) << odd;
  }
  PosterMeta never = DecodePosterMeta(R"({"source":"tmdb","checked":"0001-01-01T00:00:00Z"})");
  // The zero time reads as no check at all, while the other members are kept.
  EXPECT_FALSE(never.checked);
  EXPECT_EQ(never.source, "tmdb");
  // The SHA-1 of "abc" has 40 hex digits; these are its first 16.
  EXPECT_EQ(imageHash(AsBytes("abc")), "a9993e364706816a");
}

}  // namespace
}  // namespace sumbra
