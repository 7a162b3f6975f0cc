/*
 * Tests plans, lists of actions on library tracks, from the reading of tag values through preview
 * and application to undo. Most requests go through the HTTP API of the scan fixture, and their
 * effects are read back from the answers, the files on disk, the FLAC tags, the track rows and the
 * journal. The tables hold requests and expected answers as JSON text, in which Fill puts the
 * track ids known only at run time. The preview cases share one set of rows, since a preview must
 * write nothing, whereas the application cases rebuild the library before each run. Tests that
 * apply a plan to files copy fixtures in first, then scan, since ids exist only after the scan.
 */
#include "features/organize/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/base/json.h"
#include "core/msg/msg_json.h"
#include "features/api_testutil.h"
#include "features/journal/journal.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// Replaces each "$X" of the table by the text of `ids[X]`.
std::string Fill(std::string text, const std::map<char, std::string>& ids) {
  // The search resumes after the inserted text, so a value is not itself expanded. With S = 12,
  // "[$S]" has its '$' at 1, becomes "[12]", and the search goes on from 3.
  for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
    // A '$' that ends the text is harmless: std::string gives '\0' at index size(), which is not
    // among the keys used here.
    auto it = ids.find(text[at + 1]);
    if (it == ids.end()) {
      // An unknown key stays as written; stepping over its '$' keeps the loop from finding the
      // same one again.
      ++at;
      continue;
    }
    text.replace(at, 2, it->second);
    at += it->second.size();
  }
  return text;
}

// Number fields come out as plain decimal text, so "07" gives "7" and 1e3 gives "1000", and a zero
// in any of the year's spellings gives the empty text that clears the tag. A free text field such
// as the comment keeps a fraction that the year refuses. Tag names must match in letter case, and
// a table with nothing in it is an error rather than an empty change.
TEST(PlanFields, Values) {
  struct Case {
    const char* set;
    const char* want;  // the table as JSON, or the French error
  };
  const Case cases[] = {
      {R"({"year":0})", R"({"year":""})"},
      {R"({"year":"0"})", R"({"year":""})"},
      {R"({"year":"abc"})", "Année : nombre attendu, pas « abc »"},
      {R"({"year":-1})", "Année : nombre attendu, pas « -1 »"},
      {R"({"year":"-1"})", "Année : nombre attendu, pas « -1 »"},
      {R"({"year":2.5})", "Année : nombre attendu, pas « 2.5 »"},
      {R"({"year":"99999999999999999999"})",
       "Année : nombre attendu, pas « 99999999999999999999 »"},
      {R"({"year":true})", "valeur illisible pour Année"},
      {R"({"title":[]})", "valeur illisible pour Titre"},
      {R"({"title":{}})", "valeur illisible pour Titre"},
      {R"({"rating":5})", "tag inconnu : « rating »"},
      {R"({"Title":"x"})", "tag inconnu : « Title »"},
      {R"({})", "aucun tag à changer"},
      {"null", "aucun tag à changer"},
      {R"({"trackNumber":"07"})", R"({"trackNumber":"7"})"},
      {R"({"discNumber":"+5"})", R"({"discNumber":"5"})"},
      {R"({"discNumber":" 3 "})", R"({"discNumber":"3"})"},
      {R"({"year":1e3})", R"({"year":"1000"})"},
      {R"({"year":1972})", R"({"year":"1972"})"},
      {R"({"year":"-0"})", R"({"year":""})"},
      {R"({"comment":3})", R"({"comment":"3"})"},
      {R"({"comment":2.5})", R"({"comment":"2.5"})"},
      {R"({"comment":1e21})", R"({"comment":"1000000000000000000000"})"},
      {R"({"comment":0.1})", R"({"comment":"0.1"})"},
      {R"({"title":"  Cais  ","artist":null})", R"({"artist":"","title":"Cais"})"},
  };
  for (const Case& c : cases) {
    auto got = planFields(Json::parse(c.set));
    if (got) {
      // Both sides are compared as parsed JSON, so the spacing of the expected text does not
      // matter.
      EXPECT_EQ(Json(*got), Json::parse(c.want)) << c.set;
    } else {
      // An expected error is plain text and not JSON, so `want` is parsed only on the branch where
      // the conversion succeeded.
      EXPECT_EQ(got.error().Text(), c.want) << c.set;
    }
  }
  // The structured form carries the field as a nested message code, `field.year`, where the plain
  // text above shows its French name.
  auto bad = planFields(Json::parse(R"({"year":true})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(msg::ToJSON(msg::Of(bad.error())),
            Json::parse(R"({"code":"plan.badValue","args":[{"code":"field.year"}]})"));
}

// Paths given to the helpers are relative to the library folder. Put only copies a file: a scan
// must follow before Id can find its row.
class PlanTest : public testing::ScanFixture {
 protected:
  // copy_file creates no folders, hence the call before it, and throws when the target exists, so
  // a name can be used again only once the library has been emptied.
  void Put(const std::string& fixture, const std::string& rel) {
    std::filesystem::path to = Lib() + "/" + rel;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(testutil::FixtureDir("pathfromtags") + "/" + fixture, to);
  }
  // Gives 0 when the path has no row, which is why a test may check the id before relying on it.
  int64_t Id(const std::string& rel) { return Row(Lib() + "/" + rel).id; }
  // Takes the bare list of actions and wraps it, whereas Apply takes the whole body, because a
  // title, a source and allowLastCopy stand beside the actions there.
  testing::Answer Preview(const Json& actions) {
    return Call("POST", "/api/v1/plans/preview", Json{{"actions", actions}}.dump());
  }
  testing::Answer Apply(Json body) { return Call("POST", "/api/v1/plans/apply", body.dump()); }
  // Every file below the library, relative to it.
  std::set<std::string> Files() {
    // A set makes the comparison independent of the order in which the directory is walked. Hidden
    // folders are walked too, so files in the library's trash show up.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Lib())) {
      // The extra 1 drops the separator: below "/tmp/lib", of 8 characters, "/tmp/lib/A.flac" is
      // cut at 9 and gives "A.flac". Folders are left out, so an emptied one goes unnoticed.
      if (e.is_regular_file()) out.insert(e.path().string().substr(Lib().size() + 1));
    }
    return out;
  }
  // metaflac prints "NAME=value" and a line break for each match and nothing for an absent tag, so
  // an empty result means no such tag. It reads FLAC files only. The path is quoted because some
  // folders here have a space in their name.
  std::string Tag(const std::string& rel, const std::string& tag) {
    return RunCommand("metaflac --show-tag=" + tag + " " + ShellQuote(Lib() + "/" + rel)).out;
  }
};

// The tracks are rows put straight into the database with no media file behind them, so the
// "before" values of the changes can come only from the rows.
TEST_F(PlanTest, Previews) {
  std::map<char, std::string> ids;
  // The id is known once the row is inserted; it is kept as text, ready for Fill.
  auto put = [&](char key, testing::TrackRow row) { ids[key] = std::to_string(Insert(row)); };
  // The year and track number supply "before" values. A track with an artist is labelled "Song —
  // Vento Sul" in the changes, one without, like the next, by its title alone.
  put('S', {.path = Lib() + "/x.mp3",
            .title = "Song",
            .artist = "Vento Sul",
            .year = 1999,
            .number = 3,
            .durationMs = 30000});
  put('O', {.path = Lib() + "/Rock/y.mp3", .title = "Other"});
  put('V', {.path = Lib() + "/film.mkv", .title = "Film", .mediaType = "video"});
  // A part of a CUE sheet: its path is a name within the sheet, while `file` is the audio shared
  // by the whole album. Moving or trashing it would take the other parts along, so both are
  // refused, but its row may be removed or put in a playlist.
  put('P', {.path = Lib() + "/Album.cue#2", .title = "Part", .file = Lib() + "/Album.flac"});
  // A DVD title shares its disc image in the same way, but is refused with a message of its own.
  put('D', {.path = Lib() + "/Disc.iso#1",
            .title = "Titre 1",
            .mediaType = "video",
            .file = Lib() + "/Disc.iso"});
  // This file has no row, so a move onto its name can be refused only by looking at the disk.
  testutil::WriteText(Lib() + "/taken.mp3", "x");
  struct Case {
    const char* actions;
    // One object per action, in the order of the request. A refused action has an error and no
    // changes, and the actions after it are still examined.
    const char* want;
  };
  // A move keeps the extension of its file. For x.mp3, "taken.MP3" becomes "taken.mp3", which
  // exists, and "x" becomes the current path, so nothing changes; for y.mp3, "Rock/Song.flac"
  // becomes "Rock/Song.flac.mp3". One unsuitable track refuses its whole action, as the video
  // among the tags does. `index` counts from 0 but the message about a shared target counts from
  // 1: "action 2" is the one at index 1.
  const Case cases[] = {
      {"[]", "[]"},
      // Refusals.
      {R"([{"type":"move","ids":[$S],"to":"../x"}])",
       R"([{"index":0,"changes":[],"error":"destination hors de la bibliothèque",
            "errorMsg":{"code":"plan.outsideLibrary"}}])"},
      {R"([{"type":"tags","ids":[$S],"set":{"year":"abc"}}])",
       R"([{"index":0,"changes":[],"error":"Année : nombre attendu, pas « abc »",
            "errorMsg":{"code":"plan.numberExpected","args":[{"code":"field.year"},"abc"]}}])"},
      {R"([{"type":"Tags","ids":[$S],"set":{"year":1}}])",
       R"([{"index":0,"changes":[],"error":"type d'action inconnu : « Tags »",
            "errorMsg":{"code":"plan.unknownAction","args":["Tags"]}}])"},
      {R"([{"type":"tags"}])",
       R"([{"index":0,"changes":[],"error":"aucun morceau désigné",
            "errorMsg":{"code":"plan.noTrack"}}])"},
      {R"([{"type":"remove","ids":[$S,987654,987655]}])",
       R"([{"index":0,"changes":[],"error":"morceau 987654 introuvable",
            "errorMsg":{"code":"plan.trackNotFound","args":[987654]}}])"},
      {R"([{"type":"move","ids":[$S,$O],"to":"z"}])",
       R"([{"index":0,"changes":[],"error":"un déplacement concerne un seul fichier",
            "errorMsg":{"code":"plan.moveOne"}}])"},
      {R"([{"type":"move","ids":[$P],"to":"z"},{"type":"move","ids":[$D],"to":"z"},
           {"type":"trash","ids":[$S,$P]}])",
       R"([{"index":0,"changes":[],"error":"morceau d'un album en un seul fichier (feuille .cue) : le fichier contient tout l'album",
            "errorMsg":{"code":"cue.part"}},
           {"index":1,"changes":[],"error":"titre d'un DVD : le fichier contient tout le disque",
            "errorMsg":{"code":"dvd.title"}},
           {"index":2,"changes":[],"error":"morceau d'un album en un seul fichier (feuille .cue) : le fichier contient tout l'album",
            "errorMsg":{"code":"cue.part"}}])"},
      {R"([{"type":"tags","ids":[$S,$V],"set":{"genre":"Samba"}}])",
       R"([{"index":0,"changes":[],"error":"Film : les tags vidéo ne s'écrivent pas encore",
            "errorMsg":{"code":"plan.videoTags","args":["Film"]}}])"},
      {R"([{"type":"playlist","ids":[$S],"name":" \t "}])",
       R"([{"index":0,"changes":[],"error":"playlist sans nom",
            "errorMsg":{"code":"plan.playlistNoName"}}])"},
      {R"([{"type":"move","ids":[$S],"to":"taken.MP3"}])",
       R"([{"index":0,"changes":[],"error":"« taken.mp3 » existe déjà",
            "errorMsg":{"code":"file.exists","args":["taken.mp3"]}}])"},
      {R"([{"type":"move","ids":[$S],"to":"a/.hidden/b"},{"type":"move","ids":[$O],"to":"/./ /"}])",
       R"([{"index":0,"changes":[],"error":"nom invalide : « .hidden »",
            "errorMsg":{"code":"plan.badName","args":[".hidden"]}},
           {"index":1,"changes":[],"error":"destination vide",
            "errorMsg":{"code":"plan.emptyTarget"}}])"},
      // Targets differing in letter case only: the second names the first.
      {R"([{"type":"tags","ids":[$S],"set":{"genre":"Samba"}},
           {"type":"move","ids":[$S],"to":"New/Song"},{"type":"move","ids":[$O],"to":"new/SONG"}])",
       R"([{"index":0,"changes":[{"trackId":$S,"track":"Song — Vento Sul","field":"genre","before":"","after":"Samba"}]},
           {"index":1,"changes":[{"trackId":$S,"track":"Song — Vento Sul","field":"path","before":"x.mp3","after":"New/Song.mp3"}]},
           {"index":2,"changes":[],"error":"même destination que l'action 2",
            "errorMsg":{"code":"plan.sameTarget","args":[2]}}])"},
      // Moves.
      {R"([{"type":"move","ids":[$S],"to":"x"},{"type":"move","ids":[$S],"to":"x.mp3"},
           {"type":"move","ids":[$S],"to":"Rock/Album/01 Song.MP3"},
           {"type":"move","ids":[$O],"to":"Rock/Song.flac"}])",
       R"([{"index":0,"changes":[]},{"index":1,"changes":[]},
           {"index":2,"changes":[{"trackId":$S,"track":"Song — Vento Sul","field":"path","before":"x.mp3","after":"Rock/Album/01 Song.mp3"}]},
           {"index":3,"changes":[{"trackId":$O,"track":"Other","field":"path","before":"Rock/y.mp3","after":"Rock/Song.flac.mp3"}]}])"},
      // Tags: only the fields that change, in the table's order.
      {R"([{"type":"tags","ids":[$S,$O],"set":{"year":0,"trackNumber":"07","title":"Song","comment":null}},
           {"type":"tags","ids":[$S],"set":{"title":"Song","artist":" Vento Sul "}}])",
       R"([{"index":0,"changes":[
             {"trackId":$S,"track":"Song — Vento Sul","field":"year","before":"1999","after":""},
             {"trackId":$S,"track":"Song — Vento Sul","field":"trackNumber","before":"3","after":"7"},
             {"trackId":$O,"track":"Other","field":"title","before":"Other","after":"Song"},
             {"trackId":$O,"track":"Other","field":"trackNumber","before":"","after":"7"}]},
           {"index":1,"changes":[]}])"},
      // Playlists, removals and the trash; a CUE part may be removed.
      {R"([{"type":"playlist","ids":[$S,$P],"name":"  Mix "},{"type":"remove","ids":[$P]},
           {"type":"trash","ids":[$S]}])",
       R"([{"index":0,"changes":[
             {"trackId":$S,"track":"Song — Vento Sul","field":"playlist","before":"","after":"Mix"},
             {"trackId":$P,"track":"Part","field":"playlist","before":"","after":"Mix"}]},
           {"index":1,"changes":[{"trackId":$P,"track":"Part","field":"remove","before":"Album.cue#2","after":""}],
            "lastCopies":[$P]},
           {"index":2,"changes":[{"trackId":$S,"track":"Song — Vento Sul","field":"trash","before":"x.mp3","after":"Corbeille"}],
            "lastCopies":[$S]}])"},
  };
  for (const Case& c : cases) {
    auto a = Preview(Json::parse(Fill(c.actions, ids)));
    // The request is shown as written in the table, before Fill, so a failing case can be found by
    // its text.
    ASSERT_EQ(a.status, 200) << c.actions << a.body;
    EXPECT_EQ(a.json, Json::parse(Fill(c.want, ids))) << c.actions;
  }
  // After all the cases the journal is still empty: a preview opens no batch.
  EXPECT_EQ(Call("GET", "/api/v1/journal").json, Json::array());
  EXPECT_EQ(testutil::ReadText(Lib() + "/taken.mp3"), "x");
}

// A body of the wrong shape is refused whole with status 400, unlike an action that cannot be
// carried out, which is reported under its index in an answer of status 200.
TEST_F(PlanTest, BadBodies) {
  // The first body is cut short; the others are valid JSON in which one value has the wrong type,
  // such as a number for the type or text among the ids.
  for (const char* body : {"{", "[]", R"({"actions":{}})", R"({"actions":[{"type":3}]})",
                           R"({"actions":[{"type":"tags","set":"x"}]})",
                           R"({"actions":[{"ids":["a"]}]})", R"({"allowLastCopy":"x"})"}) {
    for (const char* route : {"/api/v1/plans/preview", "/api/v1/plans/apply"}) {
      auto a = Call("POST", route, body);
      EXPECT_EQ(a.status, 400) << route << " " << body;
      EXPECT_EQ(Code(a), "api.badJSON") << route << " " << body;
    }
  }
  // A large body is read whole.
  Json actions = Json::array();
  // Each action serializes to 37 bytes and a comma, so the body comes to about 114,000 bytes. None
  // names a track, yet each still gets its entry in the answer.
  for (int i = 0; i < 3000; ++i) actions.push_back({{"type", "remove"}, {"reason", "pourquoi"}});
  auto a = Preview(actions);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.size(), 3000u);
}

// The move comes first in the request, but the tags must be written first. The test follows that
// order through the files and the journal, then checks that a single undo reverts all three
// actions.
TEST_F(PlanTest, ApplyUnderOneBatchAndUndo) {
  Put("cais.flac", "Import/cais.flac");
  MustScan();
  const int64_t id = Id("Import/cais.flac");
  ASSERT_GT(id, 0);
  // The title holds ")": the body uses another raw-string delimiter.
  auto a = Apply(Json::parse(Fill(R"x({"title":"Plan test","actions":[
      {"type":"move","ids":[$I],"to":"Vento Sul/Cais","reason":"rangement"},
      {"type":"tags","ids":[$I],"set":{"title":"Cais (ao vivo)","year":1975}},
      {"type":"playlist","ids":[$I],"name":"Viagem"}]})x",
                                  {{'I', std::to_string(id)}})));
  ASSERT_EQ(a.status, 200) << a.body;
  // Counts actions, not fields: the tags action sets two fields and counts once.
  EXPECT_EQ(a.json["applied"], 3) << a.body;
  EXPECT_EQ(a.json["errors"], Json::array());
  const int64_t batch = a.json["batchId"].get<int64_t>();
  ASSERT_GT(batch, 0);
  EXPECT_EQ(Files(), std::set<std::string>{"Vento Sul/Cais.flac"});
  // The tags were written before the move.
  EXPECT_EQ(Tag("Vento Sul/Cais.flac", "TITLE"), "TITLE=Cais (ao vivo)\n");
  EXPECT_EQ(Tag("Vento Sul/Cais.flac", "DATE"), "DATE=1975\n");
  // The row follows the file to its new path under the same id, so whatever refers to the track
  // stays valid.
  EXPECT_EQ(Row(Lib() + "/Vento Sul/Cais.flac").id, id);
  auto lists = Call("GET", "/api/v1/playlists");
  ASSERT_EQ(lists.json.size(), 1u) << lists.body;
  EXPECT_EQ(lists.json[0]["name"], "Viagem");

  auto journal = Call("GET", "/api/v1/journal");
  ASSERT_EQ(journal.json.size(), 1u) << journal.body;
  EXPECT_EQ(journal.json[0]["id"], batch);
  EXPECT_EQ(journal.json[0]["title"], "Plan test");
  // The request names no source, so this is the default.
  EXPECT_EQ(journal.json[0]["source"], "assistant");
  EXPECT_EQ(journal.json[0]["counts"], Json::parse(R"({"move":1,"playlist":1,"tags":1})"));
  // The list of batches gives only counts per kind; the rows are read from the journal itself to
  // see their order and payloads.
  auto rows = core_->journal().journalRows(Ctx(), batch);
  ASSERT_TRUE(rows);
  std::vector<std::string> kinds;
  for (const journalRow& r : rows->second) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tags", "move", "playlist"}));
  playlistData pl;
  ASSERT_TRUE(readPayload(rows->second[2].data, pl));
  EXPECT_EQ(pl.name, "Viagem");
  EXPECT_EQ(pl.count, 1);
  // A playlist entry stands for the whole list and not for one track, so its track id is 0 and the
  // number of tracks is in the payload.
  EXPECT_EQ(rows->second[2].trackId, 0);

  auto undo = Call("POST", "/api/v1/journal/" + std::to_string(batch) + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.json["undone"], 3) << undo.body;
  EXPECT_EQ(undo.json["errors"], Json::array());
  EXPECT_EQ(Files(), std::set<std::string>{"Import/cais.flac"});
  // The title and year that the fixture was delivered with are back in the file, and the row
  // checked below agrees with it.
  EXPECT_EQ(Tag("Import/cais.flac", "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(Tag("Import/cais.flac", "DATE"), "DATE=1972\n");
  EXPECT_EQ(Row(Lib() + "/Import/cais.flac").title, "Cais");
  // The undo of a playlist entry deletes the list that the plan created.
  EXPECT_EQ(Call("GET", "/api/v1/playlists").json, Json::array());
}

TEST_F(PlanTest, UndoOfAPlaylistDeletedByHand) {
  Put("cais.flac", "cais.flac");
  MustScan();
  const int64_t id = Id("cais.flac");
  // The same track is given twice; the action still counts as one. In the nested braces, a list of
  // name and value pairs becomes a JSON object, and the extra pair of braces around it makes the
  // array of actions.
  auto a = Apply({{"actions", {{{"type", "playlist"}, {"ids", {id, id}}, {"name", "Duas"}}}}});
  ASSERT_EQ(a.json["applied"], 1) << a.body;
  auto lists = Call("GET", "/api/v1/playlists");
  ASSERT_EQ(lists.json.size(), 1u);
  ASSERT_EQ(Call("DELETE", "/api/v1/playlists/" + lists.json[0]["id"].dump()).status, 204);
  auto undo = Call("POST", "/api/v1/journal/" + a.json["batchId"].dump() + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  // A playlist already gone is what the undo wanted to reach, so the entry counts as undone and no
  // error is reported.
  EXPECT_EQ(undo.json, Json::parse(R"({"undone":1,"errors":[],"errorsMsg":[]})"));
}

// Each case starts from the same library: A.flac ("Cais", tagged by its
// encoder) and B.mp3 (untagged, titled from its name).
TEST_F(PlanTest, ApplyCases) {
  struct Case {
    const char* name;
    const char* body;    // $A and $B stand for the tracks' ids
    const char* result;  // the answer without its batch id
    std::set<std::string> files;
    const char* journal;  // title, source and counts of the batch; "" for none
  };
  // Also the expected state after a plain removal, which drops the row but leaves the file in
  // place.
  const std::set<std::string> both = {"A.flac", "B.mp3"};
  // `applied` counts actions while the journal counts tracks: a move of A with tags on A and B
  // gives 2 applied, but 1 move and 2 tags. An unknown type is passed over here without an error,
  // although a preview reports it. Both files are the last copy of their track, so taking one out
  // needs its id in allowLastCopy; the permission holds for each track by itself, as the last case
  // shows.
  const Case cases[] = {
      {"nothing", R"({"actions":[]})", R"({"applied":0,"errors":[]})", both, ""},
      {"nothing to change",
       R"({"actions":[{"type":"tags","ids":[$A],"set":{"title":"Cais","year":"1972"}},
                      {"type":"move","ids":[$A],"to":"A.flac"}]})",
       R"({"applied":0,"errors":[]})", both, ""},
      {"refusals reported, a type in the wrong case skipped",
       R"({"title":"x","actions":[{"type":"Tags","ids":[$A],"set":{"title":"Z"}},
                      {"type":"move","ids":[$A],"to":".."},
                      {"type":"tags","ids":[$B],"set":{"genre":"Samba"}}]})",
       R"({"applied":1,"errors":[{"index":1,"error":"destination hors de la bibliothèque",
                                  "errorMsg":{"code":"plan.outsideLibrary"}}]})",
       both, R"({"title":"x","source":"assistant","counts":{"tags":1}})"},
      {"white space title and source",
       R"({"title":"  ","source":" ","actions":[{"type":"tags","ids":[$A],"set":{"genre":"Samba"}}]})",
       R"({"applied":1,"errors":[]})", both,
       R"({"title":"Plan de l'assistant","source":"assistant","counts":{"tags":1}})"},
      {"own source",
       R"({"title":" Étiquetage ","source":" autotag ","actions":[{"type":"tags","ids":[$A],"set":{"genre":"Samba"}}]})",
       R"({"applied":1,"errors":[]})", both,
       R"({"title":"Étiquetage","source":"autotag","counts":{"tags":1}})"},
      {"tags then move whatever the order of the request",
       R"({"actions":[{"type":"move","ids":[$A],"to":"Novo/A"},
                      {"type":"tags","ids":[$A,$B],"set":{"album":"Mar"}}]})",
       R"({"applied":2,"errors":[]})",
       {"Novo/A.flac", "B.mp3"},
       R"({"title":"Plan de l'assistant","source":"assistant","counts":{"move":1,"tags":2}})"},
      {"a last copy stays", R"({"actions":[{"type":"remove","ids":[$A]}]})",
       R"({"applied":0,"errors":[{"index":0,"error":"Cais : dernière copie dans la bibliothèque, gardée",
           "errorMsg":{"code":"errors","args":[{"code":"colon","args":["Cais",{"code":"plan.lastCopy"}]}]}}]})",
       both, ""},
      {"an allowed last copy is removed, its file kept",
       R"({"actions":[{"type":"remove","ids":[$A]}],"allowLastCopy":[$A]})",
       R"({"applied":1,"errors":[]})", both,
       R"({"title":"Plan de l'assistant","source":"assistant","counts":{"remove":1}})"},
      {"an allowed last copy goes to the trash",
       R"({"actions":[{"type":"trash","ids":[$B]},{"type":"remove","ids":[$A]}],"allowLastCopy":[$B]})",
       R"({"applied":1,"errors":[{"index":1,"error":"Cais : dernière copie dans la bibliothèque, gardée",
           "errorMsg":{"code":"errors","args":[{"code":"colon","args":["Cais",{"code":"plan.lastCopy"}]}]}}]})",
       {"A.flac", ".sumbra/Corbeille/B.mp3"},
       R"({"title":"Plan de l'assistant","source":"assistant","counts":{"trash":1}})"},
  };
  const std::string trash = dir_ / "data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files go first because Put cannot copy over an existing one, and the previous case may
    // have moved or trashed some.
    std::filesystem::remove_all(Lib());
    std::filesystem::create_directories(Lib());
    ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks"));
    // A file excluded by an earlier removal would be passed over by the scan, and its id would
    // then be 0.
    ASSERT_TRUE(core_->Database().Exec("DELETE FROM excluded"));
    // With the old batches gone, the journal holds at most the batch of the current case.
    ASSERT_TRUE(core_->Database().Exec("DELETE FROM journal_batches"));
    Put("cais.flac", "A.flac");
    Put("untagged.mp3", "B.mp3");
    MustScan();
    // The rows are made anew for each case, so the ids are looked up each time.
    std::map<char, std::string> ids = {{'A', std::to_string(Id("A.flac"))},
                                       {'B', std::to_string(Id("B.mp3"))}};
    auto a = Apply(Json::parse(Fill(c.body, ids)));
    ASSERT_EQ(a.status, 200) << a.body;
    Json result = a.json;
    const int64_t batch = result["batchId"].get<int64_t>();
    // The batch id differs from run to run; it is checked separately against the journal.
    result.erase("batchId");
    EXPECT_EQ(result, Json::parse(c.result));
    EXPECT_EQ(Files(), c.files);
    auto journal = Call("GET", "/api/v1/journal");
    // A plan that changes nothing must leave no trace: the batch id is 0 and no batch is listed.
    if (*c.journal == 0) {
      EXPECT_EQ(batch, 0);
      EXPECT_EQ(journal.json, Json::array());
      continue;
    }
    ASSERT_EQ(journal.json.size(), 1u) << journal.body;
    EXPECT_EQ(journal.json[0]["id"], batch);
    Json got = {{"title", journal.json[0]["title"]},
                {"source", journal.json[0]["source"]},
                {"counts", journal.json[0]["counts"]}};
    EXPECT_EQ(got, Json::parse(c.journal));
  }
}

// Both ways of taking a track out delete its row, but only the plain removal leaves a file that a
// later scan could find again, so only that one is recorded as excluded.
TEST_F(PlanTest, RemovedTracksLeaveTheLibrary) {
  Put("cais.flac", "A.flac");
  Put("untagged.mp3", "B.mp3");
  MustScan();
  const int64_t a = Id("A.flac"), b = Id("B.mp3");
  auto r =
      Apply({{"actions", {{{"type", "remove"}, {"ids", {a}}}, {{"type", "trash"}, {"ids", {b}}}}},
             {"allowLastCopy", {a, b}}});
  ASSERT_EQ(r.json["applied"], 2) << r.body;
  EXPECT_EQ(Row(Lib() + "/A.flac").id, 0);
  EXPECT_EQ(Row(Lib() + "/B.mp3").id, 0);
  // No "#recycle" folder stands at or above the library here, so trashPlace falls back to the
  // trash within the library's own metadata folder, where the file keeps its relative path.
  EXPECT_EQ(Files(), (std::set<std::string>{"A.flac", ".sumbra/Corbeille/B.mp3"}));
  auto excluded = Call("GET", "/api/v1/excluded");
  ASSERT_EQ(excluded.json.size(), 1u) << excluded.body;
  EXPECT_EQ(excluded.json[0]["path"], Lib() + "/A.flac");
  // Both come back with their undo.
  auto undo = Call("POST", "/api/v1/journal/" + r.json["batchId"].dump() + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  // The trash entry is counted as soon as its file is back, the removal only after the scan, once
  // bringBack finds its row again.
  EXPECT_EQ(undo.json["undone"], 2) << undo.body;
  // The old ids survive because reserveTrack inserts a placeholder row under each before the scan,
  // with a size of -1 that makes the scan read the file and fill the row.
  EXPECT_EQ(Row(Lib() + "/A.flac").id, a);
  EXPECT_EQ(Row(Lib() + "/B.mp3").id, b);
}

TEST_F(PlanTest, FailedApplicationsAreReportedAndTheRestGoesOn) {
  Put("cais.flac", "A.flac");
  Put("untagged.mp3", "B.mp3");
  MustScan();
  const int64_t a = Id("A.flac"), b = Id("B.mp3");
  // A goes away after the scan: its rewrite fails, B's goes ahead.
  std::filesystem::remove(Lib() + "/A.flac");
  auto r = Apply({{"actions",
                   {{{"type", "tags"}, {"ids", {a, b}}, {"set", {{"genre", "Samba"}}}},
                    {{"type", "playlist"}, {"ids", {b}}, {"name", "Uma"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The tags action failed for one of its tracks, so it is not counted; only the playlist is.
  EXPECT_EQ(r.json["applied"], 1) << r.body;
  ASSERT_EQ(r.json["errors"].size(), 1u) << r.body;
  EXPECT_EQ(r.json["errors"][0]["index"], 0);
  // Only the start, the track's title, is compared, since the rest is the text of the underlying
  // failure.
  EXPECT_TRUE(r.json["errors"][0]["error"].get<std::string>().starts_with("Cais : ")) << r.body;
  EXPECT_EQ(r.json["errors"][0]["errorMsg"]["code"], "errors");
  EXPECT_EQ(r.json["errors"][0]["errorMsg"]["args"][0]["code"], "colon");
  auto journal = Call("GET", "/api/v1/journal");
  ASSERT_EQ(journal.json.size(), 1u) << journal.body;
  // What did succeed is journaled, even within an action that counts as failed: the one tags entry
  // is B's.
  EXPECT_EQ(journal.json[0]["counts"], Json::parse(R"({"playlist":1,"tags":1})"));
  EXPECT_EQ(Row(Lib() + "/B.mp3").genre, "Samba");
}

// The plan mixes an action that works, a move that changes nothing and a removal refused as a last
// copy, to show that progress advances over all of them.
TEST_F(PlanTest, QueuedApplyReportsItsProgress) {
  Put("cais.flac", "A.flac");
  Put("untagged.mp3", "B.mp3");
  MustScan();
  const int64_t a = Id("A.flac"), b = Id("B.mp3");
  Json body = {{"title", "Fila"},
               {"actions",
                {{{"type", "tags"}, {"ids", {a, b}}, {"set", {{"genre", "Samba"}}}},
                 {{"type", "move"}, {"ids", {a}}, {"to", "A"}},
                 {{"type", "remove"}, {"ids", {b}}}}}};
  // The queued path leaves out the "/api/v1" prefix that direct calls use.
  auto q = Call("POST", "/api/v1/tasks",
                Json{{"method", "POST"}, {"path", "/plans/apply"}, {"body", body}}.dump());
  ASSERT_EQ(q.status, 202) << q.body;
  EXPECT_EQ(q.json["kind"], "plan");
  testing::Answer t;
  // The number of polls is bounded, so a task that stays stuck fails the state check below instead
  // of looping for ever. An answer without a state ends the loop too and fails there.
  for (int i = 0; i < 10; ++i) {
    t = Call("GET", "/api/v1/tasks/" + q.json["id"].dump() + "?wait=20");
    std::string state = t.json.value("state", "");
    if (state != "queued" && state != "running") break;
  }
  ASSERT_EQ(t.json["state"], "done") << t.body;
  // Progress counts one step for each track of each action: 2 for the tags, 1 for the move and 1
  // for the removal, whether or not anything was changed.
  EXPECT_EQ(t.json["done"], 4) << t.body;
  EXPECT_EQ(t.json["total"], 4) << t.body;
  Json result = t.json["result"];
  EXPECT_EQ(result["applied"], 1) << t.body;
  ASSERT_EQ(result["errors"].size(), 1u) << t.body;
  // The removal of B, whose id was not allowed as a last copy.
  EXPECT_EQ(result["errors"][0]["index"], 2);
  EXPECT_EQ(Tag("A.flac", "GENRE"), "GENRE=Samba\n");
}

TEST_F(PlanTest, CancelledApplyAppliesNothing) {
  Put("cais.flac", "A.flac");
  MustScan();
  const int64_t id = Id("A.flac");
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancelled before the call, so the plan must stop before its first change. The plan is applied
  // directly, not through HTTP, to hand it this context.
  cancel.Cancel();
  PlanAction tags{.type = "tags", .ids = {id}, .set = Json{{"genre", "Samba"}}};
  PlanAction move{.type = "move", .ids = {id}, .to = "B"};
  PlanResult r = core_->plans().ApplyPlan(ctx, "", "", {tags, move}, {});
  EXPECT_EQ(r.applied, 0);
  EXPECT_EQ(r.batchId, 0);
  // A cancellation is not reported as a failure of the actions; the zero counts are the only sign
  // that nothing was done.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(Files(), std::set<std::string>{"A.flac"});
  // The fixture has no genre, so the empty output shows that the tags action did not reach the
  // file.
  EXPECT_EQ(Tag("A.flac", "GENRE"), "");
}

}  // namespace
}  // namespace sumbra
