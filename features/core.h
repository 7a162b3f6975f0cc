// The composition root of the server: it opens the database, owns the shared
// HTTP client and the background tasks, builds each feature once in
// dependency order, wires the route table and closes everything in reverse
// order. The features themselves live in their own units and are given what
// they use; none of them includes this header. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/base/filesystem.h"
#include "core/http/mux.h"
#include "features/model.h"   // Result, http::Handler and the modes
#include "features/online.h"  // OnlineServices

namespace sumbra {

namespace sqlite {
class DB;
}
namespace httpclient {
class Client;
class Guard;
}  // namespace httpclient
class Accounts;
class DataDirLock;
class ServerIdentity;
class Artwork;
class ArtistPhotos;
class AutoTagger;
class Browse;
class ContentClasses;
class Exporter;
class FileMover;
class Galleries;
class ImageFinder;
class Importer;
class Intents;
class Journal;
class LanServer;
class LastCopies;
class Libraries;
class Loudness;
class MetadataStore;
class Playback;
class Plans;
class Playlists;
class Podcasts;
class PodcastEpisodes;
class Posters;
class PrintFinder;
class RadioDirectory;
class RadioStations;
class RadioTuner;
class Renderers;
class Scanner;
class SettingsStore;
class StationLogos;
class WavStreams;
class Subtitles;
class TagEditor;
class Tasks;

class Core {
 public:
  // Takes the data folder's lock (DataDirLock: a folder held by another
  // process fails, "core.dataDirHeld" or "core.dataDirBusy"), opens its
  // database and starts the workers. An empty mode opens as "embedded";
  // name and local token may be empty. `files` is the file system the
  // features work on (the POSIX one when none is given; a test may give an
  // in-memory one); `online` where the online services are reached (a test
  // points them at its own fakes).
  static Result<std::unique_ptr<Core>> Open(const std::string& data_dir, const std::string& mode,
                                            const std::string& name, const std::string& local,
                                            std::unique_ptr<io::FileSystem> files = nullptr,
                                            OnlineServices online = {});
  // The same over a data folder whose lock the caller took already, before
  // it touched anything there (the service's log); the Core keeps it too.
  static Result<std::unique_ptr<Core>> Open(std::shared_ptr<DataDirLock> held,
                                            const std::string& data_dir, const std::string& mode,
                                            const std::string& name, const std::string& local,
                                            std::unique_ptr<io::FileSystem> files = nullptr,
                                            OnlineServices online = {});
  // Closes when Close was not called, then waits for the work started with Go.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops the finders, tasks, remote playback and LAN server, then closes the
  // database and returns its error; afterwards every database call fails.
  Status Close();

  const std::string& Mode() const { return mode_; }
  bool ServerMode() const { return mode_ == kModeServer; }
  const std::string& DataDir() const { return data_dir_; }
  sqlite::DB& Database() { return *db_; }
  // The client of every online lookup (20 s per request).
  httpclient::Client& Client() { return *client_; }
  // The outbound guard of every address a user, a feed or a device chooses.
  httpclient::Guard& Guard() { return *guard_; }
  // The twin of Client for such addresses (logos, feeds, chapters): 20 s
  // per request, through the guard, with connections of its own.
  httpclient::Client& GuardedClient() { return *guarded_client_; }
  // Long-lived media streams (radio stations, podcast episodes): no overall
  // limit, 15 s to the headers, through the guard.
  httpclient::Client& StreamClient() { return *stream_client_; }

  // What the front router calls: the route table, behind the middleware in server mode.
  const http::Handler& Handler() const { return handler_; }
  // The route table itself, for the in-process replay of tasks and the LAN server.
  const http::Handler& API() const { return api_; }

  // Runs fn on a thread of its own. The Core waits for it before its features
  // go, so work that outlives Close meets failing calls, never freed objects.
  void Go(std::function<void()> fn);

  // The features, built by Open and alive until the Core is destroyed.
  SettingsStore& settings() { return *settings_; }
  Accounts& accounts() { return *accounts_; }
  ServerIdentity& identity() { return *identity_; }
  Libraries& libraries() { return *libraries_; }
  Browse& browse() { return *browse_; }
  Playlists& playlists() { return *playlists_; }
  MetadataStore& metadata() { return *metadata_; }
  ContentClasses& content() { return *content_; }
  Loudness& loudness() { return *loudness_; }
  Scanner& scanner() { return *scanner_; }
  LanServer& lan() { return *lan_; }
  Journal& journal() { return *journal_; }
  Intents& intents() { return *intents_; }
  TagEditor& editor() { return *editor_; }
  FileMover& mover() { return *mover_; }
  Importer& importer() { return *importer_; }
  Exporter& exporter() { return *exporter_; }
  Artwork& artwork() { return *artwork_; }
  AutoTagger& autoTagger() { return *autotag_; }
  Posters& posters() { return *posters_; }
  Subtitles& subtitles() { return *subtitles_; }
  Playback& playback() { return *playback_; }
  WavStreams& streams() { return *streams_; }
  Tasks& tasks() { return *tasks_; }
  Plans& plans() { return *plans_; }
  Renderers& renderers() { return *renderers_; }
  ImageFinder& images() { return *images_; }
  PrintFinder& prints() { return *prints_; }
  LastCopies& lastCopies() { return *lastcopies_; }
  Podcasts& podcasts() { return *podcasts_; }
  PodcastEpisodes& podcastEpisodes() { return *podcastEpisodes_; }

 private:
  struct Background;
  // The hooks handed between features (core.cc).
  struct Links;
  // An empty mode is "embedded"; no files means the POSIX file system.
  Core(std::shared_ptr<DataDirLock> held, std::unique_ptr<sqlite::DB> db, const std::string& mode,
       const std::string& data_dir, std::unique_ptr<io::FileSystem> files);
  // The clients of online lookups, of the addresses users and devices
  // choose, and of long-lived streams.
  void openClients(OnlineServices online);
  // Ends what a stopped process left half done, then starts the workers.
  void start();
  // The route table of the JSON API (api.cc), in the order of registration.
  http::Mux Routes();

  // Held until the last of the Core is gone, background work included.
  std::shared_ptr<DataDirLock> held_;
  std::unique_ptr<sqlite::DB> db_;
  std::string mode_;
  std::string data_dir_;
  std::unique_ptr<io::FileSystem> files_;  // outlives every feature
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<httpclient::Guard> guard_;  // outlives the clients that use it
  std::unique_ptr<httpclient::Client> guarded_client_;
  std::unique_ptr<httpclient::Client> stream_client_;
  std::unique_ptr<Online> online_;
  http::Mux routes_;  // what the task queue replays and looks its routes up in
  http::Handler api_;
  http::Handler handler_;

  // In dependency order: each is given only features built before it.
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<ServerIdentity> identity_;
  std::unique_ptr<Libraries> libraries_;
  std::unique_ptr<Browse> browse_;
  std::unique_ptr<Playlists> playlists_;
  std::unique_ptr<Posters> posters_;
  std::unique_ptr<WavStreams> streams_;
  std::unique_ptr<MetadataStore> metadata_;
  std::unique_ptr<Subtitles> subtitles_;
  std::unique_ptr<Playback> playback_;
  std::unique_ptr<ContentClasses> content_;
  std::unique_ptr<Loudness> loudness_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<Intents> intents_;
  std::unique_ptr<RadioStations> radioStations_;
  std::unique_ptr<RadioDirectory> radioDirectory_;
  std::unique_ptr<RadioTuner> radioTuner_;
  std::unique_ptr<StationLogos> stationLogos_;
  std::unique_ptr<Artwork> artwork_;
  std::unique_ptr<ArtistPhotos> artistPhotos_;
  std::unique_ptr<Galleries> galleries_;
  std::unique_ptr<ImageFinder> images_;
  std::unique_ptr<PrintFinder> prints_;
  std::unique_ptr<LastCopies> lastcopies_;
  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<TagEditor> editor_;
  std::unique_ptr<FileMover> mover_;
  std::unique_ptr<Importer> importer_;
  std::unique_ptr<Exporter> exporter_;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<Plans> plans_;
  std::unique_ptr<AutoTagger> autotag_;
  std::unique_ptr<Renderers> renderers_;
  std::unique_ptr<Podcasts> podcasts_;
  std::unique_ptr<PodcastEpisodes> podcastEpisodes_;
  std::unique_ptr<LanServer> lan_;

  std::shared_ptr<Background> background_;
  std::atomic<bool> closed_{false};
};

}  // namespace sumbra
