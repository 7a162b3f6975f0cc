// The file organisation operations that the track and management routes call,
// until that feature lands (it replaces this file). Tag copies are refused on
// the server as they will always be; the others answer ErrNotBuilt().
#include "core/core.h"
#include "core/msg/error.h"

namespace sumbra {

// Each operation here ends in ErrNotBuilt() and changes nothing, but several check their input
// first, so a caller gets the more precise error before that one. An edit without changes and an
// unknown removal mode are invalid requests, and lookups of a missing track or playlist pass on
// their own error. The remaining operations ignore their arguments altogether.
Result<EditResult> Core::EditTracks(const Ctx&, const std::vector<int64_t>&,
                                    const TrackChanges& changes) {
  if (changes.empty())
    return msg::New("edit.nothing", "aucune modification demandée").As(ErrorCategory::kInvalid);
  return ErrNotBuilt();
}

Result<RemoveResult> Core::RemoveTracks(const Ctx&, const std::vector<int64_t>&,
                                        std::string_view files, bool) {
  // An empty value passes like "keep" and "trash"; the comparison is exact, so "Trash" is refused.
  // The ids and the flag are not looked at.
  if (!files.empty() && files != "keep" && files != "trash") {
    return msg::New("remove.badFiles", "valeur inconnue pour files : « %@ »", std::string(files))
        .As(ErrorCategory::kInvalid);
  }
  return ErrNotBuilt();
}

Result<sumbra::TrackFiles> Core::TrackFiles(const Ctx& ctx, int64_t id) {
  // The track is looked up only for its error, which takes precedence over ErrNotBuilt().
  if (auto t = Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Result<std::vector<ExcludedFile>> Core::ExcludedFiles(const Ctx&) { return ErrNotBuilt(); }

Result<int> Core::RestoreExcluded(const Ctx&, const std::vector<std::string>&) {
  return ErrNotBuilt();
}

Result<std::vector<RenameSuggestion>> Core::RenameSuggestions(const Ctx&,
                                                              const std::vector<int64_t>&, bool) {
  return ErrNotBuilt();
}

Result<EditResult> Core::RenameTracks(const Ctx&, const std::vector<RenameItem>&) {
  return ErrNotBuilt();
}

Result<sumbra::ExportPlan> Core::ExportPlan(const Ctx& ctx, int64_t playlist_id, std::string_view,
                                            bool) {
  if (auto p = Playlist(ctx, playlist_id); !p) return p.error();
  return ErrNotBuilt();
}

Status Core::CopyTags(const Ctx&, const std::string&, const std::string&) {
  // The mode check comes first, so other modes get the invalid-request error.
  if (mode_ != kModeEmbedded)
    return msg::New("export.appOnly", "disponible seulement dans l'app")
        .As(ErrorCategory::kInvalid);
  return ErrNotBuilt();
}

Result<PathTagsResult> Core::TagsFromPath(const Ctx&, const PathTagsRequest&) {
  return ErrNotBuilt();
}

}  // namespace sumbra
