#include "features/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "features/library/collate.h"

namespace sumbra {
namespace {

// Column lists: "text not null default empty" is TEXT NOT NULL DEFAULT ''.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE libraries (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'mixed',
  last_scan TEXT
);
CREATE TABLE tracks (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  format TEXT NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  album_artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  genre TEXT NOT NULL DEFAULT '',
  year INTEGER NOT NULL DEFAULT 0,
  track_number INTEGER NOT NULL DEFAULT 0,
  disc_number INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  bitrate INTEGER NOT NULL DEFAULT 0,
  sample_rate INTEGER NOT NULL DEFAULT 0,
  channels INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tracks_library ON tracks(library_id);
CREATE INDEX tracks_sort ON tracks(album_artist, album, disc_number, track_number);
)sql"},
    // Every file is read again at the next scan to fill the new columns.
    {2, R"sql(
ALTER TABLE tracks ADD COLUMN media_type TEXT NOT NULL DEFAULT 'audio';
ALTER TABLE tracks ADD COLUMN composer TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN comment TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN has_artwork INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN width INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN height INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN video_codec TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN audio_codec TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN sort_artist TEXT
  GENERATED ALWAYS AS (CASE WHEN album_artist <> '' THEN album_artist ELSE artist END) VIRTUAL;
CREATE INDEX tracks_media ON tracks(media_type);
CREATE INDEX tracks_album ON tracks(sort_artist COLLATE UNICASE, album COLLATE UNICASE);
UPDATE tracks SET mtime = 0;
)sql"},
    {3, R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql"},
    {4, R"sql(
CREATE TABLE excluded (
  path TEXT PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  removed TEXT NOT NULL
);
CREATE INDEX excluded_library ON excluded(library_id);
CREATE TABLE playlists (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE playlist_tracks (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  PRIMARY KEY (playlist_id, position)
);
CREATE INDEX playlist_tracks_track ON playlist_tracks(track_id);
)sql"},
    {5, R"sql(
CREATE TABLE journal_batches (
  id INTEGER PRIMARY KEY,
  created TEXT NOT NULL,
  title TEXT NOT NULL,
  source TEXT NOT NULL,
  undone TEXT
);
CREATE TABLE journal_entries (
  batch_id INTEGER NOT NULL REFERENCES journal_batches(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  track_id INTEGER,
  data TEXT NOT NULL,
  PRIMARY KEY (batch_id, seq)
);
)sql"},
    {6, R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0,
  created TEXT NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device TEXT NOT NULL DEFAULT '',
  created TEXT NOT NULL,
  expires INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
)sql"},
    {7, R"sql(
CREATE TABLE artist_images (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  checked INTEGER NOT NULL DEFAULT 0,
  rejected TEXT NOT NULL DEFAULT '[]'
);
)sql"},
    {8, R"sql(
ALTER TABLE tracks ADD COLUMN content TEXT NOT NULL DEFAULT 'music';
CREATE INDEX tracks_content ON tracks(content);
CREATE TABLE content_rules (
  scope TEXT NOT NULL,
  value TEXT NOT NULL,
  content TEXT NOT NULL,
  PRIMARY KEY (scope, value)
);
CREATE TABLE content_dismissed (
  key TEXT PRIMARY KEY
);
)sql"},
    {9, R"sql(
ALTER TABLE tracks ADD COLUMN file_path TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN cue_path TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN start_frame INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN end_frame INTEGER NOT NULL DEFAULT 0;
)sql"},
    {10, R"sql(
CREATE TABLE album_covers (
  key TEXT PRIMARY KEY,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  status TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  checked INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {11, R"sql(
CREATE TABLE radio_stations (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 0,
  uuid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  homepage TEXT NOT NULL DEFAULT '',
  favicon TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  country_code TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  codec TEXT NOT NULL DEFAULT '',
  bitrate INTEGER NOT NULL DEFAULT 0,
  hls INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  added TEXT NOT NULL,
  last_played TEXT NOT NULL DEFAULT ''
);
CREATE INDEX radio_stations_user ON radio_stations(user_id, position);
CREATE TABLE radio_hidden (
  user_id INTEGER NOT NULL DEFAULT 0,
  station_key TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  hidden TEXT NOT NULL,
  PRIMARY KEY (user_id, station_key)
);
CREATE TABLE radio_history (
  id INTEGER PRIMARY KEY,
  station_key TEXT NOT NULL,
  title TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE INDEX radio_history_station ON radio_history(station_key, id);
)sql"},
    {12, R"sql(
CREATE TABLE podcasts (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 0,
  feed_url TEXT NOT NULL,
  title TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '',
  added TEXT NOT NULL,
  refreshed TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  UNIQUE (user_id, feed_url)
);
CREATE TABLE podcast_episodes (
  id INTEGER PRIMARY KEY,
  podcast_id INTEGER NOT NULL REFERENCES podcasts(id) ON DELETE CASCADE,
  guid TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  published TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  audio_url TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  image TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  chapters_url TEXT NOT NULL DEFAULT '',
  position_ms INTEGER NOT NULL DEFAULT 0,
  played INTEGER NOT NULL DEFAULT 0,
  played_at TEXT NOT NULL DEFAULT '',
  UNIQUE (podcast_id, guid)
);
CREATE INDEX podcast_episodes_published ON podcast_episodes(podcast_id, published);
CREATE TABLE track_positions (
  user_id INTEGER NOT NULL DEFAULT 0,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position_ms INTEGER NOT NULL,
  updated TEXT NOT NULL,
  PRIMARY KEY (user_id, track_id)
);
)sql"},
    {13, R"sql(
ALTER TABLE tracks ADD COLUMN gain_db REAL;
ALTER TABLE tracks ADD COLUMN gain_source TEXT NOT NULL DEFAULT '';
)sql"},
    {14, R"sql(
ALTER TABLE tracks ADD COLUMN problem TEXT NOT NULL DEFAULT '';
)sql"},
    {15, R"sql(
ALTER TABLE journal_batches ADD COLUMN title_msg TEXT NOT NULL DEFAULT '';
ALTER TABLE podcasts ADD COLUMN error_msg TEXT NOT NULL DEFAULT '';
)sql"},
    {16, R"sql(
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  title_msg TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  created TEXT NOT NULL,
  started TEXT NOT NULL DEFAULT '',
  finished TEXT NOT NULL DEFAULT '',
  done INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '',
  result_truncated INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  error_msg TEXT NOT NULL DEFAULT ''
);
CREATE INDEX tasks_state ON tasks(state, id);
)sql"},
    {17, R"sql(
CREATE TABLE image_prefs (
  key TEXT PRIMARY KEY,
  artist TEXT NOT NULL,
  album TEXT NOT NULL DEFAULT '',
  ordered TEXT NOT NULL DEFAULT '[]',
  hidden TEXT NOT NULL DEFAULT '[]',
  updated TEXT NOT NULL
);
)sql"},
    {18, R"sql(
CREATE TABLE audioprints (
  track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  state INTEGER NOT NULL,
  print BLOB
);
)sql"},
    // Every fingerprint is computed again.
    {19, "DELETE FROM audioprints;"},
    {20, "DELETE FROM audioprints WHERE state <> 1;"},
    // Which file each row was read from (the next scan reads every file
    // again to fill them), and the moves under way between a file and its
    // row.
    {21, R"sql(
ALTER TABLE tracks ADD COLUMN file_dev INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN file_ino INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN file_link INTEGER NOT NULL DEFAULT 0;
CREATE TABLE file_intents (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  track_id INTEGER NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  created TEXT NOT NULL
);
)sql"},
    // What an intent keeps for its end (its kind's own fields) and the
    // batch its journal entry goes to ('' for none).
    {22, R"sql(
ALTER TABLE file_intents ADD COLUMN data TEXT NOT NULL DEFAULT '';
ALTER TABLE file_intents ADD COLUMN batch TEXT NOT NULL DEFAULT '';
)sql"},
    // Each library's number of tracks, kept by the tracks' own changes (the
    // schema's cascades and an upsert that moves a row between libraries
    // included): reading a library no longer walks its tracks.
    {23, R"sql(
ALTER TABLE libraries ADD COLUMN track_count INTEGER NOT NULL DEFAULT 0;
UPDATE libraries SET track_count =
  (SELECT COUNT(*) FROM tracks WHERE tracks.library_id = libraries.id);
CREATE TRIGGER tracks_count_insert AFTER INSERT ON tracks BEGIN
  UPDATE libraries SET track_count = track_count + 1 WHERE id = NEW.library_id;
END;
CREATE TRIGGER tracks_count_delete AFTER DELETE ON tracks BEGIN
  UPDATE libraries SET track_count = track_count - 1 WHERE id = OLD.library_id;
END;
CREATE TRIGGER tracks_count_move AFTER UPDATE OF library_id ON tracks
WHEN NEW.library_id IS NOT OLD.library_id BEGIN
  UPDATE libraries SET track_count = track_count - 1 WHERE id = OLD.library_id;
  UPDATE libraries SET track_count = track_count + 1 WHERE id = NEW.library_id;
END;
)sql"},
    // The (sort artist, album) of every music row added, removed or changed
    // in what the album and artist listings show, old and new, in the order
    // of the commits: the listings kept in memory sum up again only the
    // groups named since they last read it. The log keeps its last 8192 to
    // 9215 entries; a reader that finds entries gone since it last read
    // sums up every group.
    {24, R"sql(
CREATE TABLE browse_changes (
  id INTEGER PRIMARY KEY,
  artist TEXT NOT NULL,
  album TEXT NOT NULL
);
CREATE TRIGGER browse_changes_prune AFTER INSERT ON browse_changes
WHEN NEW.id % 1024 = 0 BEGIN
  DELETE FROM browse_changes WHERE id <= NEW.id - 8192;
END;
CREATE TRIGGER browse_changes_insert AFTER INSERT ON tracks
WHEN NEW.media_type = 'audio' AND NEW.content = 'music' BEGIN
  INSERT INTO browse_changes (artist, album) VALUES (NEW.sort_artist, NEW.album);
END;
CREATE TRIGGER browse_changes_delete AFTER DELETE ON tracks
WHEN OLD.media_type = 'audio' AND OLD.content = 'music' BEGIN
  INSERT INTO browse_changes (artist, album) VALUES (OLD.sort_artist, OLD.album);
END;
CREATE TRIGGER browse_changes_update AFTER UPDATE ON tracks
WHEN (OLD.media_type = 'audio' AND OLD.content = 'music'
      OR NEW.media_type = 'audio' AND NEW.content = 'music')
  AND (NEW.id IS NOT OLD.id OR NEW.media_type IS NOT OLD.media_type
       OR NEW.content IS NOT OLD.content OR NEW.artist IS NOT OLD.artist
       OR NEW.album_artist IS NOT OLD.album_artist OR NEW.album IS NOT OLD.album
       OR NEW.year IS NOT OLD.year OR NEW.genre IS NOT OLD.genre
       OR NEW.duration_ms IS NOT OLD.duration_ms OR NEW.has_artwork IS NOT OLD.has_artwork)
BEGIN
  INSERT INTO browse_changes (artist, album)
    SELECT OLD.sort_artist, OLD.album WHERE OLD.media_type = 'audio' AND OLD.content = 'music';
  INSERT INTO browse_changes (artist, album)
    SELECT NEW.sort_artist, NEW.album WHERE NEW.media_type = 'audio' AND NEW.content = 'music';
END;
)sql"},
    // Whether the content classes follow the rules stored: a generation of
    // the rules and one of what they read of the audio rows (path, artists,
    // album), each moved by its triggers in the transaction of every change,
    // whoever makes it; and the two an application of the rules last
    // finished with, set in the transaction of its last row. Where they
    // differ, a change came after that application or one was cut short,
    // and the next start or scan applies the rules again. A database with
    // audio tracks starts so: an application cut before this mark was kept
    // is finished too.
    {25, R"sql(
CREATE TABLE content_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rules INTEGER NOT NULL,
  tracks INTEGER NOT NULL,
  applied_rules INTEGER NOT NULL,
  applied_tracks INTEGER NOT NULL
);
INSERT INTO content_state (id, rules, tracks, applied_rules, applied_tracks)
  VALUES (1, EXISTS (SELECT 1 FROM tracks WHERE media_type = 'audio'), 0, 0, 0);
CREATE TRIGGER content_rules_insert AFTER INSERT ON content_rules BEGIN
  UPDATE content_state SET rules = rules + 1;
END;
CREATE TRIGGER content_rules_update AFTER UPDATE ON content_rules BEGIN
  UPDATE content_state SET rules = rules + 1;
END;
CREATE TRIGGER content_rules_delete AFTER DELETE ON content_rules BEGIN
  UPDATE content_state SET rules = rules + 1;
END;
CREATE TRIGGER content_tracks_insert AFTER INSERT ON tracks
WHEN NEW.media_type = 'audio' BEGIN
  UPDATE content_state SET tracks = tracks + 1;
END;
CREATE TRIGGER content_tracks_update
AFTER UPDATE OF path, artist, album_artist, album, media_type ON tracks
WHEN NEW.media_type = 'audio'
  AND (NEW.path IS NOT OLD.path OR NEW.artist IS NOT OLD.artist
       OR NEW.album_artist IS NOT OLD.album_artist OR NEW.album IS NOT OLD.album
       OR OLD.media_type IS NOT 'audio')
BEGIN
  UPDATE content_state SET tracks = tracks + 1;
END;
)sql"},
};

constexpr mode_t kDatabaseMode = 0600;

// Creates the file owner-only when missing, and takes group and other
// rights away from an existing one (a database from an older installation
// or the earlier product).
Status OwnerOnly(const std::string& path, bool create) {
  if (create) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode);
    if (fd >= 0) {
      ::close(fd);
      return Ok();
    }
    if (errno != EEXIST) return Error::Sys("open", path, errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Error::Sys("stat", path, errno);
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Error::Sys("chmod", path, errno);
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

Status migrate(sqlite::Conn& c, std::span<const Migration> scripts) {
  auto row = c.QueryRow("PRAGMA user_version");
  if (!row) return row.error();
  int64_t version = row->Int(0);
  row = sqlite::Stmt();
  for (const Migration& m : scripts) {
    if (m.version <= version) continue;
    auto tx = c.BeginImmediate();
    if (!tx) return tx.error();
    if (Status st = tx->ExecScript(m.sql); !st) return st;
    if (Status st = tx->ExecScript("PRAGMA user_version = " + std::to_string(m.version)); !st) {
      return st;
    }
    if (Status st = tx->Commit(); !st) return st;
    version = m.version;
  }
  return Ok();
}

Status adoptLegacyDatabase(const std::string& data_dir) {
  std::string to = data_dir + "/" + kDatabaseFile;
  std::string from = data_dir + "/" + kLegacyDatabaseFile;
  if (Exists(to) || !Exists(from)) return Ok();
  // The write-ahead files first: a crash in between leaves the old main
  // file, which is tried again at the next start, rather than a new main
  // file without its log.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::string f = from + suffix;
    if (!Exists(f)) continue;
    std::string t = to + suffix;
    if (::rename(f.c_str(), t.c_str()) != 0) return Error::Sys("rename", f + " " + t, errno);
  }
  return Ok();
}

Result<std::unique_ptr<sqlite::DB>> OpenDatabase(const std::string& path) {
  RegisterUnicase();
  if (Status st = OwnerOnly(path, true); !st) return st.error();
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Status st = OwnerOnly(path + suffix, false); !st) return st.error();
  }
  // SQLite gives the write-ahead files the main file's permission bits.
  // One thread serves each HTTP connection: the pool keeps as many SQLite
  // connections as requests commonly run at once (each holds three
  // descriptors), so that none is opened per request. The album and artist
  // listings and the list of libraries are kept until a change of the
  // tracks or the libraries is committed.
  return sqlite::DB::Open(path, {.busy_timeout_ms = 5000,
                                 .wal = true,
                                 .foreign_keys = true,
                                 .max_idle = 128,
                                 .watched_tables = {"tracks", "libraries"}});
}

namespace {

// The process id the lock file at `path` names; 0 when it names none (a
// holder that has not written it yet, a file removed or of another kind).
// Read without creating anything: a refused start leaves the folder alone.
int64_t holderOf(const std::string& path) {
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return 0;
  char buf[24];
  ssize_t n = ::pread(fd.Get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

Error lockError(const std::string& dir, Error cause) {
  return msg::New("core.dataDirLock", "verrou du dossier de données %1$@ : %2$@", dir,
                  std::move(cause));
}

// An exclusive flock without waiting: 0, or the errno that refused it.
int lockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Error heldBy(const std::string& dir, const std::string& path) {
  if (int64_t pid = holderOf(path); pid > 0) {
    return msg::New("core.dataDirHeld", "dossier de données %@ déjà utilisé par le processus %lld",
                    dir, pid);
  }
  return msg::New("core.dataDirBusy", "dossier de données %@ déjà utilisé par un autre processus",
                  dir);
}

}  // namespace

Result<DataDirLock> DataDirLock::Take(const std::string& dir) {
  std::string path = dir + "/" + kLockFile;
  // Close-on-exec: a program this process starts must not hold the folder
  // after it is gone.
  io::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return lockError(dir, Error::Sys("open", dir, errno));
  if (int err = lockNow(folder.Get()); err != 0) {
    if (err != EWOULDBLOCK) return lockError(dir, Error::Sys("flock", dir, err));
    return heldBy(dir, path);
  }
  // The file is locked too: a server of an earlier version locks only the
  // file, and stays out (or keeps this one out) all the same.
  io::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.Valid()) return lockError(dir, Error::Sys("open", path, errno));
  if (int err = lockNow(file.Get()); err != 0) {
    if (err != EWOULDBLOCK) return lockError(dir, Error::Sys("flock", path, err));
    return heldBy(dir, path);
  }
  // Only the holder writes the file; what a holder before it wrote goes.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.Get(), 0) != 0 ||
      ::pwrite(file.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return lockError(dir, Error::Sys("write", path, errno));
  }
  return DataDirLock(std::move(folder), std::move(file));
}

Result<DataDirLock> DataDirLock::Hold(const std::string& dir) {
  if (dir.empty()) return msg::New("core.noDataDir", "DataDir manquant");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return msg::New("core.dataDir", "création du dossier de données : %@",
                    Error::Sys("mkdir", dir, ec.value()));
  }
  return Take(dir);
}

}  // namespace sumbra
