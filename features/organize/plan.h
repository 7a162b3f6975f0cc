// The plan engine: lists of proposed changes to tracks (tags, a move, a
// playlist, a removal, the trash), previewed without touching anything and
// applied in a fixed order of kinds under one journal batch. planTarget,
// which the moving operations share, is here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/msg/msg.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}
class FileMover;
class Journal;
class Libraries;
class Playlists;
class TagEditor;

// The journal kind "playlist": a playlist created by a plan.
struct playlistData {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
};
void to_json(Json& j, const playlistData& d);
bool readPayload(std::string_view text, playlistData& out);

// One proposed change. `set` holds, for "tags", field key → new value as
// the client sent it (a string, a number or null).
struct PlanAction {
  std::string type;
  std::vector<int64_t> ids;
  Json set;  // an object, or null when absent
  std::string to;
  std::string name;
  std::string reason;
};
bool decodeJSON(const Json& j, PlanAction& out);
void to_json(Json& j, const PlanAction& a);

// The body of both routes; the preview reads only the actions.
struct PlanRequest {
  std::string title;
  std::string source;
  std::vector<PlanAction> actions;
  std::vector<int64_t> allowLastCopy;
};
bool decodeJSON(const Json& j, PlanRequest& out);

struct PlanChange {
  int64_t trackId = 0;
  std::string track;  // title, then " — " and the artist when there is one
  std::string field;
  std::string before;
  std::string after;
};
void to_json(Json& j, const PlanChange& c);

struct ActionPreview {
  int64_t index = 0;
  std::vector<PlanChange> changes;
  std::vector<int64_t> lastCopies;  // preview of removals only
  std::string error;
  std::optional<msg::Msg> errorMsg;
};
void to_json(Json& j, const ActionPreview& p);

struct PlanFailure {
  int64_t index = 0;
  std::string error;
  msg::Msg errorMsg;
};
void to_json(Json& j, const PlanFailure& f);

struct PlanResult {
  int64_t batchId = 0;
  int64_t applied = 0;
  std::vector<PlanFailure> errors;
};
void to_json(Json& j, const PlanResult& r);

// One action as validated: its preview, the tracks read for it (they count
// for the progress even when the action is refused), the field table of a
// tags action and the absolute target of a move ("" when it stays).
struct PreparedAction {
  PlanAction action;
  ActionPreview preview;
  std::vector<Track> tracks;
  fieldTable fields;
  std::string target;
  std::string name;  // a playlist's trimmed name

  bool Failed() const { return !preview.error.empty() || preview.errorMsg.has_value(); }
  bool Changes() const { return !preview.changes.empty(); }
};

// The `set` of a tags action as a field table: numbers in their shortest
// plain decimal form, texts trimmed, null as "" (which clears the field),
// the three number fields read as whole numbers of 0 or more (0 clears).
// "plan.noTag", "plan.unknownTag", "plan.badValue" or "plan.numberExpected".
Result<fieldTable> planFields(const Json& set);

// What the plans ask of the last-copy protection: `otherCopy` whether
// another copy of a track's recording stays indexed (asked at apply time,
// with no deadline and nothing excluded), `mark` the last copies of the
// removals of a preview. Without them no track counts as having a copy.
struct LastCopyHooks {
  std::function<Result<bool>(const Ctx&, const Track&)> otherCopy;
  std::function<void(const Ctx&, std::vector<PreparedAction>&)> mark;
};

class Plans {
 public:
  // Registers the journal kind "playlist".
  Plans(io::FileSystem& files, Libraries& libraries, Playlists& playlists, Journal& journal,
        TagEditor& editor, FileMover& mover, LastCopyHooks last_copy = {});

  // One preview per action in order; every problem is the action's error.
  std::vector<ActionPreview> PreviewPlan(const Ctx& ctx, const std::vector<PlanAction>& actions);
  // Applies the valid actions under one journal batch, the tags first, then
  // the moves, the playlists, the removals and the trash; a track that is
  // the last copy of its recording stays unless its id is allowed.
  PlanResult ApplyPlan(const Ctx& ctx, std::string_view title, std::string_view source,
                       const std::vector<PlanAction>& actions, const std::vector<int64_t>& allowed);

  std::vector<PreparedAction> preparePlan(const Ctx& ctx, const std::vector<PlanAction>& actions);

 private:
  // Library id → its root, each read once per plan.
  using rootLookup = std::function<Result<std::string>(int64_t)>;
  Status prepareAction(const Ctx& ctx, PreparedAction& p, const rootLookup& root);
  // Advances the task's progress track by track for tags.
  Status applyAction(const Ctx& ctx, const std::set<int64_t>& allowed, const PreparedAction& p);

  io::FileSystem& files_;
  Libraries& libraries_;
  Playlists& playlists_;
  Journal& journal_;
  TagEditor& editor_;
  FileMover& mover_;
  LastCopyHooks last_copy_;
};

// Plan preview and apply (the journal's routes are the journal's own).
void RegisterPlanRoutes(http::Mux& m, Plans& plans);

// The absolute target inside the library root that a client's `to` names
// for the file at `current`: "\" read as "/", the file's own extension
// optional in `to` and always added back in the file's letter case, an
// absolute `to` below the root accepted, every component cleaned as a file
// name. "plan.emptyTarget", "plan.outsideLibrary" (".." or a path leaving
// the root) or "plan.badName" (a hidden or empty name) otherwise.
Result<std::string> planTarget(std::string_view root, std::string_view current,
                               std::string_view to);

}  // namespace sumbra
