// Track pictures, cover candidates and film posters until the artwork and
// video features land (each moves its functions into its own unit and out of
// this file). Unknown tracks are answered as such; the rest answers
// ErrNotBuilt().
#include "core/core.h"
#include "core/msg/error.h"

namespace sumbra {

Result<ImageBytes> Core::Artwork(const Ctx& ctx, int64_t id) {
  if (auto t = Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Status Core::SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t>) {
  if (auto t = Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Result<std::vector<CoverCandidate>> Core::CoverCandidates(const Ctx& ctx, int64_t id,
                                                          std::string_view, std::string_view) {
  if (auto t = Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Result<std::vector<uint8_t>> Core::CoverImage(const Ctx&, const std::string&) {
  return ErrNotBuilt();
}

Status Core::rejectPoster(const Ctx&, const sumbra::Track& t) {
  if (t.mediaType != "video") {
    return msg::New("poster.filmsOnly", "seuls les films ont une affiche cherchée par Sumbra")
        .As(ErrorCategory::kInvalid);
  }
  return ErrNotBuilt();
}

}  // namespace sumbra
