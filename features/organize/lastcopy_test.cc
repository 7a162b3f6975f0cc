#include "features/organize/lastcopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "core/base/clock.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/organize/audioprints_testutil.h"
#include "features/organize/plan.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

using testing::PrintRow;

TEST(CopyKey, Steps) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Song", "song"},
      {"01. Song (Remastered)", "song"},
      {"01 - 02. Intro", "intro"},
      {"  7_Song", "song"},
      {"123 Song", "song"},
      {"1234 Song", "1234 song"},  // four digits are no numbering
      {"1984", "1984"},            // no separator after the digits
      {"99 Luftballons", "luftballons"},
      {"Track 01", "track 01"},
      {"1. (Live) Song", "song"},
      {"(1) Song", "song"},
      {"Song [Live] (2011 Remaster)", "song"},
      {"Song(Remix)", "song"},
      {"Song (unclosed", "song (unclosed"},
      {"Song feat. Someone", "song"},
      {"Song ft Someone & Other", "song"},
      {"Song FEATURING Someone", "song"},
      {"Song Ft. Someone", "song"},
      {"Song featuring", "song featuring"},  // no credit after it
      {"feat. Someone", "feat someone"},     // nothing before it
      {"Defeat Someone", "defeat someone"},
      {"Chanson d'été", "chanson d ete"},
      {"CHANSON D ETE", "chanson d ete"},
      {"Élodie", "elodie"},
      {"Rock\u2019n\u2019Roll \u2014 Part 1", "rock n roll part 1"},
      {"A_B-C.D,E:F;G!H?I\u2013J", "a b c d e f g h i j"},
      {"Song\tTitle  ", "song title"},
      {"Song / Title", "song / title"},  // a slash is no separator
      {"", ""},
      {"01. (Live) [Bonus]", ""},
      {"  ...!!  ", ""},
      {"02 -", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(copyKey(c.text), c.want) << c.text;
}

// The rule over a database of its own, with the fingerprint test scripted:
// pairs of ids answer what the test says (undecided otherwise), and every
// question is noted with its deadline.
class LastCopyTest : public testing::PrintDB {
 protected:
  void SetUp() override {
    PrintDB::SetUp();
    rule_ = std::make_unique<LastCopies>(
        *db_,
        [this](const Ctx&, PrintDeadline deadline, const PrintCandidate& a,
               const PrintCandidate& b) {
          asked_.push_back({a.id, b.id});
          deadlines_.insert(deadline);
          clock_.Advance(step_);
          auto it = answers_.find({a.id, b.id});
          return it == answers_.end() ? SameRecording{} : it->second;
        },
        clock_);
  }

  // A prepared remove or trash action over the tracks, with one change per
  // track, as the plan engine makes it.
  PreparedAction Action(const std::string& type, const std::vector<int64_t>& ids) {
    PreparedAction p;
    p.action.type = type;
    p.action.ids = ids;
    for (int64_t id : ids) {
      p.tracks.push_back(TrackOf(id));
      p.preview.changes.push_back({.trackId = id, .field = type, .before = "x"});
    }
    return p;
  }

  ManualClock clock_;
  std::chrono::seconds step_{0};
  std::map<std::pair<int64_t, int64_t>, SameRecording> answers_;
  std::vector<std::pair<int64_t, int64_t>> asked_;
  std::set<PrintDeadline> deadlines_;
  std::unique_ptr<LastCopies> rule_;
};

TEST_F(LastCopyTest, OtherCopyExists) {
  const SameRecording kSame{true, true}, kApart{false, true}, kUndecided{false, false};
  struct Case {
    const char* name;
    PrintRow track;
    std::vector<PrintRow> others;
    SameRecording answer;  // for every pair
    bool want;
  };
  const PrintRow song;  // "Song" by "Vento Sul", 200000 ms
  auto with = [](PrintRow r, auto&& f) {
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"a look-alike is a copy when undecided", song, {song}, kUndecided, true},
      {"the same recording", song, {song}, kSame, true},
      {"told apart", song, {song}, kApart, false},
      {"alone", song, {}, kSame, false},
      {"empty title",
       with(song, [](PrintRow& r) { r.title = ""; }),
       {with(song, [](PrintRow& r) { r.title = ""; })},
       kSame,
       false},
      {"title of numbering and brackets only",
       with(song, [](PrintRow& r) { r.title = "01. (Live)"; }),
       {with(song, [](PrintRow& r) { r.title = "01. (Live)"; })},
       kSame,
       false},
      {"no duration",
       with(song, [](PrintRow& r) { r.durationMs = 0; }),
       {with(song, [](PrintRow& r) { r.durationMs = 0; })},
       kSame,
       false},
      {"3000 ms longer",
       song,
       {with(song, [](PrintRow& r) { r.durationMs += 3000; })},
       kSame,
       true},
      {"3000 ms shorter",
       song,
       {with(song, [](PrintRow& r) { r.durationMs -= 3000; })},
       kSame,
       true},
      {"3001 ms longer",
       song,
       {with(song, [](PrintRow& r) { r.durationMs += 3001; })},
       kSame,
       false},
      {"3001 ms shorter",
       song,
       {with(song, [](PrintRow& r) { r.durationMs -= 3001; })},
       kSame,
       false},
      {"remaster note and numbering",
       song,
       {with(song, [](PrintRow& r) { r.title = "01. Song (Remastered)"; })},
       kSame,
       true},
      {"featuring credit",
       song,
       {with(song, [](PrintRow& r) { r.title = "Song feat. Someone"; })},
       kSame,
       true},
      {"other title", song, {with(song, [](PrintRow& r) { r.title = "Songs"; })}, kSame, false},
      {"other artist", song, {with(song, [](PrintRow& r) { r.artist = "Vento"; })}, kSame, false},
      {"album artist standing in for an empty artist",
       song,
       {with(song,
             [](PrintRow& r) {
               r.artist = "";
               r.albumArtist = "VENTO SUL";
             })},
       kSame,
       true},
      {"album artist does not stand in for another artist",
       song,
       {with(song,
             [](PrintRow& r) {
               r.artist = "Mar";
               r.albumArtist = "Vento Sul";
             })},
       kSame,
       false},
      {"both without artist",
       with(song, [](PrintRow& r) { r.artist = ""; }),
       {with(song, [](PrintRow& r) { r.artist = ""; })},
       kSame,
       true},
      {"a video is no copy of an audio track",
       song,
       {with(song, [](PrintRow& r) { r.mediaType = "video"; })},
       kUndecided,
       false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM tracks"));
    answers_.clear();
    asked_.clear();
    const int64_t id = Insert(c.track);
    std::vector<int64_t> others;
    for (const PrintRow& o : c.others) {
      others.push_back(Insert(o));
      answers_[{id, others.back()}] = c.answer;
    }
    auto got = rule_->otherCopyExists(Ctx(), nullptr, PrintDeadline(), TrackOf(id));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(LastCopyTest, CandidatesInTurn) {
  const int64_t id = Insert({});
  const int64_t apart = Insert({});
  const int64_t undecided = Insert({});
  answers_[{id, apart}] = {false, true};
  // The first told apart, the next undecided: a copy, found at the second.
  auto got = rule_->otherCopyExists(Ctx(), nullptr, PrintDeadline(), TrackOf(id));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(asked_, (std::vector<std::pair<int64_t, int64_t>>{{id, apart}, {id, undecided}}));

  // Seen tracks are no copies any more, and are not asked about.
  asked_.clear();
  std::unordered_set<int64_t> seen = {undecided};
  got = rule_->otherCopyExists(Ctx(), &seen, PrintDeadline(), TrackOf(id));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(asked_, (std::vector<std::pair<int64_t, int64_t>>{{id, apart}}));

  // The fingerprint test gets the stored path, image, size and mtime.
  const int64_t part =
      Insert({.path = "/m/album.flac#2", .file = "/m/album.flac", .size = 77, .mtime = 12});
  PrintCandidate seen_as;
  LastCopies probe(*db_,
                   [&](const Ctx&, PrintDeadline, const PrintCandidate& a, const PrintCandidate&) {
                     seen_as = a;
                     return SameRecording{true, true};
                   });
  ASSERT_TRUE(probe.otherCopyExists(Ctx(), nullptr, PrintDeadline(), TrackOf(part)));
  EXPECT_EQ(seen_as, (PrintCandidate{.id = part,
                                     .path = "/m/album.flac#2",
                                     .file = "/m/album.flac",
                                     .size = 77,
                                     .mtime = 12}));
}

TEST_F(LastCopyTest, DatabaseErrorsAreReturned) {
  Track gone;
  gone.id = 999;
  gone.title = "Song";
  gone.durationMs = 1000;
  auto got = rule_->otherCopyExists(Ctx(), nullptr, PrintDeadline(), gone);
  EXPECT_FALSE(got);
  // A track that cannot have a copy needs no database.
  gone.title = "";
  got = rule_->otherCopyExists(Ctx(), nullptr, PrintDeadline(), gone);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(LastCopyTest, MarkLastCopies) {
  // Three recordings, each held twice (x, y) or once (z); everything
  // undecided, so a look-alike that is still indexed is a copy.
  const int64_t x1 = Insert({.title = "X"});
  const int64_t x2 = Insert({.title = "X"});
  const int64_t y1 = Insert({.title = "Y"});
  const int64_t y2 = Insert({.title = "Y"});
  const int64_t z = Insert({.title = "Z"});
  auto failed = [&](PreparedAction p) {
    p.preview.error = "refusé";
    p.preview.errorMsg = msg::Of(Error::Plain("refusé"));
    return p;
  };
  auto unchanged = [&](PreparedAction p) {
    p.preview.changes.clear();
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PreparedAction> actions;
    std::vector<std::vector<int64_t>> want;  // lastCopies per action
  };
  std::vector<Case> cases;
  cases.push_back(
      {"both copies in one action: the later is marked", {Action("remove", {x1, x2})}, {{x2}}});
  cases.push_back({"one copy removed", {Action("remove", {x1})}, {{}}});
  cases.push_back({"the only copy", {Action("trash", {z})}, {{z}}});
  cases.push_back({"remove actions before trash actions",
                   {Action("trash", {x1}), Action("remove", {x2})},
                   {{x1}, {}}});
  cases.push_back({"a track in two actions is examined in the first only",
                   {Action("remove", {z}), Action("remove", {z, y1})},
                   {{z}, {}}});
  cases.push_back({"actions with an error or no change are skipped",
                   {failed(Action("remove", {z})), unchanged(Action("remove", {y1, y2})),
                    Action("remove", {y2})},
                   {{}, {}, {}}});
  cases.push_back({"other types are not examined",
                   {Action("move", {z}), Action("tags", {z}), Action("playlist", {z})},
                   {{}, {}, {}}});
  cases.push_back({"over several actions",
                   {Action("trash", {y2}), Action("remove", {x1, y1}), Action("remove", {x2})},
                   {{y2}, {}, {x2}}});
  for (Case& c : cases) {
    rule_->markLastCopies(Ctx(), c.actions);
    ASSERT_EQ(c.actions.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.actions[i].preview.lastCopies, c.want[i]) << c.name << ", action " << i;
    }
  }
}

TEST_F(LastCopyTest, OneDeadlineForTheWholePreview) {
  std::vector<int64_t> ids;
  for (const char* t : {"A", "A", "B", "B", "C", "C"}) ids.push_back(Insert({.title = t}));
  step_ = std::chrono::seconds(15);  // each question takes 15 s on the clock
  const auto start = clock_.Now();
  std::vector<PreparedAction> actions = {Action("remove", {ids[0], ids[2]}),
                                         Action("trash", {ids[4]})};
  rule_->markLastCopies(Ctx(), actions);
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(deadlines_, (std::set<PrintDeadline>{start + std::chrono::seconds(20)}));
}

// The rule over the real fingerprint store, whose computations take 15 s on
// the test's clock: the preview stops computing once its 20 s are over and
// then takes the look-alikes for copies; the apply computes what it needs.
TEST_F(LastCopyTest, PreviewStopsComputingAfterItsDeadline) {
  int computed = 0;
  std::map<std::string, uint32_t> seeds;
  PrintFinder store(
      *db_, {.compute = [&](const std::string& path) -> Result<std::optional<audioprint::Print>> {
               ++computed;
               clock_.Advance(std::chrono::seconds(15));
               return std::optional(testing::RandomPrint(seeds.at(path)));
             },
             .clock = &clock_});
  LastCopies rule(
      *db_,
      [&](const Ctx& ctx, PrintDeadline d, const PrintCandidate& a, const PrintCandidate& b) {
        return store.sameRecording(ctx, d, a, b);
      },
      clock_);
  // Three pairs of look-alikes, each of two recordings.
  std::vector<int64_t> ids;
  for (const char* t : {"A", "B", "C"}) {
    for (int i = 0; i < 2; ++i) {
      std::string path = std::string("/m/") + t + std::to_string(i) + ".flac";
      seeds[path] = static_cast<uint32_t>(seeds.size() + 1);
      ids.push_back(Insert({.title = t, .path = path}));
    }
  }
  std::vector<PreparedAction> actions = {Action("remove", {ids[0], ids[2], ids[4]})};
  rule.markLastCopies(Ctx(), actions);
  // A computed at 0 s and its look-alike at 15 s: told apart, so A is the
  // last copy; nothing more is computed after 20 s.
  EXPECT_EQ(actions[0].preview.lastCopies, std::vector<int64_t>{ids[0]});
  EXPECT_EQ(computed, 2);

  // The apply has no deadline: every one of them is a last copy.
  for (int64_t id : {ids[0], ids[2], ids[4]}) {
    auto other = rule.otherCopyExists(Ctx(), nullptr, PrintDeadline(), TrackOf(id));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << id;
  }
  EXPECT_EQ(computed, 6);  // A's prints were stored by the preview
}

// End to end: real encodings scanned into a library, fingerprinted by the
// store, through the plan routes. Recording A as FLAC ("Chanson") and MP3
// ("Chanson (Remastered)"), recording B as MP3 ("Chanson") and later as
// Opus, all by "Vento Sul" and 30 s long.
class LastCopyMediaTest : public testing::LibraryFixture {
 protected:
  void Put(const std::string& name) {
    std::filesystem::copy_file(testutil::FixtureDir("lastcopy") + "/" + name,
                               dir_ / ("music/" + name));
  }
  void Scan() {
    auto r = core_->scanner().Scan(Ctx(), lib_);
    ASSERT_TRUE(r) << r.error().Text();
  }
  int64_t Id(const std::string& name) {
    auto r = core_->Database().QueryRow("SELECT id FROM tracks WHERE path = ?",
                                        std::string(dir_ / ("music/" + name)));
    return r ? r->Int(0) : 0;
  }
  Json Ids(const std::vector<std::string>& names) {
    Json ids = Json::array();
    for (const std::string& n : names) ids.push_back(Id(n));
    return ids;
  }
  // The last copies that the preview of one removal lists.
  Json Preview(const std::vector<std::string>& names) {
    Json body = {{"actions", {{{"type", "remove"}, {"ids", Ids(names)}}}}};
    testing::Answer a = Call("POST", "/api/v1/plans/preview", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    if (!a.json.is_array() || a.json.empty()) return nullptr;
    return a.json[0].value("lastCopies", Json::array());
  }
  Json Apply(const std::vector<std::string>& names, const std::vector<std::string>& allowed = {}) {
    Json body = {{"actions", {{{"type", "remove"}, {"ids", Ids(names)}}}}};
    if (!allowed.empty()) body["allowLastCopy"] = Ids(allowed);
    testing::Answer a = Call("POST", "/api/v1/plans/apply", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }
  static std::string FirstError(const Json& result) {
    if (!result.contains("errors") || result["errors"].empty()) return "";
    return result["errors"][0].value("error", "");
  }
};

TEST_F(LastCopyMediaTest, TwoEncodingsOfOneRecordingAreCopies) {
  for (const char* f : {"a.flac", "a.mp3", "b.mp3"}) Put(f);
  Scan();
  const int64_t a_flac = Id("a.flac"), b_mp3 = Id("b.mp3");

  // B has look-alikes, but none of its recording.
  EXPECT_EQ(Preview({"b.mp3"}), Json::array({b_mp3}));
  EXPECT_EQ(Preview({"a.mp3"}), Json::array());
  EXPECT_EQ(Preview({"a.flac"}), Json::array());
  EXPECT_EQ(Preview({"a.mp3", "a.flac"}), Json::array({a_flac}));
  // Every print was stored on the way.
  auto stored = core_->Database().QueryRow("SELECT COUNT(*) FROM audioprints WHERE state = 1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Int(0), 3);

  // The apply keeps B, unless allowed; its file stays on disk.
  Json r = Apply({"b.mp3"});
  EXPECT_EQ(r["applied"], 0);
  EXPECT_EQ(FirstError(r), "Chanson : dernière copie dans la bibliothèque, gardée");
  EXPECT_EQ(Id("b.mp3"), b_mp3);
  r = Apply({"b.mp3"}, {"b.mp3"});
  EXPECT_EQ(r["applied"], 1) << r.dump();
  EXPECT_EQ(Id("b.mp3"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "music/b.mp3"));

  // Both copies of A in one removal: the first goes, the second stays.
  r = Apply({"a.mp3", "a.flac"});
  EXPECT_EQ(FirstError(r), "Chanson : dernière copie dans la bibliothèque, gardée");
  EXPECT_EQ(Id("a.mp3"), 0);
  EXPECT_EQ(Id("a.flac"), a_flac);
}

TEST_F(LastCopyMediaTest, ALookAlikeWithoutAPrintCountsAsACopy) {
  for (const char* f : {"a.flac", "a.mp3", "b.mp3", "b.opus"}) Put(f);
  Scan();
  ASSERT_NE(Id("b.opus"), 0);
  EXPECT_EQ(Preview({"a.mp3", "a.flac"}), Json::array());
  EXPECT_EQ(Preview({"b.mp3"}), Json::array());
  // The Opus file is never printed.
  auto opus = core_->Database().QueryRow("SELECT COUNT(*) FROM audioprints WHERE track_id = ?",
                                         Id("b.opus"));
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->Int(0), 0);
}

}  // namespace
}  // namespace sumbra
