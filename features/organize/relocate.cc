// Library relocation: the library's files were moved or copied to another
// folder, and every stored path under the old root follows them, in one
// transaction, so that tracks keep their ids and all that hangs on them.
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/model.h"
#include "features/organize/move.h"

namespace sumbra {
namespace {

// The root with the separator that begins every path below it.
std::string Prefix(const std::string& root) { return root == "/" ? root : root + "/"; }

// Unicode code points, as the database's substr counts them.
int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct RelocateRequest {
  std::string path;
};
bool decodeJSON(const Json& j, RelocateRequest& out) {
  return JSONFields(j).Get("path", out.path).ok();
}

}  // namespace

Result<Library> FileMover::RelocateLibrary(const Ctx& ctx, int64_t id, std::string_view path) {
  if (!path.starts_with('/')) {
    return msg::New("path.notAbsolute", "le chemin doit être absolu : « %@ »", std::string(path))
        .As(ErrorCategory::kInvalid);
  }
  std::string root = CleanPath(path);
  auto info = files_.Stat(root);
  if (!info) {
    return msg::New("folder.unreachable", "dossier inaccessible : %@", info.error())
        .As(ErrorCategory::kInvalid);
  }
  if (!info->IsDir()) {
    return msg::New("folder.notFolder", "ce n'est pas un dossier : « %@ »", root)
        .As(ErrorCategory::kInvalid);
  }
  auto lib = libraries_.Get(ctx, id);
  if (!lib) return lib.error();
  std::string old_root = CleanPath(lib->path);
  if (old_root == root) return lib;
  sqlite::DB& db = db_;
  if (auto there = db.QueryRow("SELECT 1 FROM libraries WHERE path = ?", root); there) {
    return msg::New("library.alreadyThere", "ce dossier est déjà dans la bibliothèque : « %@ »",
                    root)
        .As(ErrorCategory::kInvalid);
  }
  {
    auto tx = db.BeginImmediate();
    if (!tx) return tx.error();
    std::string from = Prefix(old_root);
    std::string to = Prefix(root);
    int64_t n = CodePoints(from);
    std::vector<msg::Msg> errors;
    auto run = [&](Result<sqlite::ExecResult> r) {
      if (!r) errors.push_back(msg::Of(r.error()));
    };
    // Every statement runs, so that all that stands in the way is told at once.
    run(tx->Exec("UPDATE libraries SET path = ? WHERE id = ?", root, id));
    for (const char* column : {"path", "file_path", "cue_path"}) {
      std::string c(column);
      run(tx->Exec("UPDATE tracks SET " + c + " = ? || substr(" + c +
                       ", ?) WHERE library_id = ? "
                       "AND substr(" +
                       c + ", 1, ?) = ?",
                   to, n + 1, id, n, from));
    }
    run(
        tx->Exec("UPDATE excluded SET path = ? || substr(path, ?) WHERE library_id = ? "
                 "AND substr(path, 1, ?) = ?",
                 to, n + 1, id, n, from));
    run(
        tx->Exec("UPDATE content_rules SET value = ? || substr(value, ?) WHERE scope = 'folder' "
                 "AND substr(value, 1, ?) = ?",
                 to, n + 1, n, from));
    run(
        tx->Exec("UPDATE content_dismissed SET key = 'folder:' || ? || substr(key, ?) "
                 "WHERE substr(key, 1, ?) = 'folder:' || ?",
                 to, n + 8, n + 7, from));
    if (!errors.empty()) return msg::NewList(errors).As(ErrorCategory::kInvalid);
    if (Status st = tx->Commit(); !st) return st.error();
  }
  metadata_.forgetDirs();
  return libraries_.Get(ctx, id);
}

void relocateLibrary(FileMover& mover, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  RelocateRequest req;
  if (!decodeBody(w, r, req)) return;
  auto lib = mover.RelocateLibrary(r.ctx, *id, req.path);
  if (!lib) return replyError(w, failedAs(lib.error(), ErrorCategory::kInvalid));
  writeJSON(w, 200, *lib);
}

}  // namespace sumbra
