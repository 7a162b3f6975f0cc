/*
 * Answers the poster operations with an error in every case, the more specific one first: a failed
 * track lookup or a track that is no video is reported before ErrNotBuilt.
 */
#include "core/posters.h"

#include "core/library.h"
#include "core/model.h"
#include "core/msg/error.h"

namespace sumbra {

// Only a reference is kept, so `libraries` must outlive this object.
Posters::Posters(Libraries& libraries) : libraries_(libraries) {}

Status Posters::SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t>) {
  if (auto t = libraries_.Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Status Posters::rejectPoster(const Ctx&, const Track& t) {
  if (t.mediaType != "video") {
    return msg::New("poster.filmsOnly", "seuls les films ont une affiche cherchée par Sumbra")
        .As(ErrorCategory::kInvalid);
  }
  return ErrNotBuilt();
}

Result<ImageBytes> Posters::videoArtwork(const Ctx&, const Track&) { return msg::NotFound(); }

}  // namespace sumbra
