// The mover and the journal kinds it records: "move" (rename.cc), "file"
// (placing.cc), "trash" and "remove" (remove.cc), each with its payload, its
// description and its undo; and the intents "move" and "trash" that keep a
// track through a stop between its file and its row.
#include "features/organize/move.h"

#include "core/base/json.h"
#include "core/base/path.h"
#include "core/msg/error.h"
#include "features/journal/intents.h"
#include "features/model.h"
#include "features/organize/placing.h"

namespace sumbra {
namespace {

void setOpt(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The fields that bring a removed track's attachments back, added to the
// payload only when there is something (readers that do not know them pass
// over them).
void setReturn(Json& j, const std::vector<trackPlace>& places,
               const std::vector<trackResume>& resume) {
  if (!places.empty()) {
    Json list = Json::array();
    for (const trackPlace& p : places)
      list.push_back(Json{{"playlist", p.playlist}, {"index", p.index}});
    j["places"] = std::move(list);
  }
  if (!resume.empty()) {
    Json list = Json::array();
    for (const trackResume& r : resume) {
      list.push_back(Json{{"user", r.user}, {"positionMs", r.positionMs}, {"updated", r.updated}});
    }
    j["resume"] = std::move(list);
  }
}

bool readReturn(const JSONFields& f, std::vector<trackPlace>& places,
                std::vector<trackResume>& resume) {
  if (const Json* list = f.Find("places"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const Json& item : *list) {
      trackPlace p;
      if (!JSONFields(item).Get("playlist", p.playlist).Get("index", p.index).ok()) return false;
      places.push_back(p);
    }
  }
  if (const Json* list = f.Find("resume"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const Json& item : *list) {
      trackResume r;
      if (!JSONFields(item)
               .Get("user", r.user)
               .Get("positionMs", r.positionMs)
               .Get("updated", r.updated)
               .ok()) {
        return false;
      }
      resume.push_back(std::move(r));
    }
  }
  return true;
}

}  // namespace

// ---- Payloads

void to_json(Json& j, const moveData& d) {
  j = Json{{"from", d.from}, {"to", d.to}};
  if (d.retitled) j["retitled"] = true;
  setOpt(j, "title", d.title);
  if (d.year != 0) j["year"] = d.year;
}

void to_json(Json& j, const trashedFile& d) { j = Json{{"from", d.from}, {"to", d.to}}; }

void to_json(Json& j, const trashData& d) {
  j = Json{{"files", d.files}, {"libraryId", d.libraryId}, {"title", d.title}};
  if (d.metadata) j["metadata"] = true;
  setReturn(j, d.places, d.resume);
}

void to_json(Json& j, const removeData& d) {
  j = Json{{"path", d.path}, {"libraryId", d.libraryId}, {"title", d.title}};
  setReturn(j, d.places, d.resume);
}

bool readPayload(std::string_view text, moveData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  return JSONFields(j)
      .Get("from", out.from)
      .Get("to", out.to)
      .Get("retitled", out.retitled)
      .Get("title", out.title)
      .Get("year", out.year)
      .ok();
}

bool readPayload(std::string_view text, trashData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("libraryId", out.libraryId)
           .Get("title", out.title)
           .Get("metadata", out.metadata)
           .ok()) {
    return false;
  }
  if (!readReturn(f, out.places, out.resume)) return false;
  const Json* files = f.Find("files");
  if (files == nullptr || files->is_null()) return true;
  if (!files->is_array()) return false;
  for (const Json& file : *files) {
    trashedFile t;
    if (!JSONFields(file).Get("from", t.from).Get("to", t.to).ok()) return false;
    out.files.push_back(std::move(t));
  }
  return true;
}

bool readPayload(std::string_view text, removeData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("path", out.path).Get("libraryId", out.libraryId).Get("title", out.title).ok()) {
    return false;
  }
  return readReturn(f, out.places, out.resume);
}

// ---- The mover and its kinds

FileMover::FileMover(sqlite::DB& db, io::FileSystem& files, Libraries& libraries,
                     MetadataStore& metadata, Scanner& scanner, Journal& journal, Intents& intents)
    : db_(db),
      files_(files),
      libraries_(libraries),
      metadata_(metadata),
      scanner_(scanner),
      intents_(intents) {
  journal.Register(entryKind<moveData>{
      "move",
      readPayload,
      [](const Ctx&, int64_t, const moveData& d) {
        if (PathDir(d.from) == PathDir(d.to)) {
          return msg::Make("journal.renamed", "Renommé : %1$@ → %2$@", PathBase(d.from),
                           PathBase(d.to));
        }
        return msg::Make("journal.moved", "Déplacé : %1$@ → %2$@", d.from, d.to);
      },
      [this](undoWalk& walk, int64_t track_id, moveData& d) -> Result<undoCount> {
        if (Status st = undoMove(walk.Quiet(), track_id, d); !st) return st.error();
        return undoCount::kNow;
      },
  });
  journal.Register(fileKind(files_));
  journal.Register(entryKind<trashData>{
      "trash",
      readPayload,
      [](const Ctx&, int64_t, const trashData& d) {
        return msg::Make("journal.trashed", "Mis à la corbeille : %@",
                         d.files.empty() ? d.title : d.files.front().from);
      },
      [this](undoWalk& walk, int64_t track_id, trashData& d) {
        return undoTrash(walk, track_id, d);
      },
  });
  journal.Register(entryKind<removeData>{
      "remove",
      readPayload,
      [](const Ctx&, int64_t, const removeData& d) {
        return msg::Make("journal.removed", "Retiré de la bibliothèque : %@", d.path);
      },
      [this](undoWalk& walk, int64_t track_id, removeData& d) {
        return undoRemove(walk, track_id, d);
      },
  });
  intents.Register(intentKind{
      "move", [this](const Ctx& ctx, const intentRow& i) { return finishMove(ctx, i); }});
  intents.Register(intentKind{
      "trash", [this](const Ctx& ctx, const intentRow& i) { return finishTrash(ctx, i); }});
}

}  // namespace sumbra
