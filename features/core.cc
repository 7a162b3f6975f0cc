#include "features/core.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/artwork/imagefinder.h"
#include "features/artwork/images.h"
#include "features/artwork/posters.h"
#include "features/autotag/autotag.h"
#include "features/db.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/browse.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/library/loudness.h"
#include "features/library/metadata.h"
#include "features/library/playlists.h"
#include "features/organize/audioprints.h"
#include "features/organize/edit.h"
#include "features/organize/export.h"
#include "features/organize/importfiles.h"
#include "features/organize/lastcopy.h"
#include "features/organize/move.h"
#include "features/organize/plan.h"
#include "features/playback/playback.h"
#include "features/playback/stream.h"
#include "features/playback/subtitles.h"
#include "features/podcast/podcast.h"
#include "features/radio/radio_directory.h"
#include "features/radio/radio_logo.h"
#include "features/radio/radio_stations.h"
#include "features/radio/radio_tune.h"
#include "features/remote/lan.h"
#include "features/remote/renderers.h"
#include "features/scan/scan.h"
#include "features/settings.h"
#include "features/tasks.h"

namespace sumbra {

// The count of background tasks started with Go. Shared with the tasks, so
// a task that ends while the Core is being destroyed still has it.
struct Core::Background {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

namespace {
constexpr std::chrono::seconds kClientTimeout{20};
}

Core::Core(std::shared_ptr<DataDirLock> held, std::unique_ptr<sqlite::DB> db,
           const std::string& mode, const std::string& data_dir,
           std::unique_ptr<io::FileSystem> files)
    : held_(std::move(held)),
      db_(std::move(db)),
      mode_(mode.empty() ? kModeEmbedded : mode),
      data_dir_(data_dir),
      files_(files ? std::move(files) : io::PosixFileSystem()),
      background_(std::make_shared<Background>()) {}

namespace {

// Takes over a database of the old name and brings the schema up to date;
// nothing else is opened before this succeeds.
Result<std::unique_ptr<sqlite::DB>> openDatabase(const std::string& data_dir) {
  if (Status st = adoptLegacyDatabase(data_dir); !st) {
    return msg::New("core.legacyDB", "reprise de dravik.db : %@", st.error());
  }
  auto db = OpenDatabase(data_dir + "/" + kDatabaseFile);
  if (!db) return msg::New("core.openDB", "ouverture de la base : %@", db.error());
  Status migrated;
  {
    auto conn = (*db)->Acquire();
    migrated = conn ? migrate(**conn) : Status(conn.error());
  }
  if (!migrated) {
    (void)(*db)->Close();
    return msg::New("core.migrateDB", "migration de la base : %@", migrated.error());
  }
  return std::move(*db);
}

}  // namespace

// What one feature asks of another, handed over when the first is built.
// Where the other is built later, the link reaches it through the Core, which
// outlives both; nothing calls a link before Open has returned.
struct Core::Links {
  Core& c;

  // The subtitles are built after the settings; a settings change cannot
  // come before the route table exists.
  std::function<void()> settingsChanged() const {
    return [core = &c] {
      if (core->subtitles_) core->subtitles_->ForgetLogin();
    };
  }
  // The store hands the rejection of a poster over to the poster feature,
  // which is built after it since it keeps its sidecars there.
  auto rejectPoster() const {
    return [core = &c](const Ctx& ctx, const Track& t) {
      return core->posters().rejectPoster(ctx, t);
    };
  }
  auto externalSubtitles() const {
    return
        [subtitles = c.subtitles_.get()](const Track& t) { return subtitles->ExternalTracks(t); };
  }
  std::function<void(std::function<void()>)> go() const {
    return [core = &c](std::function<void()> fn) { core->Go(std::move(fn)); };
  }
  auto lanURL() const {
    return [core = &c] { return core->lan().LANURL(); };
  }
  RadioDirectory::Options radioDirectory() const {
    const OnlineServices& s = c.online_->services();
    return RadioDirectory::Options{s.radioDiscovery, radioMirrorList(s.radioMirrors)};
  }
  // The galleries use the artwork and the artist photos, and both ask the
  // galleries for the picture the user chose.
  auto preferredTrackImage() const {
    return [core = &c](const Ctx& ctx, const Track& t) {
      return core->galleries_ ? core->galleries_->preferredTrackImage(ctx, t)
                              : std::vector<uint8_t>();
    };
  }
  auto preferredImage() const {
    return [core = &c](const Ctx& ctx, std::string_view artist, std::string_view album) {
      return core->galleries_ ? core->galleries_->preferredImage(ctx, artist, album)
                              : std::vector<uint8_t>();
    };
  }
  // The finder searches as clients do.
  ImageSearches imageSearches() const {
    return ImageSearches{
        .findAlbumCover =
            [artwork = c.artwork_.get()](const Ctx& ctx, std::string_view artist,
                                         std::string_view album, int64_t trackID) {
              return artwork->FindAlbumCover(ctx, artist, album, trackID, false);
            },
        .searchArtistImage =
            [photos = c.artistPhotos_.get()](const Ctx& ctx, std::string_view name,
                                             const std::string& key) {
              return photos->searchArtistImage(ctx, name, key);
            },
        .shouldSearchArtist =
            [photos = c.artistPhotos_.get()](const Ctx& ctx, const std::string& key) {
              return photos->shouldSearchArtist(ctx, key);
            }};
  }
  auto sameRecording() const {
    return [prints = c.prints_.get()](const Ctx& ctx, PrintDeadline deadline,
                                      const PrintCandidate& a, const PrintCandidate& b) {
      return prints->sameRecording(ctx, deadline, a, b);
    };
  }
  ScanHooks scanHooks() const {
    return ScanHooks{
        .added = [images = c.images_.get()] { images->Kick(); },
        .changed = [prints = c.prints_.get()] { prints->Kick(); },
        .before = [intents = c.intents_.get()](const Ctx& ctx) { (void)intents->FinishOpen(ctx); }};
  }
  // The image finder runs only in server mode.
  std::function<void()> tasksQueued() const {
    if (!c.ServerMode()) return {};
    return [images = c.images_.get()] { images->Kick(); };
  }
  LastCopyHooks lastCopyHooks() const {
    return LastCopyHooks{
        .otherCopy =
            [last = c.lastcopies_.get()](const Ctx& ctx, const Track& t) {
              // The apply computes every print it needs.
              return last->otherCopyExists(ctx, nullptr, PrintDeadline(), t);
            },
        .mark = [last = c.lastcopies_.get()](
                    const Ctx& ctx,
                    std::vector<PreparedAction>& actions) { last->markLastCopies(ctx, actions); }};
  }
  auto useTuning() const {
    return [tuner = c.radioTuner_.get()](const std::string& id) { return tuner->UseTuning(id); };
  }
  // The relay reaches the hosts through the stream client, and renderers
  // play episodes through the LAN server's relay.
  PodcastLinks podcastLinks() const {
    return PodcastLinks{.online = c.online_.get(),
                        .stream = c.stream_client_.get(),
                        .lanURL = lanURL(),
                        .playItem = [player = &c.renderers_->player()](
                                        const Ctx& ctx, const std::string& rid, remoteItem item) {
                          return player->playItem(ctx, rid, std::move(item));
                        }};
  }
};

Result<std::unique_ptr<Core>> Core::Open(const std::string& data_dir, const std::string& mode,
                                         const std::string& name, const std::string& local,
                                         std::unique_ptr<io::FileSystem> files,
                                         OnlineServices online) {
  // Nothing of the folder is touched before this process alone holds it.
  auto held = DataDirLock::Hold(data_dir);
  if (!held) return held.error();
  return Open(std::make_shared<DataDirLock>(std::move(*held)), data_dir, mode, name, local,
              std::move(files), std::move(online));
}

Result<std::unique_ptr<Core>> Core::Open(std::shared_ptr<DataDirLock> held,
                                         const std::string& data_dir, const std::string& mode,
                                         const std::string& name, const std::string& local,
                                         std::unique_ptr<io::FileSystem> files,
                                         OnlineServices online) {
  auto db = openDatabase(data_dir);
  if (!db) return db.error();
  std::unique_ptr<Core> c(
      new Core(std::move(held), std::move(*db), mode, data_dir, std::move(files)));
  c->openClients(std::move(online));
  // Each feature is given what it uses, so this order is their dependency
  // order; Close undoes it from the end.
  sqlite::DB& db_ref = *c->db_;
  io::FileSystem& fs = *c->files_;
  const Links links{*c};
  c->settings_ = std::make_unique<SettingsStore>(db_ref, links.settingsChanged());
  c->accounts_ = std::make_unique<Accounts>(db_ref, local);
  c->identity_ = std::make_unique<ServerIdentity>(db_ref, name);
  c->libraries_ = std::make_unique<Libraries>(db_ref, fs);
  c->browse_ = std::make_unique<Browse>(db_ref);
  c->playlists_ = std::make_unique<Playlists>(db_ref);
  c->streams_ = std::make_unique<WavStreams>();
  c->metadata_ =
      std::make_unique<MetadataStore>(fs, data_dir, *c->libraries_, links.rejectPoster());
  c->posters_ =
      std::make_unique<Posters>(*c->libraries_, *c->settings_, *c->metadata_, *c->online_, fs);
  c->subtitles_ =
      std::make_unique<Subtitles>(fs, *c->libraries_, *c->metadata_, *c->settings_, *c->online_);
  c->playback_ = std::make_unique<Playback>(*c->libraries_, links.externalSubtitles());
  c->content_ = std::make_unique<ContentClasses>(db_ref, *c->libraries_);
  c->loudness_ = std::make_unique<Loudness>(db_ref, *c->libraries_);
  // Each feature that records journal entries, or changes under way,
  // registers their kinds as it is built.
  c->journal_ = std::make_unique<Journal>(db_ref);
  c->intents_ = std::make_unique<Intents>(db_ref, *c->journal_);
  c->radioStations_ = std::make_unique<RadioStations>(db_ref, *c->journal_);
  c->radioDirectory_ = std::make_unique<RadioDirectory>(
      *c->client_, *c->guarded_client_, *c->radioStations_, links.radioDirectory(), links.go());
  c->radioTuner_ =
      std::make_unique<RadioTuner>(*c->stream_client_, *c->radioStations_, *c->radioDirectory_);
  c->stationLogos_ = std::make_unique<StationLogos>(*c->guarded_client_, fs, data_dir);
  c->artwork_ =
      std::make_unique<Artwork>(db_ref, fs, *c->libraries_, *c->browse_, *c->posters_,
                                *c->settings_, *c->online_, data_dir, links.preferredTrackImage());
  c->artistPhotos_ = std::make_unique<ArtistPhotos>(db_ref, fs, *c->artwork_, *c->online_, data_dir,
                                                    links.preferredImage());
  c->galleries_ = std::make_unique<Galleries>(db_ref, fs, *c->browse_, *c->artwork_,
                                              *c->artistPhotos_, data_dir);
  c->images_ =
      std::make_unique<ImageFinder>(db_ref, fs, data_dir, c->ServerMode(), links.imageSearches());
  c->prints_ = std::make_unique<PrintFinder>(db_ref, PrintFinder::Options{.clock = &Clock::Real()});
  c->lastcopies_ = std::make_unique<LastCopies>(db_ref, links.sameRecording(), Clock::Real());
  c->scanner_ = std::make_unique<Scanner>(db_ref, fs, data_dir, *c->libraries_, *c->content_,
                                          links.scanHooks());
  c->editor_ =
      std::make_unique<TagEditor>(fs, *c->libraries_, *c->scanner_, *c->journal_, *c->intents_);
  c->mover_ = std::make_unique<FileMover>(db_ref, fs, *c->libraries_, *c->metadata_, *c->scanner_,
                                          *c->journal_, *c->intents_);
  c->importer_ = std::make_unique<Importer>(db_ref, fs, *c->libraries_, *c->content_, *c->scanner_,
                                            *c->journal_, *c->editor_, *c->mover_);
  c->exporter_ = std::make_unique<Exporter>(c->mode_, db_ref, fs, *c->playlists_);
  // The route table is built below, before the tasks start.
  c->tasks_ = std::make_unique<Tasks>(db_ref, c->ServerMode(), c->routes_, links.tasksQueued());
  c->plans_ = std::make_unique<Plans>(fs, *c->libraries_, *c->playlists_, *c->journal_, *c->editor_,
                                      *c->mover_, links.lastCopyHooks());
  c->autotag_ = std::make_unique<AutoTagger>(db_ref, *c->libraries_, *c->galleries_, *c->plans_,
                                             *c->artwork_, *c->online_);
  // The LAN server is built after the route table: the renderers reach it
  // through the Core.
  c->renderers_ = std::make_unique<Renderers>(*c->libraries_, *c->playback_, data_dir, links.go(),
                                              links.lanURL(), links.useTuning(), c->guard_.get());
  c->podcasts_ = std::make_unique<Podcasts>(db_ref, *c->guarded_client_, links.podcastLinks());
  c->podcastEpisodes_ = std::make_unique<PodcastEpisodes>(
      db_ref, *c->podcasts_, *c->libraries_, *c->guarded_client_, links.podcastLinks());
  c->routes_ = c->Routes();
  c->api_ = c->routes_;
  c->handler_ = c->ServerMode() ? Authenticate(*c->accounts_, c->api_) : c->api_;
  c->lan_ = std::make_unique<LanServer>(data_dir, c->api_, links.go());
  c->start();
  return c;
}

void Core::openClients(OnlineServices online) {
  client_ = std::make_unique<httpclient::Client>(httpclient::Options{.timeout = kClientTimeout});
  guard_ = std::make_unique<httpclient::Guard>();
  guarded_client_ = std::make_unique<httpclient::Client>(
      httpclient::Options{.timeout = kClientTimeout, .guard = guard_.get()});
  online_ =
      std::make_unique<Online>(*client_, std::move(online), Clock::Real(), guarded_client_.get());
  stream_client_ = std::make_unique<httpclient::Client>(StationClientOptions(guard_.get()));
}

void Core::start() {
  // What a stopped process left half done is ended before anything else,
  // every kind registered.
  (void)intents_->FinishOpen(Ctx());
  // So is an application of the content rules that a stop cut short, or
  // that a change of the rules or tracks since calls for (a failure leaves
  // it to the next scan).
  (void)content_->ApplyContentRulesIfDue(Ctx());
  // Nothing is started before this point, so a failed Open leaves no worker.
  tasks_->Start();
  renderers_->saved().RestoreQueues();
  if (ServerMode()) {
    images_->Start();
    prints_->Start();
  }
  if (hasLegacyMetadata(data_dir_)) {
    Go([metadata = metadata_.get()] { metadata->migrateLegacyMetadata(Ctx()); });
  }
}

Core::~Core() {
  (void)Close();
  // A task still running after Close's bounded wait may use any feature.
  if (tasks_) tasks_->Join();
  std::unique_lock lock(background_->mu);
  background_->cv.wait(lock, [this] { return background_->running == 0; });
}

void Core::Go(std::function<void()> fn) {
  std::shared_ptr<Background> bg = background_;
  {
    std::lock_guard lock(bg->mu);
    ++bg->running;
  }
  std::thread([bg, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Default().Error("tâche de fond interrompue", {{"err", e.what()}});
    } catch (...) {
      log::Default().Error("tâche de fond interrompue", {{"err", "exception inconnue"}});
    }
    std::lock_guard lock(bg->mu);
    --bg->running;
    bg->cv.notify_all();
  }).detach();
}

Status Core::Close() {
  if (closed_.exchange(true)) return Ok();
  images_->Stop();
  prints_->Stop();
  tasks_->Stop();
  renderers_->Close();
  lan_->StopLAN();
  return db_->Close();
}

}  // namespace sumbra
