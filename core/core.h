// The Core: the one central object of the server. It owns the database, the
// shared HTTP client, the API handler and the state and workers of every
// feature; every feature is an operation of Core. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/auth.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/browse.h"
#include "core/content.h"
#include "core/http/http.h"
#include "core/library.h"
#include "core/metadata.h"
#include "core/organize.h"
#include "core/playlists.h"
#include "core/settings.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace httpclient {
class Client;
}
namespace http {
class Mux;
class Server;
}  // namespace http
class Worker;
class ScanState;
struct BranchResult;
namespace cue {
struct cueImage;
}

// "server" (accounts, tokens and background finders) or "embedded".
inline constexpr const char* kModeServer = "server";
inline constexpr const char* kModeEmbedded = "embedded";

class Core {
 public:
  // Opens the data folder's database and starts the workers. An empty mode
  // opens as "embedded"; name and local token may be empty.
  static Result<std::unique_ptr<Core>> Open(const std::string& data_dir, const std::string& mode,
                                            const std::string& name, const std::string& local);
  // Closes when Close was not called, then waits for the work started with Go.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops the workers and closes the database; returns the database's
  // error. Afterwards every database call fails.
  Status Close();

  const std::string& Mode() const { return mode_; }
  bool ServerMode() const { return mode_ == kModeServer; }
  const std::string& DataDir() const { return data_dir_; }
  sqlite::DB& Database() { return *db_; }
  // The client of every online lookup (20 s per request).
  httpclient::Client& Client() { return *client_; }

  // What the front router calls for /api/ and /t/: the route table, behind
  // the authentication middleware in server mode.
  const http::Handler& Handler() const { return handler_; }
  // The route table itself: the in-process replay of tasks and the LAN server
  // call it directly.
  const http::Handler& API() const { return api_; }

  // Per-track metadata store (metadata.cc). Paths are media paths; a suffix
  // names one sidecar ("poster.json"). Sidecars live in the primary folder
  // `.sumbra` beside the media, else in the data folder's fallback folder.
  // The primary folder of a media folder; takes a `.dravik` folder over.
  std::string metaDir(const std::string& media_dir);
  // (primary folder, fallback folder) of a media path.
  std::pair<std::string, std::string> metaDirs(const std::string& media_path);
  // The existing sidecar, primary folder first; "" when there is none.
  std::string metaPath(const std::string& media_path, std::string_view suffix);
  // The sidecar's bytes; the system's "no such file" error when there is none.
  Result<std::vector<uint8_t>> readMeta(const std::string& media_path, std::string_view suffix);
  // Writes the sidecar to the primary folder, else to the fallback folder.
  Status writeMeta(const std::string& media_path, std::string_view suffix,
                   std::span<const uint8_t> bytes);
  // Deletes the sidecar from both folders, and a folder it leaves empty.
  void removeMeta(const std::string& media_path, std::string_view suffix);
  // The sidecars present, primary folder first, each once.
  std::vector<std::string> metaSuffixes(const std::string& media_path);
  // Moves every sidecar to the names of the new media path; stops at the
  // first failure (what moved before it stays moved).
  Status moveMeta(const std::string& old_path, const std::string& new_path);
  void removeAllMeta(const std::string& media_path);

  // ---- LAN server (lan.cc)
  // The LAN server's base URL ("http://192.168.1.20:41234/<token>"); starts
  // the server on first use. "lan.none" without a local network,
  // "core.lanServer" when no port can be bound.
  Result<std::string> LANURL();

  // ---- Content classes (content_db.cc)
  // Sets the rules of one scope ("track", "album", "artist" or "folder"; an
  // empty content removes them), then classes every audio track again: the
  // number of tracks whose class changed.
  Result<int> SetContent(const Ctx& ctx, std::string_view scope, const std::vector<int64_t>& ids,
                         std::string_view artist, std::string_view album, std::string_view path,
                         std::string_view content);
  // Classes every audio track from the stored rules: the number changed.
  Result<int> applyContentRulesCount(const Ctx& ctx);
  Result<contentRules> loadContentRules(const Ctx& ctx);
  // The proposals for albums and folders that no rule covers (possibly none).
  Result<std::vector<ContentSuggestion>> ContentSuggestions(const Ctx& ctx);
  // Hides proposals for good; keys already dismissed are no error.
  Status DismissSuggestions(const Ctx& ctx, const std::vector<std::string>& keys);

  // ---- Gains and problem notes (loudness_api.cc)
  // A measured gain ("gain.invalid" outside the bounds); a gain read from
  // the track's tags stays and the call succeeds.
  Status SetTrackGain(const Ctx& ctx, int64_t id, double gain);
  // The note trimmed and clipped; an empty note clears it.
  Status SetTrackProblem(const Ctx& ctx, int64_t id, std::string_view note);

  // Runs fn in the background on a thread of its own. The Core waits for it
  // when destroyed, so work that outlives Close meets failing calls, never
  // a freed Core.
  void Go(std::function<void()> fn);

  // ---- Settings (settings.cc)
  Result<sumbra::Settings> Settings(const Ctx& ctx);
  // Stores the given keys (one of the ten each) in one transaction and
  // answers the settings as read back.
  Result<sumbra::Settings> UpdateSettings(const Ctx& ctx,
                                          const std::map<std::string, std::string>& values);

  // ---- Libraries and tracks (library.cc)
  // Adds a folder (absolute, existing, readable) as a library of that kind
  // ("mixed" when empty), or finds the library of the same cleaned path,
  // which keeps its own kind.
  Result<AddedLibrary> AddLibrary(const Ctx& ctx, std::string_view path, std::string_view kind);
  // Removes the library and its index (never its files); msg::NotFound()
  // when there is no such library.
  Status RemoveLibrary(const Ctx& ctx, int64_t id);
  // Every library by path, with its track count.
  Result<std::vector<Library>> Libraries(const Ctx& ctx);
  Result<Library> library(const Ctx& ctx, int64_t id);
  // One page of the tracks that match, ordered by artist, album, disc,
  // number and title.
  Result<TrackPage> Tracks(const Ctx& ctx, int64_t limit, int64_t offset,
                           const TrackFilter& filter);
  Result<sumbra::Track> Track(const Ctx& ctx, int64_t id);

  // ---- Albums and artists (browse.cc): music tracks only, whole listings.
  Result<std::vector<Album>> Albums(const Ctx& ctx, std::string_view q, std::string_view artist);
  Result<std::vector<Artist>> Artists(const Ctx& ctx, std::string_view q);

  // ---- Playlists (playlists.cc)
  // Every playlist by name, case and accents ignored.
  Result<std::vector<sumbra::Playlist>> Playlists(const Ctx& ctx);
  Result<PlaylistDetail> Playlist(const Ctx& ctx, int64_t id);
  // "playlist.emptyName" for a name of white space only. Ids of tracks that
  // do not exist are left out of every stored list.
  Result<PlaylistDetail> CreatePlaylist(const Ctx& ctx, std::string_view name,
                                        const std::vector<int64_t>& track_ids);
  Result<PlaylistDetail> RenamePlaylist(const Ctx& ctx, int64_t id, std::string_view name);
  Status DeletePlaylist(const Ctx& ctx, int64_t id);
  Result<PlaylistDetail> SetPlaylistTracks(const Ctx& ctx, int64_t id,
                                           const std::vector<int64_t>& track_ids);
  Result<PlaylistDetail> AppendPlaylistTracks(const Ctx& ctx, int64_t id,
                                              const std::vector<int64_t>& track_ids);
  Result<PlaylistMembersMap> PlaylistMembers(const Ctx& ctx);

  // Deletes a track's metadata of one kind ("" or "all", "poster",
  // "subtitles"); msg::NotFound() for an unknown track.
  Status DeleteMetadata(const Ctx& ctx, int64_t id, std::string_view kind);

  // ---- Library scan (scan.cc, track_store.cc)
  // Brings the tracks table in line with one library folder: msg::NotFound()
  // for an unknown library, "scan.walk" when the walk stopped (a
  // cancellation of ctx among others). One scan at a time in the server.
  Result<ScanResult> Scan(const Ctx& ctx, int64_t library_id);
  // Writes a track by its path: a new row, or the row of that path updated
  // (its id, content class and stored gain kept; its problem note cleared
  // when size or mtime changed). A gain of the track becomes the stored gain
  // from the tags. The caller sets libraryId and size.
  Status upsertTrack(const Ctx& ctx, int64_t mtime, const sumbra::Track& t);

  // ---- Operations of other features that the routes call. Each is a hook
  // (hook_*.cc) until its feature lands; a hook that cannot answer fails
  // with ErrNotBuilt().
  Result<EditResult> EditTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                const TrackChanges& changes);
  Result<RemoveResult> RemoveTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                    std::string_view files, bool delete_metadata);
  Result<sumbra::TrackFiles> TrackFiles(const Ctx& ctx, int64_t id);
  Result<std::vector<ExcludedFile>> ExcludedFiles(const Ctx& ctx);
  // The number of libraries scanned again.
  Result<int> RestoreExcluded(const Ctx& ctx, const std::vector<std::string>& paths);
  Result<std::vector<RenameSuggestion>> RenameSuggestions(const Ctx& ctx,
                                                          const std::vector<int64_t>& ids,
                                                          bool messy);
  Result<EditResult> RenameTracks(const Ctx& ctx, const std::vector<RenameItem>& items);
  Result<sumbra::ExportPlan> ExportPlan(const Ctx& ctx, int64_t playlist_id,
                                        std::string_view pattern, bool convert);
  // Refused with "export.appOnly" unless embedded.
  Status CopyTags(const Ctx& ctx, const std::string& source, const std::string& destination);
  Result<PathTagsResult> TagsFromPath(const Ctx& ctx, const PathTagsRequest& req);
  // The one picture of a track.
  Result<ImageBytes> Artwork(const Ctx& ctx, int64_t id);
  // Stores a picture as a film's poster ("image.notImage" for other bytes).
  Status SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t> bytes);
  Result<std::vector<CoverCandidate>> CoverCandidates(const Ctx& ctx, int64_t id,
                                                      std::string_view artist,
                                                      std::string_view album);
  // Downloads a picture from an accepted cover address (ErrCoverBadURL()).
  Result<std::vector<uint8_t>> CoverImage(const Ctx& ctx, const std::string& url);

  // ---- Accounts, sessions and identity (auth.cc)
  Result<int64_t> userCount(const Ctx& ctx);
  Result<User> CreateUser(const Ctx& ctx, std::string_view name, std::string_view password,
                          bool admin);
  // The first account, always an administrator; ErrAdminOnly() once any
  // account exists.
  Result<User> setupFirstUser(const Ctx& ctx, std::string_view name, std::string_view password);
  Result<std::vector<User>> Users(const Ctx& ctx);
  Status DeleteUser(const Ctx& ctx, int64_t id);
  Status SetPassword(const Ctx& ctx, int64_t id, std::string_view password);
  // ErrBadLogin() for an unknown name or a wrong password, after the same work.
  Result<Session> Login(const Ctx& ctx, std::string_view name, std::string_view password,
                        std::string_view device);
  Result<Session> openSession(const Ctx& ctx, const User& user, std::string_view device);
  Status Logout(const Ctx& ctx, std::string_view token);
  // ErrAuthRequired() for an empty, unknown or expired token.
  Result<User> userForToken(const Ctx& ctx, std::string_view token);
  // 16 lower-case hex digits, made once and kept in the settings table.
  std::string serverID(const Ctx& ctx);
  // The display name given at opening, else the machine's name.
  std::string ServerName() const;

 private:
  Core() = default;

  // The route table of the JSON API (api.cc); built once by Open.
  http::Handler routes();
  // The feature groups that routes() registers, each on the same table.
  void artistPhotoRoutes(http::Mux& m);
  void albumCoverRoutes(http::Mux& m);
  void loudnessRoutes(http::Mux& m);
  void manageRoutes(http::Mux& m);
  void rendererRoutes(http::Mux& m);
  void queueRoutes(http::Mux& m);
  void planRoutes(http::Mux& m);
  void authRoutes(http::Mux& m);
  void contentRoutes(http::Mux& m);
  void radioRoutes(http::Mux& m);
  void podcastRoutes(http::Mux& m);
  void taskRoutes(http::Mux& m);
  void autoTagRoutes(http::Mux& m);
  void suspectRoutes(http::Mux& m);
  void imageRoutes(http::Mux& m);
  void imageFinderRoutes(http::Mux& m);

  // Handlers of the library, track, album, artist and stream routes (api.cc).
  void listLibraries(http::ResponseWriter& w, http::Request& r);
  void addLibrary(http::ResponseWriter& w, http::Request& r);
  void removeLibrary(http::ResponseWriter& w, http::Request& r);
  void scanLibrary(http::ResponseWriter& w, http::Request& r);
  void listTracks(http::ResponseWriter& w, http::Request& r);
  void editTracks(http::ResponseWriter& w, http::Request& r);
  void getTrack(http::ResponseWriter& w, http::Request& r);
  void getArtwork(http::ResponseWriter& w, http::Request& r);
  void putArtwork(http::ResponseWriter& w, http::Request& r);
  void listAlbums(http::ResponseWriter& w, http::Request& r);
  void listArtists(http::ResponseWriter& w, http::Request& r);
  void streamTrack(http::ResponseWriter& w, http::Request& r);
  // The folder browser (fs_api.cc).
  void listFolders(http::ResponseWriter& w, http::Request& r);
  // The management routes (api_manage.cc).
  void removeTracks(http::ResponseWriter& w, http::Request& r);
  void getTrackFiles(http::ResponseWriter& w, http::Request& r);
  void deleteMetadata(http::ResponseWriter& w, http::Request& r);
  void listExcluded(http::ResponseWriter& w, http::Request& r);
  void restoreExcluded(http::ResponseWriter& w, http::Request& r);
  void renameSuggestions(http::ResponseWriter& w, http::Request& r);
  void renameTracks(http::ResponseWriter& w, http::Request& r);
  void listPlaylists(http::ResponseWriter& w, http::Request& r);
  void listPlaylistMembers(http::ResponseWriter& w, http::Request& r);
  void createPlaylist(http::ResponseWriter& w, http::Request& r);
  void getPlaylist(http::ResponseWriter& w, http::Request& r);
  void patchPlaylist(http::ResponseWriter& w, http::Request& r);
  void deletePlaylist(http::ResponseWriter& w, http::Request& r);
  void putPlaylistTracks(http::ResponseWriter& w, http::Request& r);
  void appendPlaylistTracks(http::ResponseWriter& w, http::Request& r);
  void exportPlaylist(http::ResponseWriter& w, http::Request& r);
  void copyTags(http::ResponseWriter& w, http::Request& r);
  void tagsFromPath(http::ResponseWriter& w, http::Request& r);
  void coverCandidates(http::ResponseWriter& w, http::Request& r);
  void coverImage(http::ResponseWriter& w, http::Request& r);
  using PlaylistTracksOp = Result<PlaylistDetail> (Core::*)(const Ctx&, int64_t,
                                                            const std::vector<int64_t>&);
  void changePlaylistTracks(http::ResponseWriter& w, http::Request& r, PlaylistTracksOp op);

  // The stream of a CUE-sheet part, and the WAV stream of a file that the
  // server decodes (first and last frame, -1 for the whole file): each
  // answers the request itself.
  void streamCuePart(http::ResponseWriter& w, http::Request& r, const sumbra::Track& t);
  void streamDecoded(http::ResponseWriter& w, http::Request& r, const std::string& path,
                     int64_t first_frame, int64_t last_frame);
  // Forgets a film's current poster and remembers it as rejected.
  Status rejectPoster(const Ctx& ctx, const sumbra::Track& t);

  // The authentication middleware in front of the route table (server mode).
  http::Handler authenticate(http::Handler api);
  // Handlers of the health, settings and account routes.
  void getHealth(http::ResponseWriter& w, http::Request& r);
  void getSettings(http::ResponseWriter& w, http::Request& r);
  void patchSettings(http::ResponseWriter& w, http::Request& r);
  void setup(http::ResponseWriter& w, http::Request& r);
  void login(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  void me(http::ResponseWriter& w, http::Request& r);
  void listUsers(http::ResponseWriter& w, http::Request& r);
  void addUser(http::ResponseWriter& w, http::Request& r);
  void removeUser(http::ResponseWriter& w, http::Request& r);
  void changePassword(http::ResponseWriter& w, http::Request& r);
  // True in server mode; otherwise answers 501 "server.accountsOnly".
  bool serverOnly(http::ResponseWriter& w);
  // Handlers of the content-class and gain routes.
  void postContent(http::ResponseWriter& w, http::Request& r);
  void getContentSuggestions(http::ResponseWriter& w, http::Request& r);
  void dismissContentSuggestions(http::ResponseWriter& w, http::Request& r);
  void putTrackGain(http::ResponseWriter& w, http::Request& r);
  void putTrackProblem(http::ResponseWriter& w, http::Request& r);

  // A handler that calls a method of this Core.
  http::Handler bind(void (Core::*f)(http::ResponseWriter&, http::Request&)) {
    return [this, f](http::ResponseWriter& w, http::Request& r) { (this->*f)(w, r); };
  }

  // Workers of the other features, started by Open and stopped by Close.
  // Until a feature lands its hook does nothing (hook_*.cc).
  void startTasks();
  void stopTasks();
  // Returns at once: the restore runs in the background (Go), not awaited.
  void restoreQueues();
  void closeRemote();
  void startImageFinder();
  void startPrintFinder();
  // Wake the finders after a scan; a kick already pending absorbs another.
  void kickImages();
  void kickPrints();

  // Branches and helpers of the scan (hook_*.cc until their features land).
  // A VIDEO_TS folder or an .iso: one video track per main title;
  // dvd::ErrNotDVD() for what is no DVD-Video.
  BranchResult scanDisc(const Ctx& ctx, ScanState& st, const std::string& disc);
  // The virtual tracks of a cue image.
  BranchResult scanCueImage(const Ctx& ctx, ScanState& st, const cue::cueImage& cue);
  // The library's excluded paths, each not met yet.
  Result<std::unordered_map<std::string, bool>> excludedPaths(const Ctx& ctx, int64_t library_id);
  // Stops the LAN server at once (open connections included).
  void StopLAN();
  // Moves the older layout's posters and subtitles folders into the
  // metadata store (started when hasLegacyMetadata finds them).
  void migrateLegacyMetadata(const Ctx& ctx);

  struct Background;

  std::unique_ptr<sqlite::DB> db_;
  std::string mode_;
  std::string data_dir_;
  std::string name_;
  std::string local_;
  http::Handler api_;
  http::Handler handler_;
  MetaDirCache metaDirCache_;
  std::unique_ptr<httpclient::Client> client_;

  std::mutex osMu_;
  std::string osToken_;  // the cached OpenSubtitles login, cleared when the settings change

  std::unique_ptr<Worker> tasks_;
  std::unique_ptr<Worker> images_;  // none in "embedded" mode
  std::unique_ptr<Worker> prints_;  // none in "embedded" mode

  std::mutex scanMu_;  // held by Scan for a whole scan

  std::shared_ptr<Background> background_;
  std::atomic<bool> closed_{false};

  std::mutex lanMu_;  // guards lanURL_ and lanServer_
  std::string lanURL_;
  std::shared_ptr<http::Server> lanServer_;
};

}  // namespace sumbra
