// Film posters: the picture a client uploads for a film and the poster a
// user turns down. Not built yet: each operation checks its track, then
// answers ErrNotBuilt() until the poster feature fills this class.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/organize.h"

namespace sumbra {

class Libraries;
struct Track;

class Posters {
 public:
  explicit Posters(Libraries& libraries);

  // Stores a picture as a film's poster ("image.notImage" for other bytes).
  Status SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t> bytes);
  // Forgets a film's current poster and remembers it as rejected
  // ("poster.filmsOnly" for a track that is no film).
  Status rejectPoster(const Ctx& ctx, const Track& t);
  // The picture of a video track (the one artwork source of a video): the
  // not-found error until films get their posters.
  Result<ImageBytes> videoArtwork(const Ctx& ctx, const Track& t);

 private:
  Libraries& libraries_;
};

}  // namespace sumbra
