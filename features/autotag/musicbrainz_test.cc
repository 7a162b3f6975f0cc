// The MusicBrainz requests of auto-tagging against a fake on 127.0.0.1: the
// addresses they ask, what they read of the answers, and the retries, with
// the waits between attempts recorded instead of waited.
#include "features/autotag/musicbrainz.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/filesystem.h"
#include "core/httpclient/pacer.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/artwork/images.h"
#include "features/autotag/autotag.h"
#include "features/autotag/musicbrainz_testutil.h"
#include "features/online.h"
#include "features/organize/plan.h"
#include "features/settings.h"

namespace sumbra {
namespace {

using std::chrono::seconds;

// Builds a MusicBrainz on real Online and Artwork objects whose service address is a local fake.
// Its wait function records the delay and returns at once, so retry tests take no real time. The
// smart pointers are declared in order of dependence, and so are destroyed in reverse, each user
// before what it refers to.
class MusicBrainzTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    // Has to be set before services_ is built from online_, or the requests would not go to the
    // fake. The base SetUp must also run before core_ is used below.
    online_.musicBrainzAPI = mb_.Root();
    LibraryFixture::SetUp();
    services_ = std::make_unique<Online>(core_->Client(), online_);
    artwork_ = std::make_unique<Artwork>(core_->Database(), *files_, core_->libraries(),
                                         core_->browse(), core_->posters(), core_->settings(),
                                         *services_, core_->DataDir());
    mbz_ = std::make_unique<MusicBrainz>(*artwork_, *services_,
                                         [this](const Ctx& ctx, Clock::Duration d) -> Status {
                                           // The lock is still held while onWait_ runs, so a hook
                                           // must not call Waits() or lock mu_ itself: the mutex
                                           // is not recursive and the test would hang.
                                           std::lock_guard lock(mu_);
                                           waits_.push_back(std::chrono::duration_cast<seconds>(d));
                                           if (onWait_) onWait_();
                                           // Read after the hook, so that a cancellation made by
                                           // the hook is reported the way a real interrupted wait
                                           // would report it.
                                           Error err = ctx.Err();
                                           if (!err.IsNil()) return err;
                                           return Ok();
                                         });
  }
  // Requests to a mirror wait for no pacer, however often they fail.
  void UseMirror() {
    // The mirror is the same fake server, so only the pacing changes. A failed ASSERT leaves this
    // helper but not the test that called it.
    auto set = core_->settings().Update(Ctx(), {{"musicBrainzURL", mb_.Root()}});
    ASSERT_TRUE(set) << set.error().Text();
  }
  std::vector<seconds> Waits() {
    // Returns a copy taken under the lock, which the caller can compare freely.
    std::lock_guard lock(mu_);
    return waits_;
  }

  testing::FakeMusicBrainz mb_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  std::unique_ptr<Online> services_;
  std::unique_ptr<Artwork> artwork_;
  std::unique_ptr<MusicBrainz> mbz_;
  std::mutex mu_;
  std::vector<seconds> waits_;
  // Empty unless a test sets it, and called on each recorded wait.
  std::function<void()> onWait_;
};

TEST_F(MusicBrainzTest, SearchQueries) {
  UseMirror();
  // The queries are compared in their encoded form. An artist leaves out the track count even when
  // it is 17, and an artist of two blanks leaves out both. A backslash or quote is escaped for
  // Lucene first and for the address second, so A\B becomes A\\B and then A%5C%5CB.
  struct Case {
    const char* artist;
    const char* album;
    int tracks;
    const char* query;  // "" when nothing is asked
  } cases[] = {
      {"The Beatles", "Abbey Road", 17,
       "fmt=json&limit=10&query=release%3A%22Abbey+Road%22+AND+artist%3A%22The+Beatles%22"},
      {"", "Abbey Road", 17, "fmt=json&limit=10&query=release%3A%22Abbey+Road%22+AND+tracks%3A17"},
      {"", "Abbey Road", 0, "fmt=json&limit=10&query=release%3A%22Abbey+Road%22"},
      {"  ", "Abbey Road", 17, "fmt=json&limit=10&query=release%3A%22Abbey+Road%22"},
      {"A\\B", "Say \"Hi\"", 3,
       "fmt=json&limit=10&query=release%3A%22Say+%5C%22Hi%5C%22%22+AND+artist%3A%22A%5C%5CB%22"},
      {"The Beatles", "   ", 17, ""},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case, so that the comparison below sees only this one.
    mb_.Forget();
    auto r = mbz_->searchReleases(Ctx(), c.artist, c.album, c.tracks);
    ASSERT_TRUE(r) << r.error().Text();
    auto seen = mb_.Searches();
    // A blank album is still a success with no releases, as asserted above, and must not reach the
    // server.
    if (std::string(c.query).empty()) {
      EXPECT_TRUE(seen.empty()) << c.album;
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.query}) << c.album;
    }
  }
}

TEST_F(MusicBrainzTest, SearchReadsTheReleases) {
  Json entry = testing::FakeMusicBrainz::SearchEntry("r1", "Mar Aberto", 10);
  // The second credit has no join phrase, which has to read as nothing and not as an error.
  entry["artist-credit"] =
      Json::array({Json{{"name", "Vento Sul"}, {"joinphrase", " & "}}, Json{{"name", "Maré"}}});
  // Has no date, country, credits or media, to show which keys are left out of the JSON.
  Json bare = Json{{"id", "r2"}, {"title", "Mar Aberto"}, {"track-count", 9}};
  mb_.Search("release:\"Mar Aberto\" AND artist:\"Vento Sul\"", Json::array({entry, bare}));
  auto r = mbz_->searchReleases(Ctx(), "Vento Sul", "Mar Aberto", 10);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  // The conversion runs to_json on each release. Whole objects are compared below, so an
  // unexpected key fails as well as a missing one, and "checked" must be absent while it is false.
  Json j = *r;
  EXPECT_EQ(j[0], Json::parse(R"({"id":"r1","title":"Mar Aberto","artist":"Vento Sul & Maré",
      "date":"2001-05-02","year":2001,"country":"BR","format":"CD","trackCount":10,"score":0})"));
  EXPECT_EQ(j[1], Json::parse(
                      R"({"id":"r2","title":"Mar Aberto","artist":"","trackCount":9,"score":0})"));
  EXPECT_EQ(mb_.Requests().back().header.Get("Accept"), "application/json");
}

// A service's count beyond what an int holds is clamped, never wrapped: the
// candidates' order compares it with the album's own count.
TEST_F(MusicBrainzTest, HugeTrackCountsAreClamped) {
  // 2^31 is 2147483648, one more than a 32-bit int can hold. A plain cast would typically turn it
  // into a negative count.
  Json huge = Json{{"id", "r1"}, {"title", "Mar Aberto"}, {"track-count", int64_t{1} << 31}};
  Json negative = Json{{"id", "r2"}, {"title", "Mar Aberto"}, {"track-count", -(int64_t{1} << 40)}};
  mb_.Search("release:\"Mar Aberto\" AND artist:\"Vento Sul\"", Json::array({huge, negative}));
  auto r = mbz_->searchReleases(Ctx(), "Vento Sul", "Mar Aberto", 10);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].trackCount, std::numeric_limits<int>::max());
  EXPECT_EQ((*r)[1].trackCount, 0);
}

TEST_F(MusicBrainzTest, LookupReadsTracksAndCredits) {
  Json rel = testing::FakeMusicBrainz::ReleaseOf("r1", "Mar Aberto", {"Cais", "Solto"});
  rel["artist-credit"] =
      Json::array({Json{{"name", "Vento Sul"}, {"joinphrase", " feat. "}}, Json{{"name", "Maré"}}});
  // An empty group date has no year, so the proposed year has to come from the release's own date.
  rel["release-group"] = Json{{"first-release-date", ""}};
  // With the first medium's format empty, the second one's "Digital Media" has to be used.
  rel["media"][0]["format"] = "";
  // Only the second track has its own credit. The first must inherit the release's joined artist.
  rel["media"][0]["tracks"][1]["artist-credit"] = Json::array({Json{{"name", "Convidado"}}});
  // This track has no length, and its position starts again at 1 because numbers count within a
  // medium.
  Json second = Json{{"position", 2},
                     {"format", "Digital Media"},
                     {"tracks", Json::array({Json{{"position", 1}, {"title", "Extra"}}})}};
  rel["media"].push_back(second);
  mb_.Release("r1", rel);

  auto r = mbz_->lookupRelease(Ctx(), "r1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->artist, "Vento Sul feat. Maré");
  EXPECT_EQ(r->year, 2001);  // the release's own date without a group's
  EXPECT_EQ(r->info.format, "Digital Media");
  // Two tracks on the first medium and one on the second.
  EXPECT_EQ(r->info.trackCount, 3);
  ASSERT_EQ(r->tracks.size(), 3u);
  EXPECT_EQ(r->tracks[0].artist, "Vento Sul feat. Maré");
  EXPECT_EQ(r->tracks[1].artist, "Convidado");
  EXPECT_EQ(r->tracks[1].lengthMs, 210000);
  EXPECT_EQ(r->tracks[2].disc, 2);
  EXPECT_EQ(r->tracks[2].number, 1);
  EXPECT_EQ(r->tracks[2].lengthMs, 0);
  EXPECT_EQ(mb_.Requests().back().query, "fmt=json&inc=recordings+artist-credits+release-groups");

  // The group's first date wins over the release's own.
  rel["release-group"] = Json{{"first-release-date", "1999-01"}};
  // Replaces the answer for the same id, so only the group's date differs from the lookup above.
  mb_.Release("r1", rel);
  r = mbz_->lookupRelease(Ctx(), "r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->year, 1999);
  EXPECT_EQ(r->info.year, 2001);
}

TEST_F(MusicBrainzTest, TheReleaseIdStaysOneSegment) {
  UseMirror();
  // Both ids hold characters that would change the address if left bare: slashes and dots could
  // climb or split the path, and a question mark would begin the query. The fake must receive each
  // id whole, with the query unchanged.
  for (const char* id : {"../../x", "a/b c?d=1"}) {
    mb_.Forget();
    auto r = mbz_->lookupRelease(Ctx(), id);
    // No release is registered under these ids, so a failure is expected. What matters is the
    // address that was asked.
    EXPECT_FALSE(r);
    ASSERT_EQ(mb_.Lookups(), std::vector<std::string>{id}) << id;
    EXPECT_EQ(mb_.Requests().back().query, "fmt=json&inc=recordings+artist-credits+release-groups");
  }
}

TEST_F(MusicBrainzTest, Retries) {
  // Without a mirror, the case that fails three times would pause the pacer and affect the cases
  // after it.
  UseMirror();
  mb_.Release("r1", testing::FakeMusicBrainz::ReleaseOf("r1", "Mar Aberto", {"Cais"}));
  struct Case {
    // The statuses the fake answers with first, one per request, before it returns to the
    // registered release. One 503 therefore means two requests and a single wait of 2 seconds.
    std::vector<int> failures;
    bool ok;
    std::vector<seconds> waits;
    size_t requests;
    const char* cause;  // in the error's text
  } cases[] = {
      {{503}, true, {seconds(2)}, 2, ""},
      {{500, 504}, true, {seconds(2), seconds(5)}, 3, ""},
      {{503, 503, 503}, false, {seconds(2), seconds(5)}, 3, "erreur 503"},
      {{404}, false, {}, 1, "erreur 404"},
      {{403}, false, {}, 1, "erreur 403"},
  };
  for (const auto& c : cases) {
    mb_.Forget();
    {
      std::lock_guard lock(mu_);
      // Forget clears only what the fake has seen, so the fixture's own record has to be emptied
      // separately.
      waits_.clear();
    }
    mb_.Fail(c.failures);
    auto r = mbz_->lookupRelease(Ctx(), "r1");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.failures.size();
    EXPECT_EQ(Waits(), c.waits);
    EXPECT_EQ(mb_.Lookups().size(), c.requests);
    // Checks the result again because EXPECT_EQ does not stop the test, and there is no error to
    // read on a success.
    if (!c.ok && !r) {
      EXPECT_TRUE(msg::Is(r.error(), "autotag.unreachable")) << r.error().Text();
      EXPECT_NE(r.error().Text().find("MusicBrainz ne répond pas, réessaie dans un moment ("),
                std::string::npos);
      EXPECT_NE(r.error().Text().find(c.cause), std::string::npos) << r.error().Text();
    }
    mb_.Fail({});  // nothing left over
  }
}

TEST_F(MusicBrainzTest, AnOverloadAnswerPausesThePacer) {
  // One failure for each of the three attempts. With fewer, a retry would get past the 503 and no
  // error would reach the pacer.
  mb_.Fail({503, 503, 503});
  auto r = mbz_->searchReleases(Ctx(), "Vento Sul", "Mar Aberto", 10);
  ASSERT_FALSE(r);
  // The pause holds for the service's own address: an urgent request fails
  // at once, turned into the auto-tag message, and asks nothing.
  mb_.Forget();
  // An urgent request is refused during a pause and does not wait for it to end, which keeps this
  // test short.
  Ctx urgent = Ctx().WithValue(httpclient::urgentKey, true);
  // The search caused the pause and the lookup meets it, which shows that both go through the same
  // pacer.
  auto again = mbz_->lookupRelease(urgent, "r1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(msg::Is(again.error(), "autotag.unreachable"));
  // The new message must not hide the cause: the error is still recognised as the pacer's busy
  // error.
  EXPECT_TRUE(Is(again.error(), httpclient::ErrBusy()));
  EXPECT_NE(again.error().Text().find("service momentanément saturé"), std::string::npos);
  EXPECT_TRUE(mb_.Requests().empty());
}

TEST_F(MusicBrainzTest, ACancelledRequestEndsDuringItsWait) {
  UseMirror();
  auto [ctx, cancel] = WithCancel(Ctx());
  // The hook runs inside the first wait, so the cancellation falls between the first attempt and
  // the second.
  onWait_ = [&cancel] { cancel.Cancel(); };
  mb_.Fail({503, 503, 503});
  auto r = mbz_->lookupRelease(ctx, "r1");
  ASSERT_FALSE(r);
  // The context's own error is expected here, not the unreachable message, although the server did
  // answer 503.
  EXPECT_TRUE(Is(r.error(), Ctx::Canceled())) << r.error().Text();
  EXPECT_EQ(Waits(), std::vector<seconds>{seconds(2)});
  // Three failures were prepared but only one was used, since the second attempt must never start.
  EXPECT_EQ(mb_.Lookups().size(), 1u);
}

TEST_F(MusicBrainzTest, AutoTagIsUrgentDuringAPause) {
  // Even without a user's urgent request (a replayed task), auto-tagging
  // does not wait out the pause: it fails at once and asks nothing.
  ArtistPhotos photos(core_->Database(), *files_, *artwork_, *services_, core_->DataDir(), nullptr);
  Galleries galleries(core_->Database(), *files_, core_->browse(), *artwork_, photos,
                      core_->DataDir());
  // The tagger is not given the fixture's mbz_, but it shares services_ and therefore the pacer
  // that is paused below.
  AutoTagger tagger(core_->Database(), core_->libraries(), galleries, core_->plans(), *artwork_,
                    *services_);
  int64_t id = Insert({.title = "Cais", .artist = "Vento Sul", .album = "Mar Aberto"});
  // Pauses the pacer directly with an error of the kind a 503 produces, so no request is recorded
  // before the call under test.
  services_->musicBrainzPacer().backoffOn(
      msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(503)));
  auto start = std::chrono::steady_clock::now();
  auto r = tagger.AutoTag(Ctx(), AutoTagRequest{.ids = {id}});
  ASSERT_FALSE(r);
  // A generous limit that only tells failing at once from waiting, so a slow machine does not
  // break the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(msg::Is(r.error(), "autotag.unreachable")) << r.error().Text();
  EXPECT_TRUE(Is(r.error(), httpclient::ErrBusy()));
  EXPECT_TRUE(mb_.Requests().empty());
}

TEST(MusicBrainzErrorTest, TransientError) {
  // The first seven carry a status in the text and are decided by its number. The last two carry
  // none, as with a refused or timed-out connection, and count as worth another attempt.
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(429)), true},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(500)), true},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(502)), true},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(503)), true},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(504)), true},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(404)), false},
      {msg::New("http.hostStatus", "%1$@ : erreur %2$lld", "h", int64_t(403)), false},
      {Error::Plain("connexion refusée"), true},
      {Error::Plain("délai dépassé"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(transientError(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace sumbra
