#include "features/artwork/imagefinder.h"

#include <unordered_set>
#include <utility>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/model.h"
#include "features/settings.h"
#include "features/worker.h"

namespace sumbra {

void to_json(Json& j, const ImageFinderStatus& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["running"] = s.running;
  if (!s.phase.empty()) j["phase"] = s.phase;
  if (!s.current.empty()) j["current"] = s.current;
  j["albumsTodo"] = s.albumsTodo;
  j["albumsDone"] = s.albumsDone;
  j["albumsFound"] = s.albumsFound;
  j["artistsTodo"] = s.artistsTodo;
  j["artistsDone"] = s.artistsDone;
  j["artistsFound"] = s.artistsFound;
  if (!s.lastRun.empty()) j["lastRun"] = s.lastRun;
  if (!s.nextRun.empty()) j["nextRun"] = s.nextRun;
}

ImageFinder::ImageFinder(sqlite::DB& db, io::FileSystem& fs, std::string dataDir, bool present,
                         ImageSearches searches)
    : ImageFinder(db, fs, std::move(dataDir), present, std::move(searches), Options{}) {}

ImageFinder::ImageFinder(sqlite::DB& db, io::FileSystem& fs, std::string dataDir, bool present,
                         ImageSearches searches, Options o)
    : db_(db),
      fs_(fs),
      dataDir_(std::move(dataDir)),
      present_(present),
      searches_(std::move(searches)),
      o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : Clock::Real()),
      wallAtStart_(std::chrono::system_clock::now()),
      clockAtStart_(clock_.Now()) {}

ImageFinder::~ImageFinder() { Stop(); }

void ImageFinder::Start() {
  if (!present_ || worker_) return;
  worker_ = std::make_unique<Worker>([this](const Ctx& ctx) { loop(ctx); });
}

void ImageFinder::Stop() {
  if (worker_) worker_->Stop();
}

void ImageFinder::Kick() {
  if (present_) kick_.Wake();
}

void ImageFinder::update(const std::function<void(ImageFinderStatus&)>& change) {
  std::lock_guard lock(mu_);
  change(status_);
}

SysTime ImageFinder::wallNow() {
  if (o_.wallClock) return o_.wallClock();
  if (!o_.clock) return std::chrono::system_clock::now();
  return wallAtStart_ + std::chrono::duration_cast<SysTime::duration>(clock_.Now() - clockAtStart_);
}

ImageFinderStatus ImageFinder::ImageFinderState(const Ctx& ctx) {
  if (!present_) return {};
  ImageFinderStatus s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  s.enabled = backgroundImagesEnabled(ctx);
  return s;
}

bool ImageFinder::backgroundImagesEnabled(const Ctx&) {
  auto row =
      db_.QueryRow("SELECT value FROM settings WHERE key = ?", std::string(kBackgroundImagesKey));
  return !row || row->Text(0) != "off";
}

Status ImageFinder::SetBackgroundImages(const Ctx&, bool on) {
  auto st = db_.Exec(
      "INSERT INTO settings(key, value) VALUES(?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::string(kBackgroundImagesKey), std::string(on ? "on" : "off"));
  if (!st) return st.error();
  if (on) Kick();
  return {};
}

bool ImageFinder::fileHolds(const std::string& path) {
  auto info = fs_.Stat(path);
  return info && info->size > 0;
}

Result<std::vector<albumToFind>> ImageFinder::albumsWithoutCover(const Ctx&) {
  Result<std::vector<albumToFind>> rows;
  {
    auto conn = db_.Acquire();
    if (!conn) return conn.error();
    // One pass over the whole table, and a sort the size of the library:
    // with the usual cache both would hold a few megabytes until the pass
    // ends, beside whatever a scan running meanwhile holds.
    sqlite::SmallCache small(**conn, 256);
    rows = sqlite::Collect<albumToFind>(
        (*conn)->Query("SELECT t.sort_artist, t.album, MIN(t.id), "
                       "MIN(CASE WHEN t.file_path <> '' THEN t.file_path ELSE t.path END) "
                       "FROM tracks t "
                       "WHERE t.media_type = 'audio' AND t.content = 'music' AND t.album <> '' "
                       "GROUP BY t.sort_artist COLLATE UNICASE, t.album COLLATE UNICASE "
                       "HAVING MAX(t.has_artwork) = 0 "
                       "ORDER BY t.sort_artist COLLATE UNICASE, t.album COLLATE UNICASE"),
        [](const sqlite::Stmt& s) {
          return albumToFind{
              .artist = s.Text(0), .album = s.Text(1), .trackID = s.Int(2), .path = s.Text(3)};
        });
  }
  if (!rows) return rows.error();
  const int64_t now = UnixSeconds(wallNow());
  std::vector<albumToFind> out;
  for (albumToFind& a : *rows) {
    if (!folderArtwork(fs_, a.path).empty()) continue;
    const std::string dir = PathDir(a.path);
    if (isDiscFolder(PathBase(dir)) && !folderArtwork(fs_, JoinPath(PathDir(dir), "_")).empty()) {
      continue;
    }
    const std::string key = albumCoverKey(a.artist, a.album);
    if (fileHolds(JoinPath(JoinPath(dataDir_, "covers"), key + ".jpg"))) continue;
    // An unreadable row counts as none.
    if (auto row = db_.QueryRow("SELECT status, checked FROM album_covers WHERE key = ?", key)) {
      const std::string status = row->Text(0);
      if (status == "rejected") continue;
      if (status == "missing" && now - row->Int(1) < kMissingRecheckSeconds) continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<std::string>> ImageFinder::artistsWithoutPhoto(const Ctx& ctx) {
  auto names = sqlite::Collect<std::string>(
      db_.Query("SELECT sort_artist FROM tracks "
                "WHERE media_type = 'audio' AND content = 'music' AND sort_artist <> '' "
                "GROUP BY sort_artist COLLATE UNICASE ORDER BY COUNT(*) DESC"),
      [](const sqlite::Stmt& s) { return s.Text(0); });
  if (!names) return names.error();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& name : *names) {
    const std::string normal = normalizeArtist(name);
    // Each normal form once, under its spelling with the most tracks.
    if (normal.empty() || isCompilationArtist(name) || !seen.insert(normal).second) continue;
    const std::string key = artistKey(name);
    if (fileHolds(JoinPath(JoinPath(dataDir_, "artists"), key + ".jpg"))) continue;
    if (searches_.shouldSearchArtist && !searches_.shouldSearchArtist(ctx, key)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

bool ImageFinder::keepGoing(const Ctx& ctx) { return !ctx.Done() && backgroundImagesEnabled(ctx); }

void ImageFinder::findImagesPass(const Ctx& ctx) {
  update([](ImageFinderStatus& s) {
    s.enabled = true;
    s.running = true;
    s.phase = "albums";
    s.current.clear();
    s.albumsTodo = s.albumsDone = s.albumsFound = 0;
    s.artistsTodo = s.artistsDone = s.artistsFound = 0;
  });
  // Every way out of the pass leaves the counters reached.
  struct Ending {
    ImageFinder& f;
    ~Ending() {
      std::string ended = FormatRFC3339(f.wallNow());
      f.update([&](ImageFinderStatus& s) {
        s.running = false;
        s.phase.clear();
        s.current.clear();
        s.lastRun = ended;
      });
    }
  } ending{*this};

  auto albums = albumsWithoutCover(ctx);
  if (!albums) return;
  update([&](ImageFinderStatus& s) { s.albumsTodo = int64_t(albums->size()); });
  for (const albumToFind& a : *albums) {
    if (!keepGoing(ctx)) return;
    update([&](ImageFinderStatus& s) { s.current = a.artist + " \u2014 " + a.album; });
    // The pacers of the services set the pace; a failure counts as not found.
    auto found = searches_.findAlbumCover(ctx, a.artist, a.album, a.trackID);
    update([&](ImageFinderStatus& s) {
      ++s.albumsDone;
      if (found && *found) ++s.albumsFound;
    });
  }

  auto artists = artistsWithoutPhoto(ctx);
  if (!artists) return;
  update([&](ImageFinderStatus& s) {
    s.phase = "artists";
    s.artistsTodo = int64_t(artists->size());
  });
  for (const std::string& name : *artists) {
    if (!keepGoing(ctx)) return;
    update([&](ImageFinderStatus& s) { s.current = name; });
    const Clock::TimePoint started = clock_.Now();
    const bool found = !searches_.searchArtistImage(ctx, name, artistKey(name)).empty();
    update([&](ImageFinderStatus& s) {
      ++s.artistsDone;
      if (found) ++s.artistsFound;
    });
    if (clock_.WaitUntil(ctx, started + kPerArtist) == Waited::kCancelled) return;
  }
}

void ImageFinder::loop(const Ctx& ctx) {
  Clock::Duration wait = kFirstWait;
  for (;;) {
    std::string next =
        FormatRFC3339(wallNow() + std::chrono::duration_cast<SysTime::duration>(wait));
    update([&](ImageFinderStatus& s) { s.nextRun = next; });
    // A kick during the pass stays pending, so this wait ends at once.
    if (clock_.WaitFor(ctx, wait, &kick_) == Waited::kCancelled) return;
    if (backgroundImagesEnabled(ctx)) findImagesPass(ctx);
    wait = kBetweenPasses;
  }
}

namespace {

struct finderRequest {
  bool enabled = false;  // a body without it switches the finder off
};

bool decodeJSON(const Json& j, finderRequest& r) {
  return JSONFields(j).Get("enabled", r.enabled).ok();
}

}  // namespace

void RegisterImageFinderRoutes(http::Mux& m, ImageFinder& finder) {
  m.Handle("GET /api/v1/images/background", [&finder](http::ResponseWriter& w, http::Request& r) {
    writeJSON(w, 200, finder.ImageFinderState(r.ctx));
  });
  m.Handle("PUT /api/v1/images/background", [&finder](http::ResponseWriter& w, http::Request& r) {
    finderRequest req;
    if (!readJSON(w, r, req)) return;
    if (Status st = finder.SetBackgroundImages(r.ctx, req.enabled); !st) {
      return replyError(w, everyFailureAs(st.error(), ErrorCategory::kInternal));
    }
    writeJSON(w, 200, finder.ImageFinderState(r.ctx));
  });
  m.Handle("POST /api/v1/images/background/run",
           [&finder](http::ResponseWriter& w, http::Request& r) {
             if (!finder.present()) return replyError(w, msg::NotFound());
             finder.Kick();
             writeJSON(w, 202, finder.ImageFinderState(r.ctx));
           });
}

}  // namespace sumbra
