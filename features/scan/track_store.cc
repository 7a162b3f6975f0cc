// Track rows written by their path: the upsert that every writer of the
// tracks table goes through, and the scan's batched writer.
#include <optional>
#include <vector>

#include "core/sqlite/sqlite.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

// The 32 columns in the order they are bound. On a conflict of path every
// one takes the new value; id, content and the gain stay; the problem note
// goes when the file changed.
constexpr const char* kUpsertSQL =
    "INSERT INTO tracks (library_id, path, size, mtime, format, media_type, title, artist, "
    "album_artist, album, genre, composer, comment, year, track_number, disc_number, "
    "duration_ms, bitrate, sample_rate, channels, width, height, video_codec, audio_codec, "
    "has_artwork, file_path, cue_path, start_frame, end_frame, file_dev, file_ino, file_link) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?) "
    "ON CONFLICT(path) DO UPDATE SET "
    "library_id = excluded.library_id, size = excluded.size, mtime = excluded.mtime, "
    "format = excluded.format, media_type = excluded.media_type, title = excluded.title, "
    "artist = excluded.artist, album_artist = excluded.album_artist, album = excluded.album, "
    "genre = excluded.genre, composer = excluded.composer, comment = excluded.comment, "
    "year = excluded.year, track_number = excluded.track_number, "
    "disc_number = excluded.disc_number, duration_ms = excluded.duration_ms, "
    "bitrate = excluded.bitrate, sample_rate = excluded.sample_rate, "
    "channels = excluded.channels, width = excluded.width, height = excluded.height, "
    "video_codec = excluded.video_codec, audio_codec = excluded.audio_codec, "
    "has_artwork = excluded.has_artwork, file_path = excluded.file_path, "
    "cue_path = excluded.cue_path, start_frame = excluded.start_frame, "
    "end_frame = excluded.end_frame, file_dev = excluded.file_dev, "
    "file_ino = excluded.file_ino, file_link = excluded.file_link, "
    "problem = CASE WHEN tracks.size <> excluded.size OR tracks.mtime <> excluded.mtime "
    "THEN '' ELSE tracks.problem END";

// A gain read from the tags replaces any stored gain; without one the
// stored gain stays (a measured one, or one of an earlier tag).
constexpr const char* kTagGainSQL =
    "UPDATE tracks SET gain_db = ?, gain_source = 'tag' WHERE path = ?";

constexpr const char* kDeleteSQL = "DELETE FROM tracks WHERE path = ?";

Status BindTrack(sqlite::Stmt& s, int64_t mtime, const Track& t) {
  return s.BindAll(t.libraryId, t.path, t.size, mtime, t.format, t.mediaType, t.title, t.artist,
                   t.albumArtist, t.album, t.genre, t.composer, t.comment, t.year, t.trackNumber,
                   t.discNumber, t.durationMs, t.bitrate, t.sampleRate, t.channels, t.width,
                   t.height, t.videoCodec, t.audioCodec, t.hasArtwork, t.file, t.cue, t.startFrame,
                   t.endFrame, t.identity.dev, t.identity.ino, t.identity.link);
}

Status RunUpsert(sqlite::Stmt& upsert, sqlite::Stmt& gain, int64_t mtime, const Track& t) {
  if (Status st = upsert.Reset(); !st) return st;
  if (Status st = BindTrack(upsert, mtime, t); !st) return st;
  if (Status st = upsert.Run(); !st) return st;
  if (!t.gainDb) return Ok();
  if (Status st = gain.Reset(); !st) return st;
  if (Status st = gain.BindAll(*t.gainDb, t.path); !st) return st;
  return gain.Run();
}

Status RunDelete(sqlite::Stmt& del, const std::string& path) {
  if (Status st = del.Reset(); !st) return st;
  if (Status st = del.BindAll(path); !st) return st;
  return del.Run();
}

}  // namespace

Status Scanner::upsertTrack(const Ctx& ctx, int64_t mtime, const sumbra::Track& t) {
  if (ctx.Done()) return ctx.Err();
  auto conn = db_.Acquire();
  if (!conn) return conn.error();
  auto upsert = (*conn)->Prepare(kUpsertSQL);
  if (!upsert) return upsert.error();
  auto gain = (*conn)->Prepare(kTagGainSQL);
  if (!gain) return gain.error();
  return RunUpsert(*upsert, *gain, mtime, t);
}

Status Scanner::upsertTrackIn(sqlite::Tx& tx, int64_t mtime, const sumbra::Track& t) {
  auto upsert = tx.Connection().Prepare(kUpsertSQL);
  if (!upsert) return upsert.error();
  auto gain = tx.Connection().Prepare(kTagGainSQL);
  if (!gain) return gain.error();
  return RunUpsert(*upsert, *gain, mtime, t);
}

struct TrackWriter::State {
  sqlite::DB& db;
  // Declared in this order so that the statements are finalized before the
  // connection goes back to the pool.
  std::optional<sqlite::Lease> conn;
  sqlite::Stmt upsert, gain, del;
  // The writes not run yet, in order: an upsert, or the deletion of `path`
  // when `mtime` is absent.
  struct Write {
    std::optional<int64_t> mtime;
    sumbra::Track track;
  };
  std::vector<Write> queued;
  std::chrono::steady_clock::time_point oldest;
  int64_t upserts = 0;

  explicit State(sqlite::DB& d) : db(d) {}
};

TrackWriter::TrackWriter(sqlite::DB& db) : s_(std::make_unique<State>(db)) {}

TrackWriter::~TrackWriter() { (void)Commit(); }

int64_t TrackWriter::Upserts() const { return s_->upserts; }

Status TrackWriter::Connect() {
  if (s_->conn) return Ok();
  auto c = s_->db.Acquire();
  if (!c) return c.error();
  s_->conn.emplace(std::move(*c));
  for (auto [stmt, sql] : {std::pair{&s_->upsert, kUpsertSQL}, std::pair{&s_->gain, kTagGainSQL},
                           std::pair{&s_->del, kDeleteSQL}}) {
    auto p = (*s_->conn)->Prepare(sql);
    if (!p) return p.error();
    *stmt = std::move(*p);
  }
  return Ok();
}

Status TrackWriter::Upsert(int64_t mtime, const Track& t) {
  ++s_->upserts;
  if (s_->queued.empty()) s_->oldest = std::chrono::steady_clock::now();
  s_->queued.push_back({mtime, t});
  return Flush();
}

Status TrackWriter::Delete(const std::string& path) {
  if (s_->queued.empty()) s_->oldest = std::chrono::steady_clock::now();
  sumbra::Track t;
  t.path = path;
  s_->queued.push_back({std::nullopt, std::move(t)});
  return Flush();
}

Status TrackWriter::Flush() {
  if (s_->queued.empty() || std::chrono::steady_clock::now() - s_->oldest < kMaxOpen) return Ok();
  return Commit();
}

Status TrackWriter::Commit() {
  if (s_->queued.empty()) return Ok();
  std::vector<State::Write> writes = std::move(s_->queued);
  s_->queued.clear();
  if (Status st = Connect(); !st) return st;
  auto tx = (*s_->conn)->BeginImmediate();
  if (!tx) return tx.error();
  // The writes before a failed one stay written, as they would have been
  // one statement at a time; the rest of the batch is dropped with it.
  Status failed;
  for (const State::Write& w : writes) {
    failed = w.mtime ? RunUpsert(s_->upsert, s_->gain, *w.mtime, w.track)
                     : RunDelete(s_->del, w.track.path);
    if (!failed) break;
  }
  Status committed = tx->Commit();
  if (!failed) return failed;
  return committed;
}

}  // namespace sumbra
