// Film posters: which picture a video track shows and how it is kept. A
// picture file beside the film or the cover attached to a Matroska file
// comes first; otherwise a poster found online (TMDB, OMDb, Fanart,
// Wikipedia, Wikidata) or chosen by a client ("frame") is cached as sidecar
// files of the track: the picture and poster.json, which also remembers the
// pictures the user rejected and when nothing was found. All poster work on
// one film runs under that film's lock; different films run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "features/artwork/artwork.h"  // ImageBytes

namespace sumbra {

namespace io {
class FileSystem;
}
class Libraries;
class MetadataStore;
class Online;
class SettingsStore;
struct Settings;
struct Track;

// How long a poster set by a client, and a search that found nothing, stand
// before the next search.
inline constexpr std::chrono::seconds kPosterRecheck{604800};

// The content of poster.json.
struct PosterMeta {
  // "tmdb", "omdb", "fanart", "wikipedia" (also through Wikidata), "frame",
  // or empty when the last search found nothing.
  std::string source;
  std::string fingerprint;            // of the settings at the check
  int64_t size = 0;                   // of the media file at the check
  std::optional<SysTime> checked;     // none: never (the zero time)
  std::vector<std::string> rejected;  // imageHash of rejected pictures, oldest first

  bool operator==(const PosterMeta&) const = default;
};

// poster.json as written: compact, members in order, `checked` in local time
// with its offset (the zero time as 0001-01-01T00:00:00Z), `rejected` left
// out when empty.
std::string EncodePosterMeta(const PosterMeta& m);
// An unreadable record reads as the empty one.
PosterMeta DecodePosterMeta(std::string_view text);
// RFC 3339 in local time with its offset and up to nine fractional digits
// (trailing zeros dropped).
std::string FormatRFC3339NanoLocal(SysTime t);

// The first 8 bytes of a picture's SHA-1, as 16 lower-case hex digits.
std::string imageHash(std::span<const uint8_t> bytes);

// A picture found online and the service that gave it.
struct FoundPoster {
  std::vector<uint8_t> bytes;
  std::string source;
};

class Posters {
 public:
  using Clock = std::function<SysTime()>;

  // `now` is the clock of the checks (the system clock when empty).
  Posters(Libraries& libraries, SettingsStore& settings, MetadataStore& metadata, Online& online,
          io::FileSystem& fs, Clock now = {});

  // The poster of a video track and its content type; msg::NotFound() when
  // there is none. A search cancelled with ctx writes nothing.
  Result<ImageBytes> videoArtwork(const Ctx& ctx, const Track& t);
  // Stores a client's picture as the film's poster ("image.notImage" for
  // other bytes).
  Status SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t> bytes);
  // Forgets a film's current poster and remembers it as rejected
  // ("poster.filmsOnly" for a track that is no film, "poster.folderImage"
  // for the picture file beside the film, which is the user's own).
  Status rejectPoster(const Ctx& ctx, const Track& t);

  // The search over the services, in order; a failing service finds nothing.
  std::optional<FoundPoster> findPoster(const Ctx& ctx, const std::vector<std::string>& rejected,
                                        const Track& t, const Settings& s);

  // One service each. tmdbPoster gives the first result's film id (0 for
  // none) and its picture address; omdbPoster the IMDb id and the address.
  std::pair<int64_t, std::string> tmdbPoster(const Ctx& ctx, const std::string& title, int year,
                                             const Settings& s);
  std::pair<std::string, std::string> omdbPoster(const Ctx& ctx, const std::string& title, int year,
                                                 const Settings& s);
  std::string fanartPoster(const Ctx& ctx, const std::string& id, const Settings& s);
  std::string wikipediaPoster(const Ctx& ctx, const std::string& title, int year);
  std::string posterAmongArticleImages(const Ctx& ctx, const std::string& article);
  std::string wikidataPoster(const Ctx& ctx, const std::string& title, int year);

  // The sidecars.
  PosterMeta loadPosterMeta(const Track& t);
  std::optional<std::vector<uint8_t>> cachedPoster(const Track& t);
  void removeCachedPoster(const Track& t);
  Status savePoster(std::span<const uint8_t> bytes, const std::string& source,
                    const std::vector<std::string>& rejected, const Track& t, const Settings& s);
  void savePosterMeta(const Track& t, PosterMeta m, const Settings& s);

 private:
  // The film's lock, made on first use and kept.
  std::shared_ptr<std::mutex> posterLock(int64_t id);
  // Fetches a candidate picture: nothing for an empty address, a failed
  // fetch, bytes that are no picture, or a rejected picture.
  std::optional<std::vector<uint8_t>> accept(const Ctx& ctx, const std::string& url,
                                             const std::vector<std::string>& rejected);

  Libraries& libraries_;
  SettingsStore& settings_;
  MetadataStore& metadata_;
  Online& online_;
  io::FileSystem& fs_;
  Clock now_;

  std::mutex locks_mu_;
  std::unordered_map<int64_t, std::shared_ptr<std::mutex>> posterLocks_;
};

}  // namespace sumbra
