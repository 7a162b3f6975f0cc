// Remote playback: the registry of the renderers on the local network (UPnP
// and Sonos speakers found by SSDP, Cast devices found by mDNS, the hints an
// administrator entered), the player of the one active remote session, the
// queues of the renderers, and the renderer routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/cast/browse.h"
#include "core/cast/session.h"
#include "core/netif/netif.h"
#include "core/upnp/upnp.h"
#include "features/remote/renderers_queue.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace httpclient {
class Client;
class Guard;
}  // namespace httpclient
class Libraries;
class Playback;
struct Tuning;

// The id part of a renderer id: trimmed, without a leading "uuid:", every
// character but ASCII letters, digits, "-" and "_" replaced by one "_".
std::string sanitizeID(std::string_view text);

// Seconds as nanoseconds, truncated; below 0 (or not a number) counts as 0
// and what a 64-bit count cannot hold is clamped.
std::chrono::nanoseconds secondsToNanos(double s);

// The form of a live stream address a Sonos speaker accepts.
std::string sonosRadioURL(std::string_view address, std::string_view mime);

// The track id of one of this server's stream addresses: the decimal number
// after "/api/v1/stream/" up to "?", "#", "&", "/" or the end; 0 for any
// other address.
int64_t streamTrackID(std::string_view address);

// One renderer of a listing.
struct Renderer {
  std::string ID;
  std::string Name;
  std::string Kind;  // "dlna" or "chromecast"
  std::string Model;
  std::string Manufacturer;
  bool HasVolume = false;
  bool Groupable = false;
};
void to_json(Json& j, const Renderer& r);

// Sorted by lower-cased name (byte order).
void sortRenderers(std::vector<Renderer>& list);

// The renderers entered by hand; kept in memory only.
struct CastHint {
  std::string ID;
  std::string Name;
  std::string Model;
  std::string Addr;
};
struct RendererHints {
  std::vector<std::string> DLNA;  // description addresses
  std::vector<CastHint> Cast;
};
bool decodeJSON(const Json& j, RendererHints& out);

// What one discovery pass found.
struct DiscoveryPass {
  std::map<std::string, upnp::Device> dlna;  // by renderer id
  std::vector<cast::Device> cast;            // one per ID, in the order found
};

// What playItem plays.
struct remoteItem {
  int64_t trackID = 0;
  std::string tuningID;
  int64_t episodeID = 0;
  double position = 0;  // seconds
  upnp::Media dlna;
  cast::MediaInfo cast;
  // When set, the item cannot be played on a Cast device and this is the
  // answer; a UPnP renderer plays the direct stream regardless.
  Error error;
  // The queue the item comes from, and its position there.
  std::shared_ptr<deviceQueue> queue;
  int64_t index = 0;
};

// The active remote session. Fields past `cast` change while it is active
// and are read and written under the outputs lock (`rendererOutputs::mu`).
struct remote {
  std::string id;
  std::string tuningID;
  int64_t episodeID = 0;
  std::optional<upnp::Device> dlna;  // exactly one of dlna and cast is set
  std::shared_ptr<cast::Session> cast;

  int64_t trackID = 0;
  std::string url;  // the address handed over (before a Sonos rewriting)
  bool played = false;
  bool foreign = false;
  std::chrono::nanoseconds position{0};
  std::chrono::nanoseconds duration{0};
  std::map<std::string, upnp::Device> members;  // grouped Sonos speakers
  // The queue that drives the session (set when made, never changed), and
  // the entry handed to a UPnP renderer as its gapless next.
  std::shared_ptr<deviceQueue> queue;
  std::optional<queuedNext> next;
};

// One queue as the file of saved queues holds it.
struct savedQueue {
  std::string rendererId;
  std::vector<int64_t> items;
  std::vector<int64_t> original;  // left out when empty
  int64_t index = 0;
  bool shuffle = false;
  std::string repeat = "off";
  int64_t playlistId = 0;  // left out when 0
  bool ended = false;
  bool sonos = false;  // left out when false
};
void to_json(Json& j, const savedQueue& s);
bool decodeJSON(const Json& j, savedQueue& out);

// What the status of the active remote answers.
struct RendererStatus {
  std::string RendererID;
  int64_t TrackID = 0;
  std::string TuningID;
  int64_t EpisodeID = 0;
  std::string State;  // "playing", "paused", "loading", "stopped" or "ended"
  double Position = 0;
  double Duration = 0;
  int64_t Volume = -1;  // -1 when it cannot be read
  std::vector<std::string> Members;
  int64_t QueueVersion = 0;  // left out when 0
  int64_t QueueIndex = 0;
};
void to_json(Json& j, const RendererStatus& s);

// Whether the renderer plays the stream handed to it: the own address's part
// from "/api/v1" on, found in the reported address and followed by nothing,
// "?", "#" or "&". An own address without "/api/v1" always matches.
bool sameStream(std::string_view reported, std::string_view own);

// The state of a UPnP renderer from what it reported; updates the remote's
// remembered position, duration, `played` and `foreign`. Called with the
// outputs lock held.
std::string dlnaState(remote& r, std::string_view transport_state,
                      std::chrono::nanoseconds position, std::chrono::nanoseconds duration,
                      std::string_view track_uri);

// ---- The Chromecast side of the commands and status (renderers_cast.cc)
// The status's state from a Cast player state and idle reason.
std::string castState(std::string_view player_state, std::string_view idle_reason);
// The status's volume from a Cast level (0…1): times 100, rounded half up;
// -1 when the level is unknown (below 0).
int64_t castVolume(double level);

// What the registry reaches the network through; tests replace them.
struct RendererSeams {
  std::function<std::optional<netif::Interface>()> findInterface;
  std::function<DiscoveryPass(const Ctx&, const netif::Interface&,
                              std::shared_ptr<httpclient::Client>)>
      discover;
  std::function<Result<upnp::Device>(const Ctx&, std::shared_ptr<httpclient::Client>,
                                     const std::string&)>
      describe;
  Clock* clock = nullptr;
  // The queue driver's period and how long an idle renderer is asked every
  // period before it is asked ten times less often.
  std::chrono::nanoseconds queueTick = std::chrono::seconds(1);
  std::chrono::nanoseconds queueIdle = std::chrono::minutes(30);
};

// The state the parts of remote playback share, under the one outputs lock.
//
// Lock order, for all of remote playback: a queue's `op`, then its `mu`
// (deviceQueue, renderers_queue.h), then `rendererOutputs::mu`. The outputs
// lock is taken last and held briefly: never across a renderer or network
// call, the database or a play, and never while taking a queue's lock.
struct rendererOutputs {
  std::mutex mu;
  // The last listing (the registry writes them; the others look devices up).
  std::map<std::string, upnp::Device> dlna;   // GUARDED_BY(mu)
  std::map<std::string, cast::Device> cast;   // GUARDED_BY(mu)
  std::optional<std::vector<Renderer>> list;  // GUARDED_BY(mu)
  Clock::TimePoint scanned{};                 // GUARDED_BY(mu)
  // The active remote; its fields past `cast` are GUARDED_BY(mu) too.
  std::shared_ptr<remote> active;                              // GUARDED_BY(mu)
  std::map<std::string, std::shared_ptr<deviceQueue>> queues;  // GUARDED_BY(mu); by renderer id
  bool closing = false;                                        // GUARDED_BY(mu)
  // The pending save: its timer's generation (0: none) and what stops it.
  int64_t saveGen = 0;                // GUARDED_BY(mu)
  int64_t saveGens = 0;               // GUARDED_BY(mu)
  std::optional<Canceler> saveTimer;  // GUARDED_BY(mu)
  // Ends the listings, the restores and the pending save at shutdown.
  std::pair<Ctx, Canceler> life = WithCancel(Ctx());
};

class RemotePlayer;
class QueueDriver;
class SonosMirror;
class SavedQueues;
struct rendererSteps;

// The registry (renderers_registry.cc): discovery, the hints, the cached
// listing.
class RendererRegistry {
 public:
  // `guard` is what every address a device or a hint names passes; the
  // registry extends it with the renderers found running on this machine.
  RendererRegistry(rendererOutputs& out, const httpclient::Guard* guard, const RendererSeams& seams,
                   Clock& clock);
  ~RendererRegistry();
  RendererRegistry(const RendererRegistry&) = delete;
  RendererRegistry& operator=(const RendererRegistry&) = delete;

  // The current list: the cached one within 60 s of the last listing unless
  // `refresh`, else a new discovery. "lan.none" without a local network.
  Result<std::vector<Renderer>> List(const Ctx& ctx, bool refresh);
  // Replaces the hints; a changed count makes the next listing discover.
  void SetRendererHints(std::vector<std::string> dlna, std::vector<CastHint> cast);
  // The renderer's name in the last listing; empty when it is not listed.
  std::string rendererName(const std::string& rid);
  // Whether the Cast receiver may be dialled where it is: the guard's
  // rules, and what was opened to that receiver if it runs on this machine.
  Status castReachable(const cast::Device& d) const;

 private:
  struct listing;
  // One listing: the discovery passes, the hints, the active renderer kept.
  Result<std::vector<Renderer>> discoverList(const Ctx& ctx);
  DiscoveryPass discover(const Ctx& ctx, const netif::Interface& ifc,
                         std::shared_ptr<httpclient::Client> client);
  void addHints(const Ctx& ctx, std::shared_ptr<httpclient::Client> client,
                const RendererHints& hints, DiscoveryPass& pass);
  Result<upnp::Device> describe(const Ctx& ctx, std::shared_ptr<httpclient::Client> client,
                                const std::string& location);
  // A renderer on this machine is reached where it said it is (the address
  // its answer came from) or where a hint put it, and at its control
  // addresses on that same host; nowhere else of this machine, and nothing
  // opened to it serves another device. `device` names the renderer as its
  // requests do: a UPnP device by its description's address, a Cast
  // receiver by castOpening of its id.
  void allowEndpoint(const std::string& device, const std::string& host, int port);
  void allowControls(const upnp::Device& d);
  static std::string castOpening(const std::string& id);

  rendererOutputs& out_;
  std::unique_ptr<httpclient::Guard> devices_;
  const RendererSeams& seams_;
  Clock& clock_;
  // The listing under way, if any; the discovery client and the address it
  // is bound to; the hints.
  std::shared_ptr<listing> listing_;            // GUARDED_BY(out_.mu)
  std::shared_ptr<httpclient::Client> client_;  // GUARDED_BY(out_.mu)
  netif::IPv4 clientIP_{};                      // GUARDED_BY(out_.mu)
  RendererHints hints_;                         // GUARDED_BY(out_.mu)
};

// The player (renderers_play.cc, renderers_control.cc, renderers_cast.cc,
// renderers_group.cc): items played on one renderer, which becomes the one
// active remote, the commands and status of that remote, its Sonos group.
class RemotePlayer {
 public:
  using GoFn = std::function<void(std::function<void()>)>;
  using LANURLFn = std::function<Result<std::string>()>;
  // The tuning of a radio station by id, its last use renewed.
  using TuningFn = std::function<Result<Tuning>(const std::string&)>;

  struct Links {
    Libraries& libraries;
    Playback& playback;
    GoFn go;
    LANURLFn lanURL;
    TuningFn tuning;
  };
  RemotePlayer(rendererOutputs& out, RendererRegistry& registry, QueueDriver& driver,
               SonosMirror& sonos, const Links& links, const RendererSeams& seams, Clock& clock);
  RemotePlayer(const RemotePlayer&) = delete;
  RemotePlayer& operator=(const RemotePlayer&) = delete;

  Status PlayOn(const Ctx& ctx, const std::string& rid, int64_t track_id, double position);
  Status PlayStationOn(const Ctx& ctx, const std::string& rid, const std::string& tuning_id);
  Result<remoteItem> trackItem(const Ctx& ctx, int64_t track_id, double position);
  Result<remoteItem> trackItem(const Track& t, double position);
  Status playItem(const Ctx& ctx, const std::string& rid, remoteItem item);
  // The active remote when it plays on that renderer; "renderer.idle" else.
  Result<std::shared_ptr<remote>> activeRemote(const std::string& rid);

  // ---- Commands on the active remote; "renderer.idle" for any other id.
  // "pause", "resume" or "stop".
  Status RemoteCommand(const Ctx& ctx, const std::string& rid, const std::string& command);
  Status RemoteSeek(const Ctx& ctx, const std::string& rid, double seconds);
  Status RemoteVolume(const Ctx& ctx, const std::string& rid, int64_t level);
  Result<RendererStatus> RemoteStatus(const Ctx& ctx, const std::string& rid);

  // Makes exactly these speakers (ids of the last listing) the group of the
  // active Sonos speaker; "renderer.joinFailed" lists the joins that failed,
  // while the speakers that joined stay grouped.
  Status SetRemoteGroup(const Ctx& ctx, const std::string& rid,
                        const std::vector<std::string>& member_ids);

 private:
  // Stops the remote's renderer and dissolves its group.
  Status stopRemote(const Ctx& ctx, const std::shared_ptr<remote>& r);
  // Seeks to the start once the renderer plays, within 15 s: when it
  // refused the seek before it played, or when it took it (`seeked`) and
  // plays, its position moving, more than 2 s short of the start all the
  // same.
  void seekWhenPlaying(upnp::Device device, std::chrono::nanoseconds start, bool seeked);
  Status playDLNA(const Ctx& ctx, remote& r, const upnp::Device& device, const remoteItem& item);
  Status playCast(const Ctx& ctx, remote& r, const cast::Device& device, const remoteItem& item,
                  const std::shared_ptr<remote>& previous);
  // Whether the remote has Sonos group members; takes the outputs lock.
  bool grouped(const remote& r);

  // ---- The Chromecast side of the commands and status (renderers_cast.cc)
  Status castCommand(const Ctx& ctx, const remote& r, const std::string& command);
  Status castSeek(const Ctx& ctx, const remote& r, std::chrono::nanoseconds target);
  Status castSetVolume(const Ctx& ctx, const remote& r, int64_t level);
  Result<RendererStatus> castStatus(const Ctx& ctx, const std::string& rid, const remote& r);

  rendererOutputs& out_;
  RendererRegistry& registry_;
  QueueDriver& driver_;
  SonosMirror& sonos_;
  const Links& links_;
  const RendererSeams& seams_;
  Clock& clock_;
};

// The queue driver (renderers_driver.cc): one task per live queue asks its
// renderer for the status every tick, plays entry after entry and hands the
// next entry over ahead of time. playQueueIndex and advanceQueue run with
// the queue's `op` held by the caller.
class QueueDriver {
 public:
  QueueDriver(rendererOutputs& out, RemotePlayer& player, RemotePlayer::GoFn go,
              const RendererSeams& seams, Clock& clock);
  QueueDriver(const QueueDriver&) = delete;
  QueueDriver& operator=(const QueueDriver&) = delete;

  Status playQueueIndex(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q, int64_t i,
                        double position);
  Status advanceQueue(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q, bool honourOne,
                      bool markEnded);
  void ensureDriver(const std::shared_ptr<deviceQueue>& q);
  // The renderer moved on to the stream handed over as its next.
  void followNext(const std::shared_ptr<remote>& r, const upnp::TransportStatus& st);
  // A resume that the queue handles itself: (handled, its result). Takes
  // the queue's `op`.
  std::pair<bool, Status> resumeQueue(const Ctx& ctx, const std::shared_ptr<remote>& r);

 private:
  friend struct rendererSteps;
  void driveQueue(std::shared_ptr<deviceQueue> q, std::chrono::nanoseconds tick,
                  std::chrono::nanoseconds idleAfter);
  // One tick; false ends the driver. The instants are the driver's own.
  bool queueTick(const std::shared_ptr<deviceQueue>& q, std::optional<Clock::TimePoint>& idleSince,
                 std::optional<Clock::TimePoint>& failingSince);
  void queueSetNext(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                    const std::shared_ptr<remote>& r);

  rendererOutputs& out_;
  RemotePlayer& player_;
  const RemotePlayer::GoFn go_;
  const RendererSeams& seams_;
  Clock& clock_;
};

// The Sonos queue mirror (renderers_sonos.cc). The plays and the edits call
// it with the queue's `op` held.
class SonosMirror {
 public:
  SonosMirror(rendererOutputs& out, RemotePlayer& player, QueueDriver& driver,
              const RemotePlayer::Links& links);
  SonosMirror(const SonosMirror&) = delete;
  SonosMirror& operator=(const SonosMirror&) = delete;

  // The speaker the queue is mirrored to: the active remote's, when it holds
  // this queue, is a Sonos speaker and the mirror is on.
  std::optional<upnp::Device> sonosDevice(const std::shared_ptr<deviceQueue>& q);
  // Plays entry i from the speaker's queue, rebuilt first when the window
  // lacks it.
  Status sonosQueuePlay(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                        const upnp::Device& device, int64_t i, std::chrono::nanoseconds start);
  // The edits tell the mirror what changed, after the queue's list changed;
  // a failed speaker call gives the window up.
  void sonosInsert(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                   const upnp::Device& device, int64_t at, const std::vector<int64_t>& ids);
  void sonosRemove(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                   const upnp::Device& device, int64_t p);
  void sonosMove(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q, const upnp::Device& device,
                 int64_t from, int64_t to, int64_t id);
  // After a mode change: the play mode sent again, or, when the shuffle
  // changed while playing, the speaker's queue rebuilt where playback is.
  Status sonosQueueMode(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                        const upnp::Device& device, bool shuffleChanged);
  // A restored mirror: the whole queue when the speaker still holds as many
  // tracks as it has entries, else nothing until the next play.
  void sonosRestoreWindow(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                          const upnp::Device& device);
  // The speaker moved on in its own queue: the queue and the remote follow.
  void followSonosQueue(const std::shared_ptr<remote>& r, const upnp::TransportStatus& st);

 private:
  friend struct rendererSteps;
  // Empties the speaker's queue, fills it from entry i with one batch and
  // starts the background fill of the rest.
  Status sonosRebuild(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                      const upnp::Device& device, int64_t i);
  void sonosFill(std::shared_ptr<deviceQueue> q, upnp::Device device, int64_t gen);
  // One batch of the fill; true when the fill is over. The caller holds `op`.
  Result<bool> sonosFillStep(const std::shared_ptr<deviceQueue>& q, const upnp::Device& device,
                             int64_t gen);
  // One media per id, in order; a placeholder for a track that is gone.
  std::vector<upnp::Media> sonosMedia(const Ctx& ctx, const std::vector<int64_t>& ids);

  rendererOutputs& out_;
  RemotePlayer& player_;
  QueueDriver& driver_;
  const RemotePlayer::Links& links_;
};

// The saved queues (renderers_saved.cc).
class SavedQueues {
 public:
  SavedQueues(rendererOutputs& out, RendererRegistry& registry, RemotePlayer& player,
              QueueDriver& driver, SonosMirror& sonos, std::string data_dir, RemotePlayer::GoFn go,
              Clock& clock);
  SavedQueues(const SavedQueues&) = delete;
  SavedQueues& operator=(const SavedQueues&) = delete;

  // Starts restoring the saved queues in the background; returns at once.
  void RestoreQueues();
  // The file of the saved queues; empty without a data folder, and then
  // nothing is saved or restored.
  std::string queuesPath() const;
  // Writes every live queue to the file now, or removes it when none lives.
  // Failures are silent: the server goes on without saved queues.
  void saveQueues();
  // The change hook of every queue: schedules a save. Runs under the queue's
  // `mu`.
  void queuesChanged();

 private:
  friend struct rendererSteps;
  // The attempts for one saved queue, 30 s apart.
  void restoreQueue(savedQueue entry);
  // One attempt; true when the entry needs no further attempt.
  bool restoreQueueOnce(const Ctx& ctx, bool retry, const savedQueue& entry);

  rendererOutputs& out_;
  RendererRegistry& registry_;
  RemotePlayer& player_;
  QueueDriver& driver_;
  SonosMirror& sonos_;
  const std::string data_dir_;
  const RemotePlayer::GoFn go_;
  Clock& clock_;
  // The discovery step of a restore (forced from the second attempt on);
  // tests replace it. Unset: a listing of the renderers.
  std::function<Status(const Ctx& ctx, bool forced)> restoreDiscovery_;
};

// The queues of the renderers (renderers_queue.cc, renderers_edits.cc):
// reading and starting them, and their edits. Entries are named by a
// position and a track id (`deviceQueue::resolve`); "renderer.idle" when the
// renderer has no queue. An edit stays applied when a later renderer call
// fails, whose error is answered.
class RendererQueues {
 public:
  RendererQueues(rendererOutputs& out, RendererRegistry& registry, RemotePlayer& player,
                 QueueDriver& driver, SonosMirror& sonos, SavedQueues& saved, Libraries& libraries);
  RendererQueues(const RendererQueues&) = delete;
  RendererQueues& operator=(const RendererQueues&) = delete;

  // Starts a queue on the renderer and plays its entry at the request's index.
  Status StartQueue(const Ctx& ctx, const std::string& rid, const QueueRequest& req);
  // The renderer's queue, with its tracks when asked; "renderer.idle" when
  // it has none.
  Result<QueueState> Queue(const Ctx& ctx, const std::string& rid, bool withTracks);
  // The queue as Queue with its tracks gives it in JSON, written a page of
  // tracks at a time.
  Status WriteQueue(const Ctx& ctx, const std::string& rid,
                    const std::function<Status(std::string_view)>& write);
  // Every queue, the most recently changed first.
  std::vector<QueueState> Queues();
  Result<std::shared_ptr<deviceQueue>> rendererQueue(const std::string& rid);

  Status QueueJump(const Ctx& ctx, const std::string& rid, int64_t index, int64_t trackID);
  Status QueueRemove(const Ctx& ctx, const std::string& rid, int64_t index, int64_t trackID);
  Status QueueMove(const Ctx& ctx, const std::string& rid, int64_t index, int64_t trackID,
                   int64_t to);
  Status QueueStep(const Ctx& ctx, const std::string& rid, int direction);
  Status QueueInsert(const Ctx& ctx, const std::string& rid, const std::vector<int64_t>& tracks,
                     bool play, const std::string& at);
  Status QueueMode(const Ctx& ctx, const std::string& rid, std::optional<bool> shuffle,
                   std::optional<std::string> repeat);

 private:
  rendererOutputs& out_;
  RendererRegistry& registry_;
  RemotePlayer& player_;
  QueueDriver& driver_;
  SonosMirror& sonos_;
  SavedQueues& saved_;
  Libraries& libraries_;
};

// Remote playback: the registry, the player and the queues with their
// driver, their Sonos mirror and their saved copies, over one shared state.
// Renderers fetch media only from the LAN server, whose base address comes
// through a callback since that server is built after the route table.
class Renderers {
 public:
  using GoFn = RemotePlayer::GoFn;
  using LANURLFn = RemotePlayer::LANURLFn;
  using TuningFn = RemotePlayer::TuningFn;

  // `guard` is what every address a device or a hint names passes.
  Renderers(Libraries& libraries, Playback& playback, std::string data_dir, GoFn go,
            LANURLFn lanURL, TuningFn tuning, const httpclient::Guard* guard,
            RendererSeams seams = {});
  ~Renderers();
  Renderers(const Renderers&) = delete;
  Renderers& operator=(const Renderers&) = delete;

  RendererRegistry& registry() { return registry_; }
  RemotePlayer& player() { return player_; }
  RendererQueues& queues() { return queues_; }
  QueueDriver& driver() { return driver_; }
  SonosMirror& sonos() { return sonos_; }
  SavedQueues& saved() { return saved_; }

  // Ends remote playback at shutdown: the queues are closed, a Cast session
  // is closed, a UPnP renderer is left playing what it has.
  void Close();

 private:
  const RendererSeams seams_;
  Clock& clock_;
  const RemotePlayer::Links links_;
  rendererOutputs out_;
  RendererRegistry registry_;
  RemotePlayer player_;
  QueueDriver driver_;
  SonosMirror sonos_;
  SavedQueues saved_;
  RendererQueues queues_;
};

// The status of a failed renderer operation: 400 for a bad body, 404 for
// what is not found (a renderer, a track, nothing playing), 501 for what is
// not built yet, 502 for the renderers' own failures.
int rendererErrorStatus(const Error& err);

// Plays a podcast episode of the user on a renderer, from a position in
// seconds; the podcasts own episodes, built after the renderers.
using PlayEpisodeFn = std::function<Status(const Ctx& ctx, const std::string& rid, int64_t user,
                                           int64_t episodeId, double position)>;

// The renderer routes, then the queue routes. Without `playEpisode`, playing
// an episode is not built.
void RegisterRendererRoutes(http::Mux& m, Renderers& renderers, PlayEpisodeFn playEpisode = {});

}  // namespace sumbra
