// The journal of changes: every change the server makes to media files,
// tags, playlists and radio favourites on behalf of a request is recorded in
// the batch of that request, so that the batch can be shown and undone as
// one. The operation that starts a change puts a batch into the request's
// context; every routine further down records its entries in it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/msg/msg.h"
#include "core/tags/tags.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}
class Journal;
class Libraries;
class Organizer;
struct Track;
struct TrackChanges;

// The batch of one operation. Its row is created with its first entry; an
// empty batch (no journal) records nothing, which is how an undo runs.
struct batch {
  Journal* journal = nullptr;  // where the batch is recorded
  msg::Msg title;
  std::string source;  // "manual" for direct requests
  std::mutex mu;       // guards id and seq
  int64_t id = 0;      // the row id once the first change is recorded
  int64_t seq = 0;     // entries recorded so far

  // Writes one entry; failures are dropped (recording never fails the
  // operation), and a batch row that could not be made is tried again at the
  // next entry. Runs on a context no cancellation reaches: a change once made
  // is journaled.
  void record(const Ctx& ctx, std::string_view kind, int64_t track_id,
              const nlohmann::ordered_json& payload);
  // The row id; 0 while nothing has been recorded.
  int64_t ID();
};

inline constexpr CtxKey<std::shared_ptr<batch>> batchKey{"batch"};

// The request context with a new batch of that title and source, recorded in
// the journal.
Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source);
// The request context with an empty batch: nothing below records.
Ctx withoutBatch(const Ctx& ctx);
// record on the context's batch, when it has one.
void recordEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                 const nlohmann::ordered_json& payload);

// The title itself for 0 or 1 item; otherwise "journal.countTitle"
// "%1$@ (%2$lld)" with the title and the count.
msg::Msg countTitle(const msg::Msg& title, int64_t count);

// The running record of a replayed task, which the task queue puts into the
// replayed request's context (features/tasks.h).
struct taskRun;
inline constexpr CtxKey<std::shared_ptr<taskRun>> taskKey{"task"};

// ---- Payloads of the entry kinds (their JSON keys are what undo reads back)

// "tags": the fields that changed, by JSON key.
struct tagsData {
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
};
// "move": a media file moved or renamed; title and year are those before a
// move that also changed them (retitled).
struct moveData {
  std::string from, to;
  bool retitled = false;
  std::string title;
  int64_t year = 0;
};
// "file": a picture or booklet that followed its album.
struct fileMoveData {
  std::string from, to;
};
struct trashedFile {
  std::string from, to;
};
// What went with a removed track's row and comes back with it: a place in a
// playlist (the playlist and the track's index in its order, from 0), and a
// user's resume position.
struct trackPlace {
  int64_t playlist = 0;
  int64_t index = 0;
};
struct trackResume {
  int64_t user = 0;
  int64_t positionMs = 0;
  std::string updated;
};
// "trash": the media file first, then its companion files; `metadata` when
// the track's sidecars of the metadata store went to the trash with it.
struct trashData {
  std::vector<trashedFile> files;
  int64_t libraryId = 0;
  std::string title;
  bool metadata = false;
  std::vector<trackPlace> places;
  std::vector<trackResume> resume;
};
// "remove": a file kept on disk and excluded from the library.
struct removeData {
  std::string path;
  int64_t libraryId = 0;
  std::string title;
  std::vector<trackPlace> places;
  std::vector<trackResume> resume;
};
// "playlist": a playlist created by a plan.
struct playlistData {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
};
// "radio_add" and "radio_remove": the favourite station as added, or as it
// was before its removal.
struct radioData {
  int64_t user = 0;
  std::string station;  // the Station object as JSON text
};

void to_json(nlohmann::ordered_json& j, const tagsData& d);
void to_json(nlohmann::ordered_json& j, const moveData& d);
void to_json(nlohmann::ordered_json& j, const fileMoveData& d);
void to_json(nlohmann::ordered_json& j, const trashedFile& d);
void to_json(nlohmann::ordered_json& j, const trashData& d);
void to_json(nlohmann::ordered_json& j, const removeData& d);
void to_json(nlohmann::ordered_json& j, const playlistData& d);
void to_json(nlohmann::ordered_json& j, const radioData& d);
// Read back from a stored payload; false when the text does not read as the
// kind's payload (fields read so far are kept).
bool readPayload(std::string_view text, tagsData& out);
bool readPayload(std::string_view text, moveData& out);
bool readPayload(std::string_view text, fileMoveData& out);
bool readPayload(std::string_view text, trashData& out);
bool readPayload(std::string_view text, removeData& out);
bool readPayload(std::string_view text, playlistData& out);
bool readPayload(std::string_view text, radioData& out);

// ---- Tag fields

// The ten tag fields that the journal, plans and undo know, in the order
// they are listed everywhere.
struct tagField {
  const char* tag;    // tag map name
  const char* key;    // JSON key of the Track and of the payloads
  const char* code;   // label message key
  const char* label;  // French label
};
extern const std::array<tagField, 10> tagFieldTable;
// The label message of a row.
msg::Msg fieldLabel(const tagField& f);

// JSON key → text: the text fields as they are, the numbers in decimal when
// above 0, else "".
using fieldTable = std::map<std::string, std::string>;
fieldTable trackFields(const Track& t);
// The text fields set as they are, the numbers read from the trimmed text
// (not a number or "" gives 0, which clears the field); other keys ignored.
TrackChanges changesFromFields(const fieldTable& fields);

// Records a "tags" entry of the fields of the written map whose values
// changed between the two tracks; nothing when none did.
void recordTags(const Ctx& ctx, const tags::TagMap& written, const Track& before,
                const Track& after);

// A stored message; none when the text is empty or not a message.
std::optional<msg::Msg> storedMsg(std::string_view text);

// ---- Reading the journal

struct JournalBatch {
  int64_t id = 0;
  std::string created;
  std::string title;
  std::optional<msg::Msg> titleMsg;
  std::string source;
  std::string undone;  // "" while not undone
  std::map<std::string, int64_t> counts;
};
void to_json(nlohmann::ordered_json& j, const JournalBatch& b);

struct JournalEntry {
  std::string kind;
  int64_t trackId = 0;
  std::string description;
  msg::Msg descriptionMsg;
};
void to_json(nlohmann::ordered_json& j, const JournalEntry& e);

struct JournalDetail {
  JournalBatch batch;
  std::vector<JournalEntry> entries;
};
void to_json(nlohmann::ordered_json& j, const JournalDetail& d);

// One stored entry, as description and undo read it.
struct journalRow {
  std::string kind;
  int64_t trackId = 0;
  std::string data;
};

// "journal.notFound" (404), wrapping the not-found error.
const Error& ErrJournalNotFound();

class Journal {
 public:
  Journal(sqlite::DB& db, Libraries& libraries) : db_(db), libraries_(libraries) {}

  sqlite::DB& Database() { return db_; }

  // The newest batches first; a limit of 0 or less means 200.
  Result<std::vector<JournalBatch>> List(const Ctx& ctx, int64_t limit);
  // A batch with its counts, and its entries in recording order.
  Result<std::pair<JournalBatch, std::vector<journalRow>>> journalRows(const Ctx& ctx, int64_t id);
  Result<sumbra::JournalDetail> JournalDetail(const Ctx& ctx, int64_t id);
  // What an entry did, as a message; a payload that does not read is
  // described with empty fields.
  msg::Msg describeEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                         std::string_view payload);

 private:
  sqlite::DB& db_;
  Libraries& libraries_;
};

// GET /api/v1/journal, GET /api/v1/journal/{id} and the undo of a batch.
void RegisterJournalRoutes(http::Mux& m, Journal& journal, Organizer& organizer);

}  // namespace sumbra
