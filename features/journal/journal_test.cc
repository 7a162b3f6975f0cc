/*
 * Exercises the journal through a Core with its database and routes: entries are recorded through
 * contexts, then read back as rows, as batches and as JSON answers. The tests also pin the stored
 * form of the payloads that the organize and radio features record, since description and undo
 * depend on reading it back. RecordTags and FieldsAndChanges cover how a tag edit is reduced to
 * the fields that changed. DescribeEntry compares the French wording word for word, so a change of
 * text there must be made in both places.
 */
#include "features/journal/journal.h"

#include <gtest/gtest.h>

#include "core/msg/msg_json.h"
#include "features/api_testutil.h"
#include "features/library/tagfields.h"
#include "features/organize/edit.h"
#include "features/organize/move.h"
#include "features/organize/organize.h"
#include "features/organize/placing.h"
#include "features/organize/plan.h"
#include "features/radio/radio.h"

namespace sumbra {
namespace {

using testing::Answer;

class JournalTest : public testing::LibraryFixture {
 protected:
  Journal& journal() { return core_->journal(); }
  Ctx Batch(const std::string& title = "Tags modifiés") {
    // The title gets a message code of its own, so the row stores a message as well as text. Each
    // call makes a separate batch.
    return withBatch(Ctx(), journal(), msg::Make("journal.tagsEdited", title), "manual");
  }
  int64_t Count(const std::string& table) {
    // A table name cannot be bound as a parameter, hence the concatenation; callers pass literals.
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(r);
    // No real count is -1, so a failed query cannot pass for an empty table.
    return r ? r->Int(0) : -1;
  }
};

TEST_F(JournalTest, BatchRowComesWithTheFirstEntry) {
  // No batch, or an empty one: nothing.
  recordEntry(Ctx(), "move", 1, Json(moveData{"/a/x.mp3", "/a/y.mp3"}));
  recordEntry(withoutBatch(Ctx()), "move", 1, Json(moveData{"/a/x.mp3", "/a/y.mp3"}));
  EXPECT_EQ(Count("journal_batches"), 0);

  Ctx ctx = Batch();
  // Copies the shared pointer, so b follows the same batch that the context records into and sees
  // its id change from 0.
  auto b = *ctx.Value(batchKey);
  EXPECT_EQ(b->ID(), 0);
  EXPECT_EQ(Count("journal_batches"), 0);
  recordEntry(ctx, "move", 5, Json(moveData{"/a/x.mp3", "/a/y.mp3"}));
  recordEntry(ctx, "file", 0, Json(fileMoveData{"/a/cover.jpg", "/b/cover.jpg"}));
  // A negative track id, to show that it is stored as NULL just like the 0 of the entry before.
  recordEntry(ctx, "playlist", -3, Json(playlistData{4, "Soir", 2}));
  EXPECT_GT(b->ID(), 0);
  EXPECT_EQ(Count("journal_batches"), 1);

  auto rows = journal().journalRows(Ctx(), b->ID());
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->first.title, "Tags modifiés");
  EXPECT_EQ(rows->first.source, "manual");
  ASSERT_TRUE(rows->first.titleMsg);
  EXPECT_EQ(rows->first.titleMsg->Code(), "journal.tagsEdited");
  EXPECT_EQ(rows->first.counts,
            (std::map<std::string, int64_t>{{"file", 1}, {"move", 1}, {"playlist", 1}}));
  ASSERT_EQ(rows->second.size(), 3u);
  EXPECT_EQ(rows->second[0].kind, "move");
  EXPECT_EQ(rows->second[0].trackId, 5);
  EXPECT_EQ(rows->second[1].trackId, 0);  // stored as NULL
  EXPECT_EQ(rows->second[2].trackId, 0);
  auto nulls =
      core_->Database().QueryRow("SELECT COUNT(*) FROM journal_entries WHERE track_id IS NULL");
  ASSERT_TRUE(nulls);
  // The entries given 0 and -3; the one for track 5 keeps its id.
  EXPECT_EQ(nulls->Int(0), 2);
  // Entries in recording order, numbered from 1.
  auto seqs = core_->Database().QueryRow("SELECT group_concat(seq) FROM journal_entries");
  ASSERT_TRUE(seqs);
  EXPECT_EQ(seqs->Text(0), "1,2,3");

  // A plain title keeps no message.
  Ctx plain = withBatch(Ctx(), journal(), msg::Raw("Mon plan"), "assistant");
  // This second batch is the newer one, so List puts it at index 0 and the first batch at index 1.
  recordEntry(plain, "remove", 1, Json(removeData{"/a/z.mp3", lib_, "Z"}));
  auto list = journal().List(Ctx(), 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].title, "Mon plan");
  EXPECT_FALSE((*list)[0].titleMsg);
  // The key is left out altogether for a plain title, not written as null.
  EXPECT_EQ(Json((*list)[0]).count("titleMsg"), 0u);
  EXPECT_EQ((*list)[1].counts.at("move"), 1);
}

TEST_F(JournalTest, PayloadKeys) {
  struct Case {
    Json payload;
    const char* json;
  };
  // These keys are what existing rows hold, so renaming one would leave older entries unreadable.
  // The first two cases show that the retitling fields are written only when a move has retitled
  // the track. The radio case shows the station's text embedded as an object rather than as a
  // quoted string, and the last one that a cleared year stays present as an empty value.
  const Case cases[] = {
      {Json(moveData{"/a", "/b"}), R"({"from":"/a","to":"/b"})"},
      {Json(moveData{"/a", "/b", true, "T", 1999}),
       R"({"from":"/a","to":"/b","retitled":true,"title":"T","year":1999})"},
      {Json(trashData{{{"/a.mp3", "/t/a.mp3"}, {"/a.srt", "/t/a.srt"}}, 3, "A"}),
       R"({"files":[{"from":"/a.mp3","to":"/t/a.mp3"},{"from":"/a.srt","to":"/t/a.srt"}],"libraryId":3,"title":"A"})"},
      {Json(removeData{"/a.mp3", 3, "A"}), R"({"path":"/a.mp3","libraryId":3,"title":"A"})"},
      {Json(playlistData{4, "Soir", 2}), R"({"id":4,"name":"Soir","count":2})"},
      {Json(radioData{7, R"({"id":3,"name":"FIP"})"}),
       R"({"user":7,"station":{"id":3,"name":"FIP"}})"},
      {Json(tagsData{{{"year", "1999"}}, {{"year", ""}}}),
       R"({"before":{"year":"1999"},"after":{"year":""}})"},
  };
  // Json is nlohmann's ordered_json, whose objects compare in sequence, so the order of the keys
  // is checked along with their names.
  for (const Case& c : cases) EXPECT_EQ(c.payload, Json::parse(c.json)) << c.json;

  moveData m;
  ASSERT_TRUE(readPayload(R"({"from":"/a","to":"/b","retitled":true,"title":"T","year":1999})", m));
  EXPECT_TRUE(m.retitled);
  EXPECT_EQ(m.year, 1999);
  trashData t;
  // Taken by position: a case inserted before the trash one would shift this index.
  ASSERT_TRUE(readPayload(cases[2].json, t));
  ASSERT_EQ(t.files.size(), 2u);
  EXPECT_EQ(t.files[1].to, "/t/a.srt");
  tagsData bad;
  EXPECT_FALSE(readPayload("not json", bad));
  // Well-formed JSON is not enough: a number where a field's text is expected makes the payload
  // unreadable.
  EXPECT_FALSE(readPayload(R"({"before":{"title":3}})", bad));
}

TEST_F(JournalTest, RecordTags) {
  Track before;
  before.id = 9;
  before.title = "Mar";
  before.artist = "A";
  before.year = 1999;
  struct Case {
    const char* name;
    // The tags given to the file, by tag name; an empty list of values clears the tag.
    tags::TagMap written;
    Track after;
    const char* payload;  // "" when nothing is recorded
  };
  Track same = before;
  Track artist = before;
  artist.artist = "B";
  Track cleared = before;
  cleared.year = 0;
  Track retitled = before;
  retitled.title = "Cais";
  // A field is recorded only when it was both written and changed. In the second case TITLE is
  // written with the same "Mar" and drops out, leaving the artist. In the last one the title
  // differs, but only ARTIST was written, so there is no entry. DATE stands for the year, whose 0
  // is recorded as empty text.
  const Case cases[] = {
      {"nothing changed", {{"TITLE", {"Mar"}}, {"ARTIST", {"A"}}}, same, ""},
      {"one field of two",
       {{"TITLE", {"Mar"}}, {"ARTIST", {"B"}}},
       artist,
       R"({"before":{"artist":"A"},"after":{"artist":"B"}})"},
      {"cleared year",
       {{"DATE", {}}},
       cleared,
       R"({"before":{"year":"1999"},"after":{"year":""}})"},
      {"changed but not written", {{"ARTIST", {"A"}}}, retitled, ""},
  };
  for (const Case& c : cases) {
    // A new batch for each case, so an id above 0 can only come from this case's own entry.
    Ctx ctx = Batch();
    recordTags(ctx, c.written, before, c.after);
    auto b = *ctx.Value(batchKey);
    // Tests the first character: an empty text marks the cases that must record nothing, and an id
    // still at 0 proves that not even the batch's row was made.
    if (*c.payload == 0) {
      EXPECT_EQ(b->ID(), 0) << c.name;
      continue;
    }
    ASSERT_GT(b->ID(), 0) << c.name;
    auto rows = journal().journalRows(Ctx(), b->ID());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->second.size(), 1u);
    EXPECT_EQ(rows->second[0].kind, "tags");
    EXPECT_EQ(rows->second[0].trackId, 9);
    EXPECT_EQ(Json::parse(rows->second[0].data), Json::parse(c.payload)) << c.name;
  }
}

TEST_F(JournalTest, FieldsAndChanges) {
  Track t;
  t.title = "T";
  t.year = 0;
  t.trackNumber = 7;
  fieldTable f = trackFields(t);
  // Unset fields are in the table too, as empty text, so the size does not depend on the track.
  EXPECT_EQ(f.size(), 10u);
  EXPECT_EQ(f["year"], "");
  EXPECT_EQ(f["trackNumber"], "7");
  // One input for each rule: an empty title is a change to empty, a padded number is trimmed, text
  // that is no number gives 0, and an unknown name is ignored. Fields not mentioned stay unset,
  // which is different from being cleared.
  TrackChanges c =
      changesFromFields({{"title", ""}, {"year", " 1999 "}, {"discNumber", "x"}, {"other", "1"}});
  EXPECT_EQ(c.title, std::optional<std::string>(""));
  EXPECT_EQ(c.year, std::optional<int64_t>(1999));
  EXPECT_EQ(c.discNumber, std::optional<int64_t>(0));
  EXPECT_FALSE(c.artist);
  EXPECT_FALSE(c.trackNumber);
  // Pins the order of the table as well as its content: the year's tag is at index 7 and the
  // title's field at 0.
  EXPECT_EQ(tagFieldTable[7].tag, std::string("DATE"));
  EXPECT_EQ(fieldLabel(tagFieldTable[0]).French(), "Titre");
}

TEST_F(JournalTest, DescribeEntry) {
  // A row that exists, so that the tags descriptions can open with its title; the id 424242 below
  // has none and falls back to its number.
  int64_t track = Insert({.title = "Cais"});
  struct Case {
    const char* kind;
    int64_t track;
    std::string payload;
    const char* code;
    std::string french;
  };
  // A move within one folder reads as a rename with bare file names, and across folders as a move
  // with full paths. In the first tags case `after` names the year first, yet the title is told
  // first. A trash entry without files falls back on its title, and playlist counts of 0 and 1
  // both take the singular.
  const Case cases[] = {
      {"file", 0, R"({"from":"/m/a/cover.jpg","to":"/m/b/cover.jpg"})", "journal.folderImageMoved",
       "Image du dossier déplacée : /m/a/cover.jpg → /m/b/cover.jpg"},
      {"move", track, R"({"from":"/m/a/x.mp3","to":"/m/a/y.mp3"})", "journal.renamed",
       "Renommé : x.mp3 → y.mp3"},
      {"move", track, R"({"from":"/m/a/x.mp3","to":"/m/b/x.mp3"})", "journal.moved",
       "Déplacé : /m/a/x.mp3 → /m/b/x.mp3"},
      {"tags", track,
       R"({"before":{"title":"Mar","year":"1999"},"after":{"year":"","title":"Cais"}})",
       "journal.tagsEntry", "Cais — Titre : « Mar » → « Cais », Année : « 1999 » → «  »"},
      {"tags", 424242, R"({"before":{},"after":{"artist":"B"}})", "journal.tagsEntry",
       "morceau 424242 — Artiste : «  » → « B »"},
      {"trash", track, R"({"files":[{"from":"/m/a.mp3","to":"/t/a.mp3"}],"title":"A"})",
       "journal.trashed", "Mis à la corbeille : /m/a.mp3"},
      {"trash", track, R"({"files":[],"title":"A"})", "journal.trashed", "Mis à la corbeille : A"},
      {"remove", track, R"({"path":"/m/a.mp3"})", "journal.removed",
       "Retiré de la bibliothèque : /m/a.mp3"},
      {"playlist", 0, R"({"id":1,"name":"Soir","count":1})", "journal.playlistCreated",
       "Playlist « Soir » créée (1 morceau)"},
      {"playlist", 0, R"({"id":1,"name":"Soir","count":0})", "journal.playlistCreated",
       "Playlist « Soir » créée (0 morceau)"},
      {"playlist", 0, R"({"id":1,"name":"Soir","count":12})", "journal.playlistCreated",
       "Playlist « Soir » créée (12 morceaux)"},
      {"radio_add", 0, R"({"user":1,"station":{"name":"FIP"}})", "journal.radioAdded",
       "Radio ajoutée aux favoris : FIP"},
      {"radio_remove", 0, R"({"user":1,"station":{"name":"FIP"}})", "journal.radioRemoved",
       "Radio retirée des favoris : FIP"},
      {"move", track, "not json", "journal.renamed", "Renommé : . → ."},  // no path: "."
      {"mystery", 0, "{}", "text", "mystery"},
  };
  for (const Case& c : cases) {
    msg::Msg m = journal().describeEntry(Ctx(), c.kind, c.track, c.payload);
    EXPECT_EQ(m.Code(), c.code) << c.kind << " " << c.payload;
    EXPECT_EQ(m.French(), c.french) << c.kind << " " << c.payload;
  }
}

TEST_F(JournalTest, Routes) {
  Ctx ctx = Batch();
  int64_t track = Insert({.title = "Cais"});
  recordEntry(ctx, "tags", track, Json(tagsData{{{"title", "Mar"}}, {{"title", "Cais"}}}));
  // Six batches of one entry each, newer than the one above, make seven in all; a limit of 5 must
  // therefore cut whole batches.
  for (int i = 0; i < 6; ++i) {
    recordEntry(withBatch(Ctx(), journal(), msg::Raw("b"), "manual"), "remove", 0,
                Json(removeData{"/x", 1, "x"}));
  }
  // Read only after recording, because the id is 0 until the first entry.
  int64_t id = (*ctx.Value(batchKey))->ID();
  struct Case {
    const char* query;
    size_t want;
  };
  // Zero, negative and unreadable limits all mean the default, which is above seven.
  for (Case c : {Case{"", 7}, Case{"?limit=0", 7}, Case{"?limit=-2", 7}, Case{"?limit=x", 7},
                 Case{"?limit=5", 5}}) {
    Answer a = Call("GET", std::string("/api/v1/journal") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json.size(), c.want) << c.query;
  }
  Answer list = Call("GET", "/api/v1/journal");
  // The tags batch was recorded first, so it comes last in a list that starts with the newest.
  EXPECT_EQ(list.json.back()["title"], "Tags modifiés");
  EXPECT_EQ(list.json.back()["source"], "manual");
  EXPECT_EQ(list.json.back()["counts"], Json::parse(R"({"tags":1})"));
  EXPECT_FALSE(list.json.back().contains("undone"));

  Answer one = Call("GET", "/api/v1/journal/" + std::to_string(id));
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(one.json["entries"].size(), 1u);
  EXPECT_EQ(one.json["entries"][0]["description"], "Cais — Titre : « Mar » → « Cais »");
  EXPECT_EQ(one.json["entries"][0]["trackId"], track);
  EXPECT_EQ(one.json["entries"][0]["descriptionMsg"]["code"], "journal.tagsEntry");

  Answer missing = Call("GET", "/api/v1/journal/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "modification introuvable dans l'historique");
  // An id that is not a number is refused as a bad request, unlike a well-formed id that names no
  // batch.
  EXPECT_EQ(Call("GET", "/api/v1/journal/abc").status, 400);
}

}  // namespace
}  // namespace sumbra
