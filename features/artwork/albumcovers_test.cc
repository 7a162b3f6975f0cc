// Album covers online: the title rules, the relay's address rule, and the
// searches against fakes of iTunes Search, MusicBrainz and the Cover Art
// Archive on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/filesystem.h"
#include "core/httpclient/pacer.h"
#include "core/picture/picture_testutil.h"
#include "features/api_testutil.h"
#include "features/artwork/artwork.h"
#include "features/online.h"
#include "features/online_testutil.h"
#include "features/settings.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra {
namespace {

using testing::FakeService;

// The third case traces the whole rule: both remarks are cut, leaving "artist album" against
// "album", and the artist's name is then taken off the front. "(Live)" as the wanted album leaves
// nothing to compare. "Artist Album" fails because no artist is given whose name could be removed.
TEST(CoverTitleTest, SameAlbum) {
  struct Case {
    const char* candidate;
    const char* album;
    const char* artist;
    bool want;
  } cases[] = {
      {"Mar Aberto", "Mar Aberto", "Vento Sul", true},
      {"MAR ABERTO!", "mar aberto", "", true},
      {"Artist - Album (Deluxe Edition)", "Album [Remastered]", "Artist", true},
      {"Album CD 2", "Album", "x", true},
      {"Album - Disque 1", "Album", "x", true},
      {"Album – disc3", "Album", "x", true},
      {"Album", "(Live)", "x", false},
      {"Other Album", "Album", "Artist", false},
      {"Artist Album", "Album", "", false},
      {"Artistic - Album", "Album", "Artist", false},
      {"Album", "", "Artist", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameAlbum(c.candidate, c.album, c.artist), c.want)
        << c.candidate << " / " << c.album << " / " << c.artist;
  }
}

// One name must contain the other whole: "Vento Sul" and "Vento Norte" share a word and still
// differ. "!!!" normalises to nothing, so it does not even match itself.
TEST(CoverTitleTest, SameArtistLoose) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"The Beatles", "Beatles", true},
      {"Simon & Garfunkel", "Simon and Garfunkel", true},
      {"Artist", "Artist Orchestra", true},
      {"Élodie", "ELODIE", true},
      {"Vento Sul", "Vento Norte", false},
      {"", "", false},
      {"The", "Artist", false},
      {"!!!", "!!!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameArtistLoose(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

// "199" gives 0 because fewer than four characters are never parsed, while "12ab" is long enough
// and gives the 12 it starts with. The colon and the star stay as they are, since the escaped text
// is meant for a quoted phrase.
TEST(CoverTitleTest, YearOfAndLuceneEscape) {
  struct Year {
    const char* text;
    int want;
  } years[] = {{"1997-05-21", 1997},
               {"2011-03-01T07:00:00Z", 2011},
               {"", 0},
               {"199", 0},
               {"abcd", 0},
               {"12ab", 12},
               {"-123", -123}};
  for (const auto& y : years) EXPECT_EQ(yearOf(y.text), y.want) << y.text;
  EXPECT_EQ(luceneEscape(R"(Say "Hi")"), R"(Say \"Hi\")");
  EXPECT_EQ(luceneEscape(R"(AC\DC)"), R"(AC\\DC)");
  EXPECT_EQ(luceneEscape("plain: text*"), "plain: text*");
}

TEST(CoverTitleTest, AlbumCoverKey) {
  std::string k = albumCoverKey("Vento Sul", "Mar Aberto");
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Case and accents do not count, so different spellings of one album share one file and one row.
  EXPECT_EQ(albumCoverKey("VENTO SUL", "Mar Abèrto"), albumCoverKey("vento sul", "mar aberto"));
  // Joined together, both pairs read "Vento Sul Mar"; the key must still tell where the artist
  // ends and the album begins.
  EXPECT_NE(albumCoverKey("Vento Sul", "Mar"), albumCoverKey("Vento", "Sul Mar"));
}

using testing::JumpClock;

// A small JPEG followed by its name: a cover the codecs read, large enough
// to be one, that tells which it is.
std::string CoverPicture(const std::string& name) {
  return picture::testing::MakeJPEG(
             40, 40,
             [](int x, int y) {
               // The picture is 40 pixels each way, so the largest value is 39 * 6 = 234, which
               // fits a byte.
               return picture::RGB{static_cast<uint8_t>(y * 6), 90, static_cast<uint8_t>(x * 6)};
             }) +
         name + std::string(2000, 'p');
}

// What the fakes answer, changed by the tests.
struct CoverAnswers {
  // Guards the fields below: the fake's handler reads and fills them while a test may be changing
  // them.
  std::mutex mu;
  std::string itunes = R"({"results":[]})";
  std::string musicBrainz = R"({"release-groups":[]})";
  int itunesStatus = 200;
  int musicBrainzStatus = 200;
  std::map<std::string, std::string> pictures;  // by path under /files/
  // Without a clock no request times are recorded; SetUp sets it.
  JumpClock* clock = nullptr;
  std::vector<Clock::TimePoint> itunesTimes, musicBrainzTimes;
};

// Plays all the services by path, under the lock for the whole answer, so a request sees one
// consistent set of answers.
void ServeCovers(CoverAnswers& a, http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(a.mu);
  const std::string& p = r.path;
  if (p == "/itunes/search") {
    if (a.clock) a.itunesTimes.push_back(a.clock->Now());
    return testing::WriteAnswer(w, a.itunesStatus, a.itunes);
  }
  // The mirror gives the same answers as the usual address; the tests tell the two apart by the
  // path the fake has recorded.
  if (p == "/mb/ws/2/release-group/" || p == "/mirror/ws/2/release-group/") {
    if (a.clock) a.musicBrainzTimes.push_back(a.clock->Now());
    return testing::WriteAnswer(w, a.musicBrainzStatus, a.musicBrainz);
  }
  // The archive sends its pictures elsewhere, as the real one does.
  if (p.starts_with("/caa/release-group/")) {
    // The prefix is 19 characters long, so "/caa/release-group/rg7/front-1200" is sent on to
    // "/files/rg7/front-1200".
    return http::Redirect(w, r, "/files/" + p.substr(19), 307);
  }
  if (p.starts_with("/files/")) {
    // What follows the 7 characters of "/files/" is the key in pictures, such as "rg7/front-1200".
    auto it = a.pictures.find(p.substr(7));
    if (it == a.pictures.end()) return testing::WriteAnswer(w, 404, "absent", "text/plain");
    // Every picture goes out as image/jpeg whatever its bytes are, so a test can send something
    // else under that label.
    return testing::WriteAnswer(w, 200, it->second, "image/jpeg");
  }
  testing::WriteAnswer(w, 404, "{}");
}

// Runs an Artwork of its own against the fakes, on the same database and data folder as the core.
// Tests that use Call go through the core's routes instead, and what one stores the other sees.
class CoversTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    // The addresses are set before the base class's SetUp so that the core, too, talks to the
    // fakes; the route tests depend on it.
    online_.itunesAPI = fake_.URL("/itunes");
    online_.itunesArtworkDomain = "art.localhost";
    online_.musicBrainzAPI = fake_.URL("/mb");
    online_.coverArtAPI = fake_.URL("/caa");
    LibraryFixture::SetUp();
    answers_.clock = &clock_;
    // Built on clock_, the clock with which ServeCovers stamps the requests, so waits between them
    // can be measured without the machine's own time.
    services_ = std::make_unique<Online>(core_->Client(), online_, clock_);
    artwork_ = std::make_unique<Artwork>(core_->Database(), *files_, core_->libraries(),
                                         core_->browse(), core_->posters(), core_->settings(),
                                         *services_, core_->DataDir());
  }

  // An iTunes result whose artwork the archive's fake serves (the https rule
  // of iTunes artwork has its own test).
  std::string ITunesResult(const std::string& title, const std::string& artist,
                           const std::string& name) {
    // The address ends in 100x100bb.jpg, which the search rewrites to other sizes. A test
    // therefore stores the full picture under name + "/1200x1200bb.jpg". Title and artist go in
    // unescaped, so they must hold no quote or backslash.
    return R"({"collectionName":")" + title + R"(","artistName":")" + artist +
           R"(","releaseDate":"2011-03-01T07:00:00Z","artworkUrl100":")" +
           fake_.URL("/caa/release-group/" + name + "/100x100bb.jpg") + R"("})";
  }
  void Offer(const std::string& itunes, const std::string& musicBrainz) {
    // Both answers are replaced under one lock, but the status codes stay: a service set to fail
    // goes on failing after this call.
    std::lock_guard lock(answers_.mu);
    answers_.itunes = itunes;
    answers_.musicBrainz = musicBrainz;
  }
  void Pictures(const std::map<std::string, std::string>& p) {
    std::lock_guard lock(answers_.mu);
    answers_.pictures = p;
  }
  // Requests whose path starts with the prefix, in the order in which the fake lists them.
  std::vector<FakeService::Seen> Seen(const std::string& prefix) {
    std::vector<FakeService::Seen> out;
    for (auto& s : fake_.Requests()) {
      if (s.path.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }
  std::string CoverPath(const std::string& artist, const std::string& album) {
    // The path is spelled out here and not asked of Artwork, so a change in the layout of the data
    // folder makes the tests fail.
    return core_->DataDir() + "/covers/" + albumCoverKey(artist, album) + ".jpg";
  }
  // The stored row of an album: "status source url", or "" without one.
  std::string Row(const std::string& artist, const std::string& album) {
    auto r = core_->Database().QueryRow(
        "SELECT status, source, url FROM album_covers WHERE key = ?", albumCoverKey(artist, album));
    // The two separators are written even when the fields are empty, so an album recorded as not
    // found reads "missing" followed by two spaces.
    return r ? r->Text(0) + " " + r->Text(1) + " " + r->Text(2) : "";
  }
  std::string Bytes(const Result<ImageBytes>& r) {
    // An error becomes text that no picture equals, so a failed comparison shows the reason.
    return r ? std::string(r->bytes.begin(), r->bytes.end()) : "error: " + r.error().Text();
  }

  // Declared before fake_, and so destroyed after it: the fake's handler refers to these answers
  // for as long as the server runs.
  CoverAnswers answers_;
  FakeService fake_{
      [this](http::ResponseWriter& w, http::Request& r) { ServeCovers(answers_, w, r); }};
  JumpClock clock_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  // Declared before artwork_, which uses it and must be destroyed first.
  std::unique_ptr<Online> services_;
  std::unique_ptr<Artwork> artwork_;
};

// Covers what the iTunes search keeps of the results, how it derives the two picture sizes, and
// when it looks for a song instead of an album.
TEST_F(CoversTest, ITunesCandidates) {
  const std::string art = fake_.URL("/caa/release-group/a/100x100bb.jpg");
  Offer(
      R"({"results":[)" + ITunesResult("Mar Aberto", "Vento Sul", "a") + "," +
          ITunesResult("Mar Aberto (Deluxe)", "Vento Sul", "a") + "," +
          R"({"collectionName":"No art","artworkUrl100":""},)" +
          R"({"collectionName":"Odd","artistName":"X","artworkUrl100":"https://o.art.localhost/z.png"}]})",
      "{}");
  auto list = artwork_->itunesCoversErr(Ctx(), "Vento Sul", "Mar Aberto", "ignored");
  ASSERT_TRUE(list) << list.error().Text();
  // Of four results two stay: the second has the same artwork as the first, and the third has
  // none.
  ASSERT_EQ(list->size(), 2u);
  const CoverCandidate& c = (*list)[0];
  EXPECT_EQ(c.source, "itunes");
  EXPECT_EQ(c.title, "Mar Aberto");
  EXPECT_EQ(c.artist, "Vento Sul");
  EXPECT_EQ(c.year, 2011);
  // The size in the file name is replaced, 300x300 for the thumbnail and 1200x1200 for the full
  // picture.
  EXPECT_EQ(c.thumb, fake_.URL("/caa/release-group/a/300x300bb.jpg"));
  EXPECT_EQ(c.url, fake_.URL("/caa/release-group/a/1200x1200bb.jpg"));
  // A file name without that size part is kept, so both addresses are the one received.
  EXPECT_EQ((*list)[1].thumb, "https://o.art.localhost/z.png");
  EXPECT_EQ((*list)[1].url, "https://o.art.localhost/z.png");

  // Without an album the song is searched.
  ASSERT_TRUE(artwork_->itunesCoversErr(Ctx(), "Vento Sul", "  ", "Onda"));
  auto seen = Seen("/itunes/");
  ASSERT_EQ(seen.size(), 2u);
  // The track title "ignored" is not part of the term, because an album was given.
  EXPECT_EQ(seen[0].query, "entity=album&limit=6&media=music&term=Vento+Sul+Mar+Aberto");
  EXPECT_EQ(seen[1].query, "entity=song&limit=6&media=music&term=Vento+Sul+Onda");
}

// Covers the reading of release groups, the addresses built for their pictures, and the text of
// the query.
TEST_F(CoversTest, MusicBrainzCandidates) {
  Offer("{}",
        R"({"release-groups":[{"id":"rg1","title":"Say \"Hi\"","first-release-date":"1997-05-21",)"
        R"("artist-credit":[{"name":"A"},{"name":"B"}]},{"id":"rg2","title":"Two"}]})");
  auto list = artwork_->musicBrainzCoversErr(Ctx(), R"(AC\DC)", R"(Say "Hi")");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source, "musicbrainz");
  // Several credited names are joined into one, which sameArtistLoose can still match by either of
  // them.
  EXPECT_EQ((*list)[0].artist, "A, B");
  EXPECT_EQ((*list)[0].year, 1997);
  EXPECT_EQ((*list)[0].thumb, fake_.URL("/caa/release-group/rg1/front-250"));
  EXPECT_EQ((*list)[0].url, fake_.URL("/caa/release-group/rg1/front-1200"));
  // The second group has no date, and 0 stands for an unknown year.
  EXPECT_EQ((*list)[1].year, 0);

  // A blank album asks nothing; no artist leaves out its clause.
  auto none = artwork_->musicBrainzCoversErr(Ctx(), "x", " ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(artwork_->musicBrainzCoversErr(Ctx(), " ", "Only "));

  auto seen = Seen("/mb/");
  // Three searches but two requests, as the blank album was answered without asking.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Query("fmt"), "json");
  EXPECT_EQ(seen[0].Query("limit"), "6");
  // Quotes and backslashes arrive escaped by luceneEscape, so a title holding quotes stays one
  // phrase.
  EXPECT_EQ(seen[0].Query("query"), R"(releasegroup:"Say \"Hi\"" AND artist:"AC\\DC")");
  EXPECT_TRUE(seen[0].query.starts_with("fmt=json&limit=6&query=releasegroup%3A%22"))
      << seen[0].query;
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  // The space after "Only" is sent as given: blanks decide whether a clause is used and are not
  // trimmed from it.
  EXPECT_EQ(seen[1].Query("query"), R"(releasegroup:"Only ")");
}

TEST_F(CoversTest, CandidatesOfATrack) {
  ::mkdir((dir_ / "music/Mar").c_str(), 0755);
  // The picture lies beside both tracks, yet only the one without embedded artwork will show it as
  // a candidate.
  testutil::WriteText(dir_ / "music/Mar/cover.jpg", CoverPicture("local"));
  int64_t plain = Insert({.path = dir_ / "music/Mar/01.mp3",
                          .title = "Onda",
                          .artist = "Vento Sul",
                          .album = "Mar Aberto"});
  int64_t embedded = Insert({.path = dir_ / "music/Mar/02.mp3",
                             .title = "Praia",
                             .artist = "Vento Sul",
                             .album = "Mar Aberto",
                             .artwork = true});
  Offer(R"({"results":[)" + ITunesResult("Mar Aberto", "Vento Sul", "a") + "]}",
        R"({"release-groups":[{"id":"rg1","title":"Mar Aberto"}]})");

  auto list = artwork_->CoverCandidates(Ctx(), plain, "", "");
  ASSERT_TRUE(list) << list.error().Text();
  // The local picture comes first, then iTunes, then MusicBrainz, although the two searches run at
  // the same time.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].source, "folder");
  EXPECT_EQ((*list)[0].trackId, plain);
  EXPECT_EQ((*list)[0].title, "Mar Aberto");
  EXPECT_EQ((*list)[0].artist, "Vento Sul");
  EXPECT_EQ((*list)[1].source, "itunes");
  EXPECT_EQ((*list)[2].source, "musicbrainz");

  // A file that carries its picture has no local candidate; the given names
  // are searched as they are.
  auto other = artwork_->CoverCandidates(Ctx(), embedded, "Someone", "Else");
  ASSERT_TRUE(other);
  // The results name "Mar Aberto" while "Someone Else" was searched: this list is for a person to
  // choose from, so the title rules of FindAlbumCover are not applied to it.
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[0].source, "itunes");
  EXPECT_EQ(Seen("/itunes/").back().Query("term"), "Someone Else");

  // No track has this id, and the library's own error comes back before any search starts.
  auto missing = artwork_->CoverCandidates(Ctx(), 999, "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(msg::Is(missing.error(), "notFound"));
}

TEST_F(CoversTest, FoundOnITunes) {
  int64_t id = Insert({.title = "Onda", .artist = "Vento Sul", .album = "Mar Aberto"});
  // Each of the four results fails or passes at a different step. "other" has the wrong title and
  // "else" the wrong artist. "small" passes by the "Artist - Album" rule, but its eight bytes are
  // not accepted as a picture. "good" passes everything and is taken.
  Offer(R"({"results":[)" + ITunesResult("Other", "Vento Sul", "other") + "," +
            ITunesResult("Mar Aberto", "Somebody Else", "else") + "," +
            ITunesResult("Vento Sul - Mar Aberto", "Vento Sul", "small") + "," +
            ITunesResult("Mar Aberto", "Vento Sul", "good") + "]}",
        "{}");
  Pictures({{"other/1200x1200bb.jpg", CoverPicture("other")},
            {"else/1200x1200bb.jpg", CoverPicture("else")},
            {"small/1200x1200bb.jpg", "\xFF\xD8\xFF\xE0tiny"},
            {"good/1200x1200bb.jpg", CoverPicture("good")}});
  auto found = artwork_->FindAlbumCover(Ctx(), "Vento Sul", "Mar Aberto", 0, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(testutil::ReadText(CoverPath("Vento Sul", "Mar Aberto")), CoverPicture("good"));
  // The address kept is that of the 1200x1200 picture that was downloaded, not the one iTunes
  // sent.
  EXPECT_EQ(Row("Vento Sul", "Mar Aberto"),
            "found itunes " + fake_.URL("/caa/release-group/good/1200x1200bb.jpg"));
  // Only the candidates that name the album and its artist were fetched.
  std::vector<std::string> fetched;
  for (const auto& s : Seen("/caa/")) fetched.push_back(s.path);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/caa/release-group/small/1200x1200bb.jpg",
                                               "/caa/release-group/good/1200x1200bb.jpg"}));
  // The track shows it, the album has a picture, and asking again sends
  // nothing, forced or not.
  EXPECT_EQ(Bytes(artwork_->Picture(Ctx(), id)), CoverPicture("good"));
  auto missing = artwork_->MissingCovers(Ctx());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  fake_.Forget();
  // The stored file answers before the force flag is looked at, and the other spelling of the
  // names leads to the same key.
  for (bool force : {false, true}) {
    auto again = artwork_->FindAlbumCover(Ctx(), "VENTO SUL", "mar aberto", 0, force);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
  EXPECT_EQ(fake_.Count(), 0u);
}

// iTunes artwork is only ever fetched over https, from a host of its
// artwork domain: here a *.localhost name with a certificate of the test's
// own authority.
TEST_F(CoversTest, FoundOnITunesArtworkOverHTTPS) {
  // The certificates and the TLS server come from these two tools, and without them the test fails
  // instead of being skipped.
  ASSERT_TRUE(testutil::HaveTool("openssl") && testutil::HaveTool("python3"));
  testutil::TempDir ca;
  // An empty answer means success; anything else is printed as the reason.
  ASSERT_EQ(testutil::MakeTestCA(ca.path(), {"is1.art.localhost", "127.0.0.1"}), "");
  testutil::TLSFake art(ca.path());
  ASSERT_TRUE(art.ok());
  art.RouteBytes("/a1/1200x1200bb.jpg", 200, CoverPicture("https"));
  const std::string base = "https://is1.art.localhost:" + std::to_string(art.port());
  // The client is given the test's own authority, without which the handshake with the fake server
  // would fail.
  httpclient::Client client(
      httpclient::Options{.timeout = std::chrono::seconds(20), .ca_file = ca.path() + "/ca.pem"});
  // A second set of services over that client, with the same addresses and clock, so the search
  // itself still goes to the plain fake while the artwork comes over TLS.
  Online services(client, online_, clock_);
  Artwork artwork(core_->Database(), *files_, core_->libraries(), core_->browse(), core_->posters(),
                  core_->settings(), services, core_->DataDir());
  Offer(R"({"results":[{"collectionName":"Mar Aberto","artistName":"Vento Sul",)"
        R"("artworkUrl100":")" +
            base + R"(/a1/100x100bb.jpg"}]})",
        "{}");

  auto found = artwork.FindAlbumCover(Ctx(), "Vento Sul", "Mar Aberto", 0, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(testutil::ReadText(CoverPath("Vento Sul", "Mar Aberto")), CoverPicture("https"));
  EXPECT_EQ(Row("Vento Sul", "Mar Aberto"), "found itunes " + base + "/a1/1200x1200bb.jpg");
  // A single request, for the large size only: the thumbnail is not fetched by a search that
  // stores a cover.
  EXPECT_EQ(art.Paths(), (std::vector<std::string>{"/a1/1200x1200bb.jpg"}));
  auto seen = Seen("/itunes/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].query.find("entity=album&limit=6&media=music&term=Vento+Sul+Mar+Aberto"),
            std::string::npos)
      << seen[0].query;
}

// iTunes answers with an empty list, so the cover has to come from the second service.
TEST_F(CoversTest, FoundOnMusicBrainzThroughARedirect) {
  Offer(R"({"results":[]})",
        R"({"release-groups":[{"id":"rg7","title":"Noite","artist-credit":[{"name":"Lua"}]}]})");
  // The key is what remains of the redirect's target after "/files/".
  Pictures({{"rg7/front-1200", CoverPicture("rg7")}});
  auto found = artwork_->FindAlbumCover(Ctx(), "Lua", "Noite", 0, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(testutil::ReadText(CoverPath("Lua", "Noite")), CoverPicture("rg7"));
  // The row keeps the archive's address and not the one the redirect led to.
  EXPECT_EQ(Row("Lua", "Noite"),
            "found musicbrainz " + fake_.URL("/caa/release-group/rg7/front-1200"));
}

TEST_F(CoversTest, NothingFoundIsRememberedForAMonth) {
  int64_t id = Insert({.title = "Onda", .artist = "Ninguém", .album = "Vazio"});
  auto found = artwork_->FindAlbumCover(Ctx(), "Ninguém", "Vazio", 0, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(*found);
  // An empty source and an empty address leave just the two separators after the status.
  EXPECT_EQ(Row("Ninguém", "Vazio"), "missing  ");
  auto missing = artwork_->MissingCovers(Ctx());
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].trackId, id);
  // The album is still listed, since it has no picture, but it is marked as searched so that
  // nobody need try again yet.
  EXPECT_TRUE((*missing)[0].searched);

  fake_.Forget();
  ASSERT_TRUE(artwork_->FindAlbumCover(Ctx(), "Ninguém", "Vazio", 0, false));
  // The remembered outcome answers without a request; the forced search that follows asks both
  // services once.
  EXPECT_EQ(fake_.Count(), 0u);
  ASSERT_TRUE(artwork_->FindAlbumCover(Ctx(), "Ninguém", "Vazio", 0, true));
  EXPECT_EQ(Seen("/itunes/").size(), 1u);
  EXPECT_EQ(Seen("/mb/").size(), 1u);

  // A month later it is searched again.
  ASSERT_TRUE(core_->Database().Exec("UPDATE album_covers SET checked = checked - ?",
                                     kCoverRecheckSeconds + 1));
  fake_.Forget();
  ASSERT_TRUE(artwork_->FindAlbumCover(Ctx(), "Ninguém", "Vazio", 0, false));
  EXPECT_EQ(Seen("/itunes/").size(), 1u);
  missing = artwork_->MissingCovers(Ctx());
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  // The search just made wrote a new time into the row, so the album counts as searched once more.
  EXPECT_TRUE((*missing)[0].searched);
}

TEST_F(CoversTest, RejectedIsSkippedUnlessForced) {
  // The row is written by hand because FindAlbumCover itself records only "found" and "missing".
  // Its time of 0 makes it as old as can be, which shows that a rejection does not expire.
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO album_covers (key, artist, album, status, checked) VALUES (?, 'A', 'B', "
      "'rejected', 0)",
      albumCoverKey("A", "B")));
  auto skipped = artwork_->FindAlbumCover(Ctx(), "A", "B", 0, false);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(fake_.Count(), 0u);
  auto forced = artwork_->FindAlbumCover(Ctx(), "A", "B", 0, true);
  ASSERT_TRUE(forced);
  // The forced search replaced the rejection, so from now on the album follows the rules for
  // "missing".
  EXPECT_EQ(Row("A", "B"), "missing  ");
  EXPECT_EQ(Seen("/itunes/").size(), 1u);
}

TEST_F(CoversTest, FailedServicesRecordNothing) {
  {
    std::lock_guard lock(answers_.mu);
    answers_.itunesStatus = 500;
    answers_.musicBrainzStatus = 500;
  }
  auto found = artwork_->FindAlbumCover(Ctx(), "Vento Sul", "Mar Aberto", 0, false);
  ASSERT_FALSE(found);
  // With both services down, the error of iTunes is the one returned, as it is looked at first.
  EXPECT_EQ(found.error().Text(), fake_.Addr() + " : erreur 500");
  EXPECT_EQ(Row("Vento Sul", "Mar Aberto"), "");

  // One service answering is enough to record the outcome.
  {
    std::lock_guard lock(answers_.mu);
    answers_.itunesStatus = 200;
  }
  // iTunes now answers with an empty list while MusicBrainz still fails. Nothing was found and one
  // service could not say, so the error comes back and no row is written.
  auto mb = artwork_->FindAlbumCover(Ctx(), "Vento Sul", "Mar Aberto", 0, false);
  ASSERT_FALSE(mb);
  EXPECT_EQ(Row("Vento Sul", "Mar Aberto"), "");

  // A blank album finds nothing and, both services having answered, is
  // recorded.
  {
    std::lock_guard lock(answers_.mu);
    answers_.musicBrainzStatus = 200;
  }
  // MusicBrainz gives an empty list for a blank album without being asked, and that counts as an
  // answer.
  auto blank = artwork_->FindAlbumCover(Ctx(), "Vento Sul", " ", 0, false);
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_FALSE(*blank);
  EXPECT_EQ(Row("Vento Sul", " "), "missing  ");
}

TEST_F(CoversTest, ACancelledSearchRecordsNothing) {
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  auto found = artwork_->FindAlbumCover(ctx, "A", "B", 0, false);
  ASSERT_FALSE(found);
  // The context is checked before the services' own errors, so the caller sees the cancellation
  // and not a failed request.
  EXPECT_TRUE(Is(found.error(), Ctx::Canceled())) << found.error().Text();
  EXPECT_EQ(Row("A", "B"), "");
}

// Three searches in a row must leave at least 4 seconds between requests to iTunes and 1.5 seconds
// between those to MusicBrainz, both measured on clock_.
TEST_F(CoversTest, RequestsArePaced) {
  for (const char* album : {"One", "Two", "Three"}) {
    ASSERT_TRUE(artwork_->FindAlbumCover(Ctx(), "A", album, 0, false));
  }
  std::lock_guard lock(answers_.mu);
  ASSERT_EQ(answers_.itunesTimes.size(), 3u);
  ASSERT_EQ(answers_.musicBrainzTimes.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(answers_.itunesTimes[i] - answers_.itunesTimes[i - 1], std::chrono::seconds(4));
    EXPECT_GE(answers_.musicBrainzTimes[i] - answers_.musicBrainzTimes[i - 1],
              std::chrono::milliseconds(1500));
  }
}

TEST_F(CoversTest, AMirrorIsNotPaced) {
  // The setting takes the place of the configured address at once, without rebuilding the
  // services.
  auto set = core_->settings().Update(Ctx(), {{"musicBrainzURL", fake_.URL("/mirror")}});
  ASSERT_TRUE(set) << set.error().Text();
  for (const char* album : {"One", "Two", "Three"}) {
    ASSERT_TRUE(artwork_->musicBrainzCoversErr(Ctx(), "A", album));
  }
  EXPECT_EQ(Seen("/mirror/ws/2/release-group/").size(), 3u);
  EXPECT_EQ(Seen("/mb/").size(), 0u);
  {
    std::lock_guard lock(answers_.mu);
    ASSERT_EQ(answers_.musicBrainzTimes.size(), 3u);
    // The first and the last request carry the same time on the test's clock, so nothing waited
    // between them.
    EXPECT_EQ(answers_.musicBrainzTimes.front(), answers_.musicBrainzTimes.back());
  }
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  // Even with no pause to keep, a cancelled context ends the wait with its error, so callers can
  // rely on this one check.
  auto st = artwork_->musicBrainzWait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Ctx::Canceled()));
}

// After iTunes said it is overloaded, a user's list of candidates does not
// wait for it and does not ask it.
TEST_F(CoversTest, CandidatesSkipABusyService) {
  int64_t id = Insert({.title = "Onda", .artist = "Vento Sul", .album = "Mar Aberto"});
  {
    std::lock_guard lock(answers_.mu);
    answers_.itunesStatus = 429;
  }
  // The 429 makes this search fail and starts the pause that the rest of the test relies on.
  ASSERT_FALSE(artwork_->itunesCoversErr(Ctx(), "Vento Sul", "Mar Aberto", ""));
  // Only the bodies change: iTunes would still answer 429 if asked, so the absence of a request
  // below has to come from the pause.
  Offer("{}", R"({"release-groups":[{"id":"rg1","title":"Mar Aberto"}]})");
  fake_.Forget();
  const Clock::TimePoint before = clock_.Now();
  auto list = artwork_->CoverCandidates(Ctx(), id, "", "");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].source, "musicbrainz");
  EXPECT_TRUE(Seen("/itunes/").empty());
  // The time is read on clock_, so a wait for the end of the pause would show here even if the
  // test itself ran fast.
  EXPECT_LT(clock_.Now() - before, std::chrono::seconds(3));
  // Any urgent search fails at once during the pause.
  auto busy = artwork_->itunesCoversErr(Ctx().WithValue(httpclient::urgentKey, true), "A", "B", "");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), httpclient::ErrBusy()));
}

// Two kinds of address are accepted: https on a host below the artwork domain, and a release-group
// picture under the configured archive. The refused ones carry the domain where it does not name
// the host: before an "@", in the path, in the query, or followed by another domain. The domain
// alone, or one that merely ends in the same letters, is refused as well.
TEST_F(CoversTest, CoverAddresses) {
  const std::string caa = fake_.URL("/caa/release-group/");
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://is1.art.localhost/x.jpg", true},
      {"https://IS1.Art.LocalHost:8443/x.jpg", true},
      {"HTTPS://a.b.art.localhost/x.jpg", true},
      {"http://is1.art.localhost/x.jpg", false},
      {"https://art.localhost/x.jpg", false},
      {"https://evilart.localhost/x.jpg", false},
      {"https://is1.art.localhost@evil.example/x.jpg", false},
      {"https://is1.art.localhost.evil.example/x.jpg", false},
      {"https://evil.example/is1.art.localhost", false},
      {"https://evil.example/?h=.art.localhost", false},
      {"ftp://is1.art.localhost/x.jpg", false},
      {caa + "rg1/front-1200", true},
      {fake_.URL("/caa/release-group"), false},
      {fake_.URL("/caa/release/rg1/front"), false},
      {"http://127.0.0.1:1/caa/release-group/x", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artwork_->coverURLAllowed(c.url), c.allowed) << c.url;
    if (!c.allowed) {
      // The download itself applies the rule too, and reports it with an error of its own, so a
      // caller that skips the first check is still stopped.
      auto r = artwork_->CoverImage(Ctx(), c.url);
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(Is(r.error(), ErrCoverBadURL())) << c.url;
    }
  }
  // Every refusal came before the network was touched.
  EXPECT_EQ(fake_.Count(), 0u);
  // An accepted address is fetched: this one reaches a server that speaks no
  // TLS, which is a download failure and no refusal.
  auto refused = artwork_->CoverImage(
      Ctx(),
      "https://is1.art.localhost:" + fake_.Addr().substr(fake_.Addr().rfind(':') + 1) + "/x.jpg");
  // The address uses https with the port of the plain fake, so the handshake fails; the error must
  // differ from the one for a refused address.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), ErrCoverBadURL())) << refused.error().Text();
}

TEST_F(CoversTest, Routes) {
  // One album without any picture, one with its folder's cover.jpg.
  Insert({.title = "Onda", .artist = "Vento Sul", .album = "Mar Aberto"});
  ::mkdir((dir_ / "music/B").c_str(), 0755);
  testutil::WriteText(dir_ / "music/B/cover.jpg", CoverPicture("b"));
  Insert({.path = dir_ / "music/B/01.mp3", .title = "x", .artist = "Bem", .album = "Coberto"});

  auto list = Call("GET", "/api/v1/albums/missing-covers");
  ASSERT_EQ(list.status, 200) << list.body;
  // The folder's picture is enough to keep the second album off the list.
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0].dump(),
            R"({"artist":"Vento Sul","album":"Mar Aberto","trackId":1,"trackCount":1,)"
            R"("searched":false})");

  Offer(R"({"results":[)" + ITunesResult("Mar Aberto", "Vento Sul", "good") + "]}", "{}");
  Pictures({{"good/1200x1200bb.jpg", CoverPicture("good")}});
  auto find = Call("POST", "/api/v1/albums/cover/find",
                   R"({"artist":"Vento Sul","album":"Mar Aberto","trackId":1})");
  ASSERT_EQ(find.status, 200) << find.body;
  EXPECT_EQ(find.json.dump(), R"({"found":true})");
  EXPECT_EQ(Seen("/itunes/").front().query,
            "entity=album&limit=6&media=music&term=Vento+Sul+Mar+Aberto");
  auto none = Call("GET", "/api/v1/albums/missing-covers");
  // An empty list is sent as an array and not as null, so a client can loop over it without a
  // check.
  EXPECT_EQ(none.body, "[]\n");
  // The cover found for the album is served for its track, which has no picture of its own.
  auto artwork = Call("GET", "/api/v1/tracks/1/artwork");
  EXPECT_EQ(artwork.status, 200);
  EXPECT_EQ(artwork.body, CoverPicture("good"));

  // The relay answers only a picture, under the type its bytes show.
  const std::string caa = fake_.URL("/caa/release-group/");
  // The page is sent as image/jpeg like any other file here, so its refusal must come from its
  // bytes and not from the declared type.
  Pictures({{"page/front-1200", "<!DOCTYPE html><html><body>" + std::string(600, 'x') + "</body>"},
            {"pic/front-1200", CoverPicture("pic")}});
  auto pic =
      Call("GET", "/api/v1/covers/image?url=" + httpclient::QueryEscape(caa + "pic/front-1200"));
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.body, CoverPicture("pic"));
  EXPECT_EQ(pic.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic.header.Get("X-Content-Type-Options"), "nosniff");
  auto page =
      Call("GET", "/api/v1/covers/image?url=" + httpclient::QueryEscape(caa + "page/front-1200"));
  // The failure is the remote side's, hence 502, and the error is JSON without any part of the
  // page.
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body.find("<html>"), std::string::npos) << page.body;
  EXPECT_EQ(page.header.Get("Content-Type"), "application/json");

  EXPECT_EQ(Call("POST", "/api/v1/albums/cover/find", "{").status, 400);
  auto bad = Call("GET", "/api/v1/covers/image?url=http://is1.art.localhost/x.jpg");
  // A refused address is the caller's mistake and gives 400, unlike a download that fails.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json.value("error", ""), "adresse de pochette non reconnue");
}

// The archive sends its pictures on to hosts of its choice: those pass the
// guard, so that one on this machine is never asked.
TEST_F(CoversTest, TheArchivesRedirectsPassTheGuard) {
  // Stands for a server on this machine that must not be reached. It is declared before the
  // archive, whose handler refers to it, and so outlives it.
  FakeService inside([](http::ResponseWriter& w, http::Request&) {
    testing::WriteAnswer(w, 200, CoverPicture("inside"), "image/jpeg");
  });
  FakeService archive([&inside](http::ResponseWriter& w, http::Request& r) {
    http::Redirect(w, r, inside.URL("/front.jpg"), 307);
  });
  // The services were built with the earlier addresses, so both they and the Artwork that uses
  // them are made anew after the change.
  online_.coverArtAPI = archive.URL("/caa");
  services_ = std::make_unique<Online>(core_->Client(), online_, clock_);
  artwork_ =
      std::make_unique<Artwork>(core_->Database(), *files_, core_->libraries(), core_->browse(),
                                core_->posters(), core_->settings(), *services_, core_->DataDir());
  auto r = artwork_->CoverImage(Ctx(), archive.URL("/caa/release-group/rg1/front-1200"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "net.forbiddenAddress")) << r.error().Text();
  // The configured archive may be on this machine and is asked once; the check refuses the target
  // of its redirect, so the second server sees nothing.
  EXPECT_EQ(archive.Count(), 1u);
  EXPECT_EQ(inside.Count(), 0u);
}

TEST_F(CoversTest, FindRouteAnswersAFailedSearchWith502) {
  {
    std::lock_guard lock(answers_.mu);
    answers_.itunesStatus = 500;
    answers_.musicBrainzStatus = 500;
  }
  // The body names neither a track nor force, which the route accepts. The failure of the online
  // services becomes a 502 that carries their error text.
  auto find = Call("POST", "/api/v1/albums/cover/find", R"({"artist":"A","album":"B"})");
  EXPECT_EQ(find.status, 502);
  EXPECT_EQ(find.json.value("error", ""), fake_.Addr() + " : erreur 500");
}

}  // namespace
}  // namespace sumbra
