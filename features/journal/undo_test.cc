/*
 * Drives the undo of journal batches from recording to reply. Each batch is recorded through a
 * context that carries it, then undone over HTTP or by a direct UndoBatch call. The results are
 * read back from the reply, the journal's rows and the track itself. The tests share the fixture's
 * library and journal helpers, and a batch can be undone once, so a new one is recorded for each
 * scenario. The last test needs no database: it checks how a set of track changes becomes tags.
 */
#include <gtest/gtest.h>

#include "features/api_testutil.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/organize/edit.h"
#include "features/organize/organize.h"
#include "features/organize/plan.h"

namespace sumbra {
namespace {

using testing::Answer;

class UndoTest : public testing::LibraryFixture {
 protected:
  // A batch of the given entries (kind, track, payload).
  int64_t Batch(const std::vector<std::tuple<std::string, int64_t, Json>>& entries) {
    // The batch travels in the context: recordEntry gets no id, and the id returned below is read
    // from the same context.
    Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("lot"), "manual");
    for (const auto& [kind, track, payload] : entries) recordEntry(ctx, kind, track, payload);
    return (*ctx.Value(batchKey))->ID();
  }
  Answer Undo(int64_t id) {
    return Call("POST", "/api/v1/journal/" + std::to_string(id) + "/undo");
  }
  int64_t Batches() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM journal_batches");
    // A failed query gives -1, which no COUNT(*) can, so it is not mistaken for an empty journal.
    return r ? r->Int(0) : -1;
  }
};

// What an undo counts and reports, by the batch and what changed since.
TEST_F(UndoTest, EntriesAgainstWhatChangedSince) {
  // The stored values already differ from what the entries below claim to have left: title "Autre"
  // against "Cais", year 2001 against "1999". The undo sees that as a later edit, so the cases
  // need no second edit.
  int64_t autre = Insert({.title = "Autre", .year = 2001});
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int64_t, Json>> entries;
    int64_t undone;
    std::vector<std::string> errors;
  };
  // Errors are expected newest entry first: in the last case 987655 was recorded after 987654 and
  // so is reported before it, while the playlist entry between them still counts 1. Playlists 5
  // and 6 were never created here, and a missing playlist counts as undone.
  const Case cases[] = {
      {"title edited again",
       {{"tags", autre, Json(tagsData{{{"title", "Mar"}}, {{"title", "Cais"}}})}},
       0,
       {"Autre : Titre modifié depuis, laissé tel quel"}},
      {"two fields, listed by their labels",
       {{"tags", autre,
         Json(tagsData{{{"title", "Mar"}, {"year", ""}}, {{"title", "Cais"}, {"year", "1999"}}})}},
       0,
       {"Autre : Année, Titre modifié depuis, laissé tel quel"}},
      {"a field the table does not know",
       {{"tags", autre, Json(tagsData{{{"mood", "a"}}, {{"mood", "b"}}})}},
       0,
       {"Autre : mood modifié depuis, laissé tel quel"}},
      {"track gone",
       {{"tags", 987654, Json(tagsData{{}, {{"title", "X"}}})}},
       0,
       {"morceau 987654 : introuvable"}},
      {"payload that does not read",
       {{"tags", autre, Json("x")}},
       0,
       {"entrée de l'historique illisible"}},
      {"playlists deleted since count",
       {{"playlist", 0, Json(playlistData{5, "Soir", 1})},
        {"playlist", 0, Json(playlistData{6, "Matin", 2})}},
       2,
       {}},
      {"failures do not stop the walk",
       {{"tags", 987654, Json(tagsData{{}, {{"title", "X"}}})},
        {"playlist", 0, Json(playlistData{5, "Soir", 1})},
        {"tags", 987655, Json(tagsData{{}, {{"title", "Y"}}})}},
       1,
       {"morceau 987655 : introuvable", "morceau 987654 : introuvable"}},
  };
  // The cases share one track and none may change it, since the expected messages rest on its
  // title staying "Autre".
  for (const Case& c : cases) {
    int64_t id = Batch(c.entries);
    ASSERT_GT(id, 0) << c.name;
    int64_t before = Batches();
    Answer a = Undo(id);
    // Entries that could not be reversed are told in the body; the status is 200 even when nothing
    // was undone.
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.json["undone"], c.undone) << c.name;
    EXPECT_EQ(a.json["errors"], Json(c.errors)) << c.name;
    EXPECT_EQ(a.json["errorsMsg"].size(), c.errors.size()) << c.name;
    EXPECT_EQ(Batches(), before) << c.name;  // the undo journals nothing
    // Marked undone even when entries failed.
    Answer again = Undo(id);
    EXPECT_EQ(again.status, 409) << c.name;
    EXPECT_EQ(again.json["error"], "cette modification a déjà été annulée");
    Answer shown = Call("GET", "/api/v1/journal/" + std::to_string(id));
    // Only the key's presence is checked, as its value is the time of the undo.
    EXPECT_TRUE(shown.json.contains("undone")) << c.name;
  }
  // The loop's batches are all marked by now, so the code of the message needs a fresh one.
  Answer changed = Undo(Batch({{"tags", autre, Json(tagsData{{}, {{"title", "Cais"}}})}}));
  EXPECT_EQ(changed.json["errorsMsg"][0]["code"], "journal.changedSince");
}

TEST_F(UndoTest, Statuses) {
  // A well-formed id that names no batch gives 404; one that is not a number gives 400.
  EXPECT_EQ(Undo(424242).status, 404);
  EXPECT_EQ(Code(Undo(424242)), "journal.notFound");
  EXPECT_EQ(Call("POST", "/api/v1/journal/abc/undo").status, 400);
}

// An entry of a kind that no feature registered is reported, never counted
// as undone; nothing of its batch is undone and the batch stays not undone.
TEST_F(UndoTest, UnknownKindLeavesTheBatchNotUndone) {
  int64_t autre = Insert({.title = "Autre"});
  // The title is still "Autre", as this entry left it, so alone it could be reversed to "Mar".
  // That it is not shows that all kinds are checked before the first reversal.
  int64_t id = Batch({{"tags", autre, Json(tagsData{{{"title", "Mar"}}, {{"title", "Autre"}}})},
                      {"mystery", 0, Json::object()}});
  // The second round would get 409 if the first had marked the batch.
  for (int round = 0; round < 2; ++round) {
    Answer a = Undo(id);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["undone"], 0) << round;
    EXPECT_EQ(a.json["errors"], Json::parse(R"(["type d'entrée inconnu : « mystery »"])")) << round;
    ASSERT_EQ(a.json["errorsMsg"].size(), 1u) << round;
    EXPECT_EQ(a.json["errorsMsg"][0]["code"], "journal.unknownKind") << round;
    auto track = core_->libraries().Track(Ctx(), autre);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->title, "Autre") << round;  // the tags entry left alone
    auto rows = core_->journal().journalRows(Ctx(), id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->first.undone, "") << round;
    EXPECT_FALSE(Call("GET", "/api/v1/journal/" + std::to_string(id)).json.contains("undone"));
  }
}

TEST_F(UndoTest, CancelledBeforeTheMarkLeavesTheBatch) {
  int64_t id = Batch({{"playlist", 0, Json(playlistData{5, "Soir", 1})}});
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancelled before the call, so the test does not pin where UndoBatch gives up, only that it
  // fails and leaves no mark.
  cancel.Cancel();
  auto r = core_->journal().UndoBatch(ctx, id);
  EXPECT_FALSE(r);
  auto rows = core_->journal().journalRows(Ctx(), id);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->first.undone, "");
  EXPECT_EQ(Undo(id).status, 200);
}

// Two undos of one batch at once: one walks it, the other finds it undone.
TEST_F(UndoTest, TwoAtOnce) {
  int64_t id = Batch({{"playlist", 0, Json(playlistData{5, "Soir", 1})}});
  int ok = 0, conflict = 0;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = core_->journal().UndoBatch(Ctx(), id);
      // Taken after UndoBatch returns: it guards the counters alone and lets the four calls
      // overlap.
      std::lock_guard lock(mu);
      if (r) ++ok;
      if (!r && Is(r.error(), ErrAlreadyUndone())) ++conflict;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  // With one success this accounts for all four threads, so a failure of another sort would show
  // as a missing conflict.
  EXPECT_EQ(conflict, 3);
}

// A field that is set but empty, or a number set to 0, gives its tag an empty list, while an unset
// field gives no tag at all. Artwork is set here and yet absent from the map.
TEST(TrackChangesTest, Tags) {
  TrackChanges c;
  c.title = "";
  c.artist = "A";
  c.year = 0;
  c.trackNumber = 7;
  c.artwork = std::vector<uint8_t>{1};
  tags::TagMap want = {{"TITLE", {}}, {"ARTIST", {"A"}}, {"DATE", {}}, {"TRACKNUMBER", {"7"}}};
  EXPECT_EQ(c.tags(), want);
  EXPECT_TRUE(TrackChanges().tags().empty());
}

}  // namespace
}  // namespace sumbra
