// Artist photos against fakes of Deezer, Wikidata and Wikimedia Commons on
// 127.0.0.1: the two sources, the search and what it records, rejection,
// the fallbacks, the limits on concurrent searches, the candidates and the
// choice or upload of a photo.
#include "features/artwork/artistphotos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/filesystem.h"
#include "core/http/mux.h"
#include "core/httpclient/httpclient.h"
#include "core/picture/picture_testutil.h"
#include "features/api_testutil.h"
#include "features/artwork/artwork.h"
#include "features/online.h"
#include "features/online_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using picture::RGB;
using testing::FakeService;
using testing::JumpClock;

// A real picture, told apart by its seed.
std::string Photo(int seed) {
  // The same seed gives the same bytes, so a test can compare what was served with Photo(n). The
  // casts wrap modulo 256: for seed 6 and x = 199 the red value is 1393 + 240 = 1633, stored as
  // 97.
  return picture::testing::MakeJPEG(200, 200, [seed](int x, int y) {
    return RGB{static_cast<uint8_t>(x * 7 + seed * 40), static_cast<uint8_t>(y * 13 + seed),
               static_cast<uint8_t>(90 + seed * 3)};
  });
}

// A valid JPEG whose pixels have three equal channels between 196 and 204, since the remainder by
// 9 adds 0 to 8. It is larger than Photo in both directions, so its refusal by isImage does not
// come from its dimensions.
std::string GreyPlaceholder() {
  return picture::testing::MakeJPEG(600, 600, [](int x, int y) {
    uint8_t v = static_cast<uint8_t>(196 + (x * 31 + y * 17) % 9);
    return RGB{v, v, v};
  });
}

// What the fakes answer, changed by the tests.
struct PhotoAnswers {
  // Guards the fields below: the fake reads and changes them while it serves requests, and the
  // tests set them from their own thread.
  std::mutex mu;
  // Deezer's answers by the searched text; a queued answer goes first.
  std::map<std::string, std::string> deezer;
  // Each entry serves one search, whatever its text, which lets a test give different answers to
  // successive tries of the same search.
  std::deque<std::string> deezerQueue;
  int deezerStatus = 200;
  // Wikidata's search answers by text, and the one answer of entities.
  std::map<std::string, std::string> wikidataSearch;
  // Returned whole for each entity request without a look at the ids asked for, so a test has to
  // put in all the entities it needs.
  std::string entities = R"({"entities":{}})";
  // Pictures by path.
  std::map<std::string, std::string> pictures;
  // Deezer searches in flight, and the most at once.
  int inFlight = 0, mostInFlight = 0;
  // How long a Deezer search is held open, so that searches made at the same time really overlap.
  std::chrono::milliseconds deezerDelay{0};
};

// Serves all the faked services from one address, told apart by the start of the path. Requests
// for Deezer take the lock twice and return early; the others hold it until their answer is
// written.
void ServePhotos(PhotoAnswers& a, http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  if (p == "/deezer/search/artist") {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(a.mu);
      // The counter and its highest value change under one lock, so a peak reached between two
      // threads is not missed.
      a.mostInFlight = std::max(a.mostInFlight, ++a.inFlight);
      delay = a.deezerDelay;
    }
    // The sleep happens without the lock. If it were held, searches would pass one at a time and
    // mostInFlight could not rise above 1.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(a.mu);
    --a.inFlight;
    // An unknown text gets a successful answer with an empty list, because a service that knows
    // nothing must not look like one that failed.
    std::string body = R"({"data":[],"total":0})";
    if (!a.deezerQueue.empty()) {
      body = a.deezerQueue.front();
      a.deezerQueue.pop_front();
    } else if (auto it = a.deezer.find(r.QueryValue("q")); it != a.deezer.end()) {
      body = it->second;
    }
    return testing::WriteAnswer(w, a.deezerStatus, body);
  }
  // The mutex is not recursive, so this lock relies on the Deezer branch above having returned
  // already.
  std::lock_guard lock(a.mu);
  if (p == "/wd/w/api.php") {
    // Both Wikidata steps use the same path, and the action parameter tells the entity request
    // from the search.
    if (r.QueryValue("action") == "wbgetentities") return testing::WriteAnswer(w, 200, a.entities);
    auto it = a.wikidataSearch.find(r.QueryValue("search"));
    return testing::WriteAnswer(w, 200,
                                it == a.wikidataSearch.end() ? R"({"search":[]})" : it->second);
  }
  // Commons sends its files to the file servers, as the real one does.
  if (p.starts_with("/commons/wiki/Special:FilePath/")) {
    // The prefix is 31 characters long, so "/commons/wiki/Special:FilePath/Sol_on_stage.jpg" leads
    // to "/files/Sol_on_stage.jpg". The width in the query is dropped, which is why tests register
    // a Commons picture by its plain /files/ path.
    return http::Redirect(w, r, "/files/" + p.substr(31), 302);
  }
  if (auto it = a.pictures.find(p); it != a.pictures.end()) {
    return testing::WriteAnswer(w, 200, it->second, "image/jpeg");
  }
  // A picture that a test did not register is answered with 404, so its download fails.
  testing::WriteAnswer(w, 404, "absent", "text/plain");
}

// One certificate authority for the whole program; its fake answers for a
// host of the Deezer picture domain of the tests.
const std::string& PhotosCADir() {
  // Made on first use and not deleted, so that every test in the program uses the same authority
  // and its folder stays in place until the end.
  static testutil::TempDir* dir = [] {
    auto* d = new testutil::TempDir();
    // MakeTestCA gives back an empty string on success. The certificate has to name
    // pics.dz.localhost, because the chosen photos are downloaded from that host over https.
    EXPECT_EQ(testutil::MakeTestCA(d->path(), {"127.0.0.1", "pics.dz.localhost"}), "");
    return d;
  }();
  return dir->path();
}

std::string DeezerArtist(const std::string& name, int64_t fans, const std::string& picture,
                         int64_t albums = 0) {
  // The texts are put into the JSON as they are, so a name or address with a quote or a backslash
  // would break it. The medium picture gets "?m" at its end, which lets a test tell the
  // thumbnail's address from the full one.
  return R"({"name":")" + name + R"(","nb_fan":)" + std::to_string(fans) + R"(,"nb_album":)" +
         std::to_string(albums) + R"(,"picture_medium":")" + picture + R"(?m","picture_xl":")" +
         picture + R"("})";
}

// A Wikidata entity's claims: its kinds, its occupations and its picture.
std::string Entity(const std::string& id, const std::vector<std::string>& kinds,
                   const std::vector<std::string>& occupations, const std::string& picture) {
  // Writes ids the way claims carry them: {"Q5"} becomes
  // [{"mainsnak":{"datavalue":{"value":{"id":"Q5"}}}}], and no ids become an empty list.
  auto items = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& i : ids) {
      if (!out.empty()) out += ",";
      out += R"({"mainsnak":{"datavalue":{"value":{"id":")" + i + R"("}}}})";
    }
    return "[" + out + "]";
  };
  std::string claims = R"("P31":)" + items(kinds) + R"(,"P106":)" + items(occupations);
  // The picture's value is a plain string, not an object with an id. With an empty picture the P18
  // property is left out entirely, as for an entity that has none.
  if (!picture.empty()) {
    claims += R"(,"P18":[{"mainsnak":{"datavalue":{"value":")" + picture + R"("}}}])";
  }
  // The result is one member, "id":{…}, and not an object by itself; Entities joins such members
  // with commas and adds the outer braces.
  return "\"" + id + R"(":{"claims":{)" + claims + "}}";
}

// Runs its own ArtistPhotos on the database and artwork of the fixture's core, but with a client,
// services and clock that the tests control. Tests fill answers_ through the helpers, call the
// feature directly or through Route, then look at the requests the fake saw, the stored file and
// the row. A test that changes online_ or reopens the core has to call Build again.
class ArtistPhotosTest : public testing::LibraryFixture {
 protected:
  // The answer type of the fixture (a function of the fakes shares its name).
  using Reply = struct ::sumbra::testing::Answer;

  void SetUp() override {
    // The three service addresses are paths on one fake server, while the picture domain and the
    // file host are names that do not belong to it. That keeps the rules for addresses apart from
    // the rules for hosts.
    online_.deezerAPI = fake_.URL("/deezer");
    online_.deezerPictureDomain = "dz.localhost";
    online_.wikidataAPI = fake_.URL("/wd");
    online_.commonsAPI = fake_.URL("/commons");
    online_.commonsFileHost = "upload.files.localhost";
    LibraryFixture::SetUp();
    // Build uses core_, so it comes after the fixture's own SetUp.
    Build();
  }
  // The feature on the fixture's services, through a client that trusts the
  // test authority.
  void Build() {
    client_ = std::make_unique<httpclient::Client>(
        httpclient::Options{.timeout = 20s, .ca_file = PhotosCADir() + "/ca.pem"});
    services_ = std::make_unique<Online>(*client_, online_, clock_);
    // No gallery is given (nullptr), so the photos in these tests come from the store, a search or
    // an album. The clock is the fixture's JumpClock, which lets a test read the waits between
    // Deezer's retries.
    photos_ = std::make_unique<ArtistPhotos>(core_->Database(), *files_, core_->artwork(),
                                             *services_, core_->DataDir(), nullptr, clock_);
    mux_ = std::make_unique<http::Mux>();
    RegisterArtistPhotoRoutes(*mux_, *photos_);
  }

  // Hands the request straight to the mux of this fixture, without a server or a login. Tests
  // about roles go through Call.
  Reply Route(std::string method, std::string target, const std::string& body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(target);
    if (size_t q = r.path.find('?'); q != std::string::npos) {
      // The query is copied before the path is cut, because the cut removes it from the same
      // string.
      r.raw_query = r.path.substr(q + 1);
      r.path.resize(q);
    }
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    (*mux_)(w, r);
    Reply a{w.status, w.BodyText(), Json(), w.header};
    // A body that is not JSON, such as a photo or the empty body of a 204, leaves json as a null
    // value and is no failure of the helper.
    if (auto j = ParseJSON(a.body); j) a.json = *j;
    return a;
  }

  // Sets the answer for one search text and replaces an earlier one. The key is the decoded text,
  // "Lua Nova", even though the request carries it as "Lua+Nova".
  void Deezer(const std::string& q, const std::vector<std::string>& artists) {
    std::string list;
    for (const std::string& a : artists) list += (list.empty() ? "" : ",") + a;
    std::lock_guard lock(answers_.mu);
    answers_.deezer[q] = R"({"data":[)" + list + "]}";
  }
  // The results are the bare list items, separated by commas; the surrounding search object is
  // added here.
  void WikidataSearch(const std::string& q, const std::string& results) {
    std::lock_guard lock(answers_.mu);
    answers_.wikidataSearch[q] = R"({"search":[)" + results + "]}";
  }
  // Replaces the single entity answer, so entities set by an earlier call are gone.
  void Entities(const std::vector<std::string>& entities) {
    std::string list;
    for (const std::string& e : entities) list += (list.empty() ? "" : ",") + e;
    std::lock_guard lock(answers_.mu);
    answers_.entities = R"({"entities":{)" + list + "}}";
  }
  void Picture(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(answers_.mu);
    answers_.pictures[path] = bytes;
  }
  // Gives the requests whose path starts with the prefix, in the order of the fake's own record.
  std::vector<FakeService::Seen> Seen(const std::string& prefix) {
    std::vector<FakeService::Seen> out;
    for (auto& s : fake_.Requests()) {
      if (s.path.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }
  // The path is spelled out here and not asked of artistFile, so the tests also hold the place and
  // name of the stored file.
  std::string PhotoFile(const std::string& name) {
    return core_->DataDir() + "/artists/" + artistKey(name) + ".jpg";
  }
  // The stored row of an artist: "status source url checked>0 rejected", or
  // "" without one.
  std::string Row(const std::string& name) {
    auto r = core_->Database().QueryRow(
        "SELECT status, source, url, checked > 0, rejected FROM artist_images WHERE key = ?",
        artistKey(name));
    if (!r) return "";
    // Empty columns still leave their separating blanks: a rejected artist without source and
    // address reads "missing   0 []" with three blanks, and an uploaded photo reads "found manual
    // 1 []" with two.
    return r->Text(0) + " " + r->Text(1) + " " + r->Text(2) + " " + r->Text(3) + " " + r->Text(4);
  }
  // Turns an error into text as well, so that a failed comparison shows the cause and not just
  // that there was no photo.
  static std::string Text(const Result<std::vector<uint8_t>>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error().Text();
  }

  // Members are destroyed from the last to the first: the mux goes before the photos it refers to,
  // those before their services, client and clock, and the fake before the answers that its
  // handler reads.
  PhotoAnswers answers_;
  FakeService fake_{
      [this](http::ResponseWriter& w, http::Request& r) { ServePhotos(answers_, w, r); }};
  JumpClock clock_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<Online> services_;
  std::unique_ptr<ArtistPhotos> photos_;
  std::unique_ptr<http::Mux> mux_;
};

// For "Lua Nova" the tribute has more fans but another name, and the entry with 99999 fans has a
// picture address without an artist. Of the two entries with 2000 fans the first wins, which also
// shows that the comparison of names ignores letter case.
TEST_F(ArtistPhotosTest, TheTwoSources) {
  const std::string pics = fake_.URL("/pics/");
  // Deezer: the exact name with the most fans, pictures of no one passed over.
  Deezer("Lua Nova",
         {DeezerArtist("Lua Nova", 500, pics + "500.jpg"),
          DeezerArtist("Lua Nova Tribute", 90000, pics + "tribute.jpg"),
          DeezerArtist("LUA NOVA", 2000, pics + "2000.jpg"),
          DeezerArtist("Lua Nova", 2000, pics + "later.jpg"),
          DeezerArtist("Lua Nova", 99999, "https://e.dz.localhost/images/artist//x.jpg")});
  Deezer("Nobody", {});
  // Wikidata: a label that differs with a match text that equals; an entity
  // without a picture; a writer with a picture; a group.
  WikidataSearch("Sol", R"({"id":"Q1","label":"Sol [band]","match":{"text":"Sol"}},)"
                        R"({"id":"Q2","label":"Other","match":{"text":"Other"}},)"
                        R"({"id":"Q3","label":"Sol"},{"id":"Q4","label":"sol"})");
  // Q2 is dropped by its name before entities are requested. Q1 then lacks a picture and Q3 does
  // not count as an artist, so Q4 provides the photo even though it comes last.
  Entities({Entity("Q1", {"Q215380"}, {}, ""), Entity("Q3", {"Q5"}, {"Q36180"}, "Writer.jpg"),
            Entity("Q4", {"Q5741069"}, {}, "Sol live (2019).jpg")});

  struct Case {
    const char* source;
    const char* name;
    std::string want;
  } cases[] = {
      {"deezer", "Lua Nova", pics + "2000.jpg"},
      {"deezer", "Nobody", ""},
      {"wikidata", "Sol",
       fake_.URL("/commons/wiki/Special:FilePath/Sol_live_%282019%29.jpg") + "?width=1000"},
      {"wikidata", "Nothing", ""},
  };
  // An unknown artist is a success with an empty address at both sources, so the loop demands a
  // result before it compares.
  for (const auto& c : cases) {
    auto got = std::string(c.source) == "deezer" ? photos_->deezerArtist(Ctx(), c.name)
                                                 : photos_->wikidataArtist(Ctx(), c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto deezer = Seen("/deezer/");
  ASSERT_EQ(deezer.size(), 2u);
  EXPECT_EQ(deezer[0].query, "limit=10&q=Lua+Nova");
  auto wd = Seen("/wd/");
  // Nothing kept for "Nothing": no second request.
  ASSERT_EQ(wd.size(), 3u);
  EXPECT_EQ(wd[0].query,
            "action=wbsearchentities&format=json&type=item&limit=7&language=en&uselang=en&"
            "search=Sol");
  // The ids travel in one request, separated by an escaped "|" (%7C), and Q2 is not among them.
  EXPECT_EQ(wd[1].query, "action=wbgetentities&format=json&props=claims&ids=Q1%7CQ3%7CQ4");
}

// A quota answer is tried again after a wait, with at most three tries in all; an error with
// another code ends the search at once.
TEST_F(ArtistPhotosTest, DeezerQuotaAndErrors) {
  const std::string quota = R"({"error":{"type":"Exception","message":"Quota limit exceeded",)"
                            R"("code":4}})";
  const std::string pic = fake_.URL("/pics/a.jpg");
  {
    std::lock_guard lock(answers_.mu);
    answers_.deezerQueue = {quota, quota, R"({"data":[)" + DeezerArtist("A", 1, pic) + "]}"};
  }
  auto found = photos_->deezerArtist(Ctx(), "A");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, pic);
  EXPECT_EQ(Seen("/deezer/").size(), 3u);
  // Two refused tries mean two waits, 1 second and then 2. They are read from the test clock.
  EXPECT_EQ(clock_.Waits(), (std::vector<Clock::Duration>{1s, 2s}));

  {
    std::lock_guard lock(answers_.mu);
    // The first call uses up the three quota answers and gives up, which leaves the fourth answer
    // for the second call.
    answers_.deezerQueue = {quota, quota, quota,
                            R"({"error":{"message":"no such thing","code":800}})"};
  }
  auto busy = photos_->deezerArtist(Ctx(), "A");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "Deezer : Quota limit exceeded");
  EXPECT_TRUE(msg::Is(busy.error(), "colon"));
  auto other = photos_->deezerArtist(Ctx(), "A");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Deezer : no such thing");
  // Three requests from the first search, three from the one that gave up and one for the other
  // error make seven. A retry of the last error would show here as an eighth.
  EXPECT_EQ(Seen("/deezer/").size(), 7u);

  // A wait cut by the end of the request ends the search with its error.
  {
    std::lock_guard lock(answers_.mu);
    answers_.deezerQueue = {quota};
  }
  auto [ctx, cancel] = WithCancel(Ctx());
  // The context has ended before the call starts, so the test demands only that the search fails,
  // not at which step.
  cancel.Cancel();
  auto cut = photos_->deezerArtist(ctx, "A");
  ASSERT_FALSE(cut);
}

// Follows one photo from the search to its file and row, then asks again to see that the stored
// copy is served.
TEST_F(ArtistPhotosTest, SearchStoresTheBestPhotoOnce) {
  Deezer("Lua Nova", {DeezerArtist("Lua Nova", 500, fake_.URL("/pics/500.jpg")),
                      DeezerArtist("Lua Nova", 2000, fake_.URL("/pics/2000.jpg"))});
  Picture("/pics/500.jpg", Photo(1));
  Picture("/pics/2000.jpg", Photo(2));
  auto got = Route("GET", "/api/v1/artists/image?name=Lua%20Nova");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, Photo(2));
  EXPECT_EQ(got.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(Seen("/deezer/").front().query, "limit=10&q=Lua+Nova");
  EXPECT_EQ(testutil::ReadText(PhotoFile("Lua Nova")), Photo(2));
  // The row is found under "lua nova" although the search was for "Lua Nova", because the key is
  // made from the normalized name.
  EXPECT_EQ(Row("lua nova"), "found deezer " + fake_.URL("/pics/2000.jpg") + " 1 []");
  struct stat st {};
  // The file is readable by everyone and writable by its owner, and the folder can be entered by
  // everyone.
  ASSERT_EQ(::stat(PhotoFile("Lua Nova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((core_->DataDir() + "/artists").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The record of requests is emptied first, so the count below covers the second call alone. "The
  // Lua Nova" gets the stored photo of "Lua Nova", since both names lead to the same key.
  fake_.Forget();
  EXPECT_EQ(Text(photos_->ArtistImage(Ctx(), "The Lua Nova", true)), Photo(2));
  EXPECT_EQ(fake_.Count(), 0u);
}

// An answer whose picture lies on this machine, outside the service's own
// hosts, leads to no request there: the guard refuses it.
TEST_F(ArtistPhotosTest, AnswersCannotLeadToThisMachine) {
  FakeService inside([](http::ResponseWriter& w, http::Request&) {
    testing::WriteAnswer(w, 200, Photo(3), "image/jpeg");
  });
  Deezer("Lua Nova", {DeezerArtist("Lua Nova", 500, inside.URL("/me.jpg"))});
  (void)photos_->ArtistImage(Ctx(), "Lua Nova", true);
  // Shows that the search took place and gave an answer; without this, the zero below would also
  // hold if nothing had been searched at all.
  EXPECT_EQ(Seen("/deezer/").size(), 1u);
  EXPECT_EQ(inside.Count(), 0u);
  EXPECT_FALSE(testutil::Exists(PhotoFile("Lua Nova")));
}

TEST_F(ArtistPhotosTest, ARejectedPhotoIsSkippedNextTime) {
  const std::string deezerPic = fake_.URL("/pics/d.jpg");
  Deezer("Sol", {DeezerArtist("Sol", 10, deezerPic)});
  WikidataSearch("Sol", R"({"id":"Q9","label":"Sol"})");
  Entities({Entity("Q9", {}, {"Q639669"}, "Sol on stage.jpg")});
  Picture("/pics/d.jpg", Photo(1));
  Picture("/files/Sol_on_stage.jpg", Photo(2));
  // Both sources have a photo, and Deezer's is taken because it is searched first.
  ASSERT_EQ(Text(photos_->ArtistImage(Ctx(), "Sol", true)), Photo(1));

  auto rejected = Route("POST", "/api/v1/artists/image/reject", R"({"name":"Sol"})");
  EXPECT_EQ(rejected.status, 204) << rejected.body;
  EXPECT_FALSE(testutil::Exists(PhotoFile("Sol")));
  // The time of the check is back to 0, which makes the artist due for a search at once, and the
  // address has moved from the url column to the rejected list.
  EXPECT_EQ(Row("Sol"), "missing   0 [\"" + deezerPic + "\"]");

  // The address comes back in other letter case: still refused.
  std::string upper = deezerPic;
  // The whole address is changed to upper case, path included, so the comparison with the rejected
  // list has to ignore case everywhere.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Deezer("Sol", {DeezerArtist("Sol", 10, upper)});
  fake_.Forget();
  EXPECT_EQ(Text(photos_->ArtistImage(Ctx(), "Sol", true)), Photo(2));
  // The rejected address is skipped before its download, so the picture server sees no request and
  // the search goes on to Wikidata.
  EXPECT_TRUE(Seen("/pics/").empty());
  auto commons = Seen("/commons/");
  ASSERT_EQ(commons.size(), 1u);
  EXPECT_EQ(commons[0].path, "/commons/wiki/Special:FilePath/Sol_on_stage.jpg");
  EXPECT_EQ(commons[0].query, "width=1000");
  EXPECT_EQ(testutil::ReadText(PhotoFile("Sol")), Photo(2));
  // The new photo is recorded as found while the rejected Deezer address stays in the row, so a
  // later search will still skip it.
  EXPECT_EQ(Row("Sol"), "found wikidata " +
                            fake_.URL("/commons/wiki/Special:FilePath/Sol_on_stage.jpg") +
                            "?width=1000 1 [\"" + deezerPic + "\"]");

  // A rejection of an artist never seen makes its row.
  EXPECT_TRUE(photos_->RejectArtistImage(Ctx(), "Nova"));
  // There was no photo to reject, so the row is created with an empty list of addresses.
  EXPECT_EQ(Row("Nova"), "missing   0 []");
}

TEST_F(ArtistPhotosTest, WhatASearchRecords) {
  // Deezer unreachable and Wikidata knowing nothing: nothing recorded, and
  // the next request searches again.
  online_.deezerAPI = "http://127.0.0.1:9";
  // The feature is rebuilt so that it works with the changed address.
  Build();
  auto none = photos_->ArtistImage(Ctx(), "Sol", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(msg::Is(none.error(), "artist.noImage"));
  // With one source down, an empty result does not prove that the artist has no photo. A "missing"
  // row would hold the next search back for 30 days.
  EXPECT_EQ(Row("Sol"), "");
  EXPECT_TRUE(photos_->shouldSearchArtist(Ctx(), artistKey("Sol")));
  fake_.Forget();
  (void)photos_->ArtistImage(Ctx(), "Sol", true);
  // The second call asks Wikidata again, which confirms that the first one left nothing behind to
  // stop it.
  EXPECT_EQ(Seen("/wd/").size(), 1u);

  // Both answering, with only a grey placeholder: "missing" for a month.
  online_.deezerAPI = fake_.URL("/deezer");
  Build();
  Deezer("Sol", {DeezerArtist("Sol", 10, fake_.URL("/pics/grey.jpg"))});
  Picture("/pics/grey.jpg", GreyPlaceholder());
  ASSERT_FALSE(photos_->ArtistImage(Ctx(), "Sol", true));
  EXPECT_FALSE(testutil::Exists(PhotoFile("Sol")));
  // The download succeeds but the picture is not usable, so this counts as a complete search
  // without result, and its time is recorded.
  EXPECT_EQ(Row("Sol"), "missing   1 []");
  EXPECT_FALSE(photos_->shouldSearchArtist(Ctx(), artistKey("Sol")));
  fake_.Forget();
  ASSERT_FALSE(photos_->ArtistImage(Ctx(), "Sol", true));
  EXPECT_EQ(fake_.Count(), 0u);
  // The row is moved back in time and the clock left alone. The limit is 30 × 24 × 3600 = 2592000
  // seconds, and one more second puts the check just beyond it.
  ASSERT_TRUE(core_->Database().Exec("UPDATE artist_images SET checked = checked - ?",
                                     kArtistRecheckSeconds + 1));
  EXPECT_TRUE(photos_->shouldSearchArtist(Ctx(), artistKey("Sol")));

  // A cancelled search records nothing either.
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  // Called directly, without the test for a due search that ArtistImage makes first, so that the
  // cancelled search itself is what leaves no row.
  EXPECT_TRUE(photos_->searchArtistImage(ctx, "Lua", artistKey("Lua")).empty());
  EXPECT_EQ(Row("Lua"), "");
}

TEST_F(ArtistPhotosTest, OfflineAndFallbacks) {
  auto nobody = Route("GET", "/api/v1/artists/image?name=Nobody&online=0");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.json.value("error", ""), "aucune image pour cet artiste");
  // A blank name is a not-found error when a photo is read, whereas storing a photo under a blank
  // name is answered with 400.
  auto unnamed = Route("GET", "/api/v1/artists/image?name=");
  EXPECT_EQ(unnamed.status, 404);
  EXPECT_EQ(unnamed.json.value("error", ""), "artiste sans nom");
  EXPECT_EQ(fake_.Count(), 0u);

  // Albums: the one with an embedded-picture track first; here only folder
  // pictures, so the latest album's.
  ::mkdir((dir_ / "music/Old").c_str(), 0755);
  ::mkdir((dir_ / "music/New").c_str(), 0755);
  testutil::WriteText(dir_ / "music/Old/cover.jpg", Photo(3));
  testutil::WriteText(dir_ / "music/New/cover.jpg", Photo(4));
  // Both artists get a track in each folder, so the same two covers serve the ordinary name and
  // the compilation name.
  for (const char* artist : {"Lua", "VARIOUS ARTISTS"}) {
    Insert({.path = dir_ / ("music/Old/" + std::string(artist) + ".mp3"),
            .artist = artist,
            .album = "Old",
            .year = 1990});
    Insert({.path = dir_ / ("music/New/" + std::string(artist) + ".mp3"),
            .artist = artist,
            .album = "New",
            .year = 2020});
  }
  // "lua" finds the albums of "Lua", and the album of 2020 comes before the one of 1990.
  auto album = Route("GET", "/api/v1/artists/image?name=lua&online=0");
  EXPECT_EQ(album.status, 200);
  EXPECT_EQ(album.body, Photo(4));
  // Compilation names are never searched.
  EXPECT_EQ(Text(photos_->ArtistImage(Ctx(), "various artists", true)), Photo(4));
  // The last call allowed an online search, so a count of zero shows that the name itself
  // prevented it.
  EXPECT_EQ(fake_.Count(), 0u);
}

TEST_F(ArtistPhotosTest, SearchesWaitForEachOther) {
  {
    std::lock_guard lock(answers_.mu);
    // Long enough for the second request to arrive while the first is still searching. It then has
    // to wait for the first and use the photo that one stored.
    answers_.deezerDelay = 150ms;
  }
  Deezer("Lua", {DeezerArtist("Lua", 1, fake_.URL("/pics/lua.jpg"))});
  Picture("/pics/lua.jpg", Photo(5));
  // Two requests for one artist: one round of requests.
  std::vector<std::string> got(2);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it, and each thread
      // writes only its own element, so the vector needs no lock.
      threads.emplace_back([&, i] { got[i] = Text(photos_->ArtistImage(Ctx(), "Lua", true)); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(got[0], Photo(5));
  EXPECT_EQ(got[1], Photo(5));
  EXPECT_EQ(Seen("/deezer/").size(), 1u);

  // Six artists at once: never more than four searches.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The fakes know none of these names, so every call ends in an error. It is ignored, because
    // only the number of searches in flight matters here.
    threads.emplace_back(
        [&, i] { (void)photos_->ArtistImage(Ctx(), "Artist " + std::to_string(i), true); });
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(answers_.mu);
  EXPECT_LE(answers_.mostInFlight, kArtistSearchSlots);
  // Without a lower bound the check above would also pass if the searches ran one after the other
  // and the limit was never put to the test.
  EXPECT_GE(answers_.mostInFlight, 2);
}

TEST_F(ArtistPhotosTest, Candidates) {
  const std::string pics = "https://e-cdns.dz.localhost/";
  // Four Deezer entries, of which the one with "/artist//" in its address must not come back. The
  // exact name is put second, so that the sorting has something to do.
  Deezer("Daft Punk", {DeezerArtist("Daft Punk Tribute", 40, pics + "tribute.jpg", 1),
                       DeezerArtist("Daft Punk", 2500000, pics + "dp.jpg", 12),
                       DeezerArtist("Daft Punk", 7, pics + "artist//x.jpg"),
                       DeezerArtist("Daft Punkers", 3, pics + "punkers.jpg")});
  WikidataSearch("Daft Punk",
                 R"({"id":"Q1","label":"Daft Punk","description":"duo français"},)"
                 R"({"id":"Q2","label":"Daft Punk discography","description":"liste"},)"
                 R"({"id":"Q3","label":"Thomas B","description":"musicien"})");
  // Q2 is not of a kind that makes it an artist and is left out. Q3 stays although its label is
  // another name, because this search offers choices and does not insist on an exact match.
  Entities({Entity("Q1", {"Q215380"}, {}, "Daft Punk 2013.jpg"),
            Entity("Q2", {"Q273057"}, {}, "List.jpg"), Entity("Q3", {}, {"Q177220"}, "TB.jpg")});
  auto list = Route("GET", "/api/v1/artists/image/candidates?name=Daft%20Punk");
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string file = fake_.URL("/commons/wiki/Special:FilePath/");
  // The two exact names come first, Deezer before Wikidata, then the rest in the order they were
  // found. The album count is left out at zero, and one album is still written "1 albums".
  EXPECT_EQ(list.json, Json::parse(R"([
    {"source":"deezer","name":"Daft Punk","detail":"2500000 fans · 12 albums",
     "thumb":")" + pics + R"(dp.jpg?m","url":")" +
                                   pics + R"(dp.jpg"},
    {"source":"wikidata","name":"Daft Punk","detail":"duo français",
     "thumb":")" + file + R"(Daft_Punk_2013.jpg?width=300","url":")" +
                                   file + R"(Daft_Punk_2013.jpg?width=1000"},
    {"source":"deezer","name":"Daft Punk Tribute","detail":"40 fans · 1 albums",
     "thumb":")" + pics + R"(tribute.jpg?m","url":")" +
                                   pics + R"(tribute.jpg"},
    {"source":"deezer","name":"Daft Punkers","detail":"3 fans",
     "thumb":")" + pics + R"(punkers.jpg?m","url":")" +
                                   pics + R"(punkers.jpg"},
    {"source":"wikidata","name":"Thomas B","detail":"musicien",
     "thumb":")" + file + R"(TB.jpg?width=300","url":")" +
                                   file + R"(TB.jpg?width=1000"}])"));
  EXPECT_EQ(Seen("/deezer/").front().query, "limit=12&q=Daft+Punk");
  EXPECT_EQ(Seen("/wd/").front().Query("uselang"), "fr");
  EXPECT_EQ(Seen("/wd/").front().Query("limit"), "8");

  // The blank name is refused before any request, but the route answers all failures of the
  // candidates with 502.
  auto empty = Route("GET", "/api/v1/artists/image/candidates?name=%20");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.json.value("error", ""), "nom d'artiste manquant");
  // Both services answered without a hit, so the client gets an empty list and no error.
  auto none = Route("GET", "/api/v1/artists/image/candidates?name=Nobody");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  // A failing service alone is passed over; both failing is the Deezer error.
  {
    std::lock_guard lock(answers_.mu);
    answers_.deezerStatus = 500;
  }
  auto partial = Route("GET", "/api/v1/artists/image/candidates?name=Daft%20Punk");
  EXPECT_EQ(partial.status, 200);
  // The two that remain are the Wikidata candidates.
  EXPECT_EQ(partial.json.size(), 2u);
  // Wikidata answers properly here, with no hit. An empty list together with the failure of one
  // source is enough for the error.
  auto failed = Route("GET", "/api/v1/artists/image/candidates?name=Nobody");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json.value("error", ""), fake_.Addr() + " : erreur 500");
}

TEST_F(ArtistPhotosTest, PhotoAddresses) {
  // The refused addresses each break one rule: the scheme, the dot before the domain, a subdomain
  // of the file host, or an allowed name that stands in the user part, the path or the front of
  // another host. Port and letter case make no difference to an allowed host.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://e-cdns-images.dz.localhost/images/artist/x/1000x1000.jpg", true},
      {"https://E-CDNS.DZ.LOCALHOST:8443/x.jpg", true},
      {"https://upload.files.localhost/wikipedia/x.jpg", true},
      {"https://127.0.0.1/x.jpg", true},  // the Commons host of the tests
      {"http://e-cdns-images.dz.localhost/x.jpg", false},
      {"https://dz.localhost/x.jpg", false},
      {"https://evildz.localhost/x.jpg", false},
      {"https://e-cdns-images.dz.localhost@other.example/x.jpg", false},
      {"https://e-cdns-images.dz.localhost.other.example/x.jpg", false},
      {"https://other.example/e.dz.localhost", false},
      {"https://x.upload.files.localhost/x.jpg", false},
      {"ftp://e.dz.localhost/x.jpg", false},
      {"not an address", false},
      {"", false},
  };
  // The address is added to the message, since the cases share one line and could not be told
  // apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(photos_->artistPhotoAllowed(c.url), c.allowed) << c.url;
}

TEST_F(ArtistPhotosTest, ChoiceAndUpload) {
  ASSERT_TRUE(testutil::HaveTool("openssl") && testutil::HaveTool("python3"));
  // Chosen photos must come over https, which fake_ does not speak, so this test needs a TLS
  // server with a certificate from the test authority.
  testutil::TLSFake pictures(PhotosCADir());
  ASSERT_TRUE(pictures.ok());
  pictures.RouteBytes("/images/chosen.jpg", 200, Photo(6));
  pictures.RouteBytes("/images/grey.jpg", 200, GreyPlaceholder());
  // Upper case in the host must neither stop the address from passing nor be changed in the stored
  // row.
  const std::string host = "https://PICS.DZ.LOCALHOST:" + std::to_string(pictures.port());

  auto plain = Route("POST", "/api/v1/artists/image",
                     R"({"name":"Lua","source":"deezer","url":"http://pics.dz.localhost:)" +
                         std::to_string(pictures.port()) + R"(/images/chosen.jpg"})");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.json.value("error", ""), "adresse de photo non reconnue");
  // The address differs from an allowed one only by http, and it is refused before a connection is
  // made.
  EXPECT_TRUE(pictures.Paths().empty());

  auto chosen =
      Route("POST", "/api/v1/artists/image",
            R"({"name":"Lua","source":"deezer","url":")" + host + R"(/images/chosen.jpg"})");
  ASSERT_EQ(chosen.status, 204) << chosen.body;
  // Read with the online search off, so the photo can only be the stored one.
  EXPECT_EQ(Text(photos_->ArtistImage(Ctx(), "Lua", false)), Photo(6));
  EXPECT_EQ(Row("Lua"), "found deezer " + host + "/images/chosen.jpg 1 []");

  auto grey = Route("POST", "/api/v1/artists/image",
                    R"({"name":"Lua","source":"deezer","url":")" + host + R"(/images/grey.jpg"})");
  // The download worked and the picture was refused, which is the client's error (400). When the
  // download itself fails, as in the next case, the source is blamed (502).
  EXPECT_EQ(grey.status, 400);
  EXPECT_EQ(grey.json.value("error", ""), "ce n'est pas une image utilisable");
  auto missing = Route("POST", "/api/v1/artists/image",
                       R"({"name":"Lua","source":"deezer","url":")" + host + R"(/images/no.jpg"})");
  EXPECT_EQ(missing.status, 502);
  // The address is good, so the picture is downloaded first and the blank name is noticed only
  // when it is to be stored.
  auto noName =
      Route("POST", "/api/v1/artists/image",
            R"({"name":" ","source":"deezer","url":")" + host + R"(/images/chosen.jpg"})");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.json.value("error", ""), "nom d'artiste manquant");
  // The three refusals in between have left the first photo in place.
  EXPECT_EQ(Text(photos_->ArtistImage(Ctx(), "Lua", false)), Photo(6));

  // Uploads.
  std::string small = picture::testing::MakePNG(8, 8, [](int, int) { return RGB{200, 0, 0}; });
  // Padded with zero bytes to 500, the 8 by 8 picture is still refused.
  small.resize(500, '\0');
  auto tiny = Route("PUT", "/api/v1/artists/image?name=Sol", small);
  EXPECT_EQ(tiny.status, 400);
  EXPECT_EQ(tiny.json.value("error", ""), "ce n'est pas une image utilisable");
  // 21 × 1048576 = 22020096 bytes, against a limit of 20971520. A body that is too large is
  // answered with 400 like any other bad upload.
  auto large = Route("PUT", "/api/v1/artists/image?name=Sol", std::string((21 << 20), 'x'));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(Route("PUT", "/api/v1/artists/image?name=", Photo(7)).status, 400);
  // None of the refused uploads has left a file behind.
  EXPECT_FALSE(testutil::Exists(PhotoFile("Sol")));
  auto upload = Route("PUT", "/api/v1/artists/image?name=Sol", Photo(7));
  EXPECT_EQ(upload.status, 204) << upload.body;
  EXPECT_EQ(Row("Sol"), "found manual  1 []");
  // Another letter case of the name finds the uploaded photo, again without going online.
  auto served = Route("GET", "/api/v1/artists/image?name=SOL&online=0");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, Photo(7));
}

TEST_F(ArtistPhotosTest, MembersOnlyRead) {
  // The core is opened anew in server mode, so the feature has to be rebuilt on the new core's
  // database.
  OpenCore(kModeServer);
  Build();
  auto [admin, member] = AdminAndMember();
  ASSERT_FALSE(member.empty());
  // 404 and 502 are the feature's own answers, so they show that the member's request got through
  // to the handler; a refusal would have been 403.
  EXPECT_EQ(Call("GET", "/api/v1/artists/image?name=Nobody&online=0", "", member).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/artists/image/candidates?name=%20", "", member).status, 502);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/artists/image/reject"},
                                                        {"POST", "/api/v1/artists/image"},
                                                        {"PUT", "/api/v1/artists/image?name=A"}}) {
    // The body has no url for the choice and is no picture for the upload. The answer is 403 and
    // not 400, so the role is checked before the content.
    auto refused = Call(method, path, R"({"name":"A"})", member);
    EXPECT_EQ(refused.status, 403) << method << " " << path;
    EXPECT_EQ(Code(refused), "auth.adminOnly");
  }
  // The same request succeeds for the administrator, so the refusals above come from the role and
  // not from the request.
  EXPECT_EQ(Call("POST", "/api/v1/artists/image/reject", R"({"name":"A"})", admin).status, 204);
}

}  // namespace
}  // namespace sumbra
