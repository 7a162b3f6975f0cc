// The background image finder: in server mode it searches, on a thread of
// its own, the online covers of music albums without any picture and the
// photos of artists without one, through the same searches clients use and
// at the pace of the services' pacers. A first pass 30 s after the start,
// then one every 6 hours, and one at once after a kick (a scan that added
// tracks, a finished task, the administrator). The setting
// "backgroundImages" switches it off and on. It writes no log line: what a
// search found or missed is recorded by the search itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class Worker;

// What the finder shows of itself; the counters belong to the current or
// last pass.
struct ImageFinderStatus {
  bool enabled = false;
  bool running = false;
  std::string phase;    // "albums" or "artists" during a pass
  std::string current;  // "artist — album", or the artist's name
  int64_t albumsTodo = 0;
  int64_t albumsDone = 0;
  int64_t albumsFound = 0;
  int64_t artistsTodo = 0;
  int64_t artistsDone = 0;
  int64_t artistsFound = 0;
  std::string lastRun;  // RFC 3339, when the last pass ended
  std::string nextRun;  // RFC 3339, when the current wait ends unless kicked

  bool operator==(const ImageFinderStatus&) const = default;
};
void to_json(Json& j, const ImageFinderStatus& s);

// An album selected for a cover search.
struct albumToFind {
  std::string artist;  // the sort artist of its tracks
  std::string album;
  int64_t trackID = 0;  // its smallest track id
  std::string path;     // the smallest of its tracks' file paths

  bool operator==(const albumToFind&) const = default;
};

// The searches a pass calls, given by the Core (the artwork and the artist
// photos) or by a test.
struct ImageSearches {
  // The album's cover without forcing: true when one was found.
  std::function<Result<bool>(const Ctx&, std::string_view artist, std::string_view album,
                             int64_t trackID)>
      findAlbumCover;
  // The artist's photo; empty when none was found.
  std::function<std::vector<uint8_t>(const Ctx&, std::string_view name, const std::string& key)>
      searchArtistImage;
  // Whether the artist is due for a search (no refusal recorded).
  std::function<bool(const Ctx&, const std::string& key)> shouldSearchArtist;
};

class ImageFinder {
 public:
  struct Options {
    Clock* clock = nullptr;              // the real clock when null
    std::function<SysTime()> wallClock;  // the time shown and compared; the system's when null
  };

  inline static constexpr std::chrono::seconds kFirstWait{30};
  inline static constexpr std::chrono::seconds kBetweenPasses{6 * 3600};
  // The least time spent on one artist, so that a pass of failing searches
  // does not hammer the services.
  inline static constexpr std::chrono::seconds kPerArtist{1};
  // How long a search without result stands before the album is selected again.
  inline static constexpr int64_t kMissingRecheckSeconds = 30 * 24 * 3600;

  // `present` is false in embedded mode, which has no finder: it then never
  // starts, its status is all zero and kicks do nothing. Stored covers and
  // photos are read from `covers` and `artists` of the data folder.
  ImageFinder(sqlite::DB& db, io::FileSystem& fs, std::string dataDir, bool present,
              ImageSearches searches);
  ImageFinder(sqlite::DB& db, io::FileSystem& fs, std::string dataDir, bool present,
              ImageSearches searches, Options o);
  ~ImageFinder();
  ImageFinder(const ImageFinder&) = delete;
  ImageFinder& operator=(const ImageFinder&) = delete;

  bool present() const { return present_; }
  // Starts the finder's worker (server mode only).
  void Start();
  // Stops the worker and waits, without limit, until its loop has ended.
  void Stop();
  // Asks for a pass: a kick already pending absorbs another. Never waits.
  void Kick();

  // The status, `enabled` read from the setting; all zero without a finder.
  ImageFinderStatus ImageFinderState(const Ctx& ctx);
  // False only when the setting is exactly "off".
  bool backgroundImagesEnabled(const Ctx& ctx);
  // Stores the setting; switching on kicks the finder.
  Status SetBackgroundImages(const Ctx& ctx, bool on);

  // The music albums that no picture stands for and that are due for a
  // search, by artist then album.
  Result<std::vector<albumToFind>> albumsWithoutCover(const Ctx& ctx);
  // The music artists without a photo that are due for a search, the most
  // tracks first, one per normal form of a name.
  Result<std::vector<std::string>> artistsWithoutPhoto(const Ctx& ctx);
  // One pass: the albums, then the artists; ends early when ctx ends or the
  // setting turns "off".
  void findImagesPass(const Ctx& ctx);
  // The worker's loop; returns when ctx ends.
  void loop(const Ctx& ctx);

 private:
  void update(const std::function<void(ImageFinderStatus&)>& change);
  bool keepGoing(const Ctx& ctx);
  SysTime wallNow();
  bool fileHolds(const std::string& path);

  sqlite::DB& db_;
  io::FileSystem& fs_;
  const std::string dataDir_;
  const bool present_;
  ImageSearches searches_;
  Options o_;
  Clock& clock_;
  // The wall time that matches the clock's time of construction, so that a
  // test clock moves the shown times too.
  SysTime wallAtStart_;
  Clock::TimePoint clockAtStart_;

  std::mutex mu_;
  ImageFinderStatus status_;
  Wakeup kick_;
  std::unique_ptr<Worker> worker_;
};

// GET and PUT /api/v1/images/background and POST …/run.
void RegisterImageFinderRoutes(http::Mux& m, ImageFinder& finder);

}  // namespace sumbra
