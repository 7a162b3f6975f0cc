// Remote playback: an item is prepared with addresses on the LAN server,
// then handed to one renderer, which becomes the server's one active remote.
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/playback/playback.h"
#include "features/playback/stream.h"
#include "features/radio/radio.h"
#include "features/remote/item_media.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

constexpr auto kSeekRetryFor = std::chrono::seconds(15);
constexpr auto kSeekRetryEvery = std::chrono::milliseconds(500);
// How far short of the asked start a renderer may report playing before the
// seek is made again.
constexpr auto kSeekSlack = std::chrono::seconds(2);
constexpr auto kCastDialTimeout = std::chrono::milliseconds(6000);
// "Transition not available": what some renderers answer Play with when
// they already switched to the address just set.
constexpr int64_t kTransitionNotAvailable = 701;

Error notFoundRenderer() {
  return msg::Wrap(msg::NotFound(), "renderer.notFound",
                   "appareil introuvable sur le réseau : relance la recherche");
}

}  // namespace

std::chrono::nanoseconds secondsToNanos(double s) {
  if (!(s > 0)) return std::chrono::nanoseconds(0);
  double ns = s * 1e9;
  if (ns >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::string sonosRadioURL(std::string_view address, std::string_view mime) {
  if (!address.starts_with("http://")) return std::string(address);
  if (mime == "audio/aac") return "aac://" + std::string(address);
  if (mime == "audio/mpeg") return "x-rincon-mp3radio://" + std::string(address.substr(7));
  return std::string(address);
}

RemotePlayer::RemotePlayer(rendererOutputs& out, RendererRegistry& registry, QueueDriver& driver,
                           SonosMirror& sonos, const Links& links, const RendererSeams& seams,
                           Clock& clock)
    : out_(out),
      registry_(registry),
      driver_(driver),
      sonos_(sonos),
      links_(links),
      seams_(seams),
      clock_(clock) {}

Result<remoteItem> RemotePlayer::trackItem(const Ctx& ctx, int64_t track_id, double position) {
  auto t = links_.libraries.Track(ctx, track_id);
  if (!t) return t.error();
  return trackItem(*t, position);
}

Result<remoteItem> RemotePlayer::trackItem(const Track& t, double position) {
  auto base = links_.lanURL();
  if (!base) return base.error();
  bool video = t.mediaType == "video";
  std::string id = std::to_string(t.id);
  std::string stream = *base + "/api/v1/stream/" + id;
  std::string image = (video && !t.hasArtwork) ? "" : *base + "/api/v1/tracks/" + id + "/artwork";
  std::string mime = streamMIME(t);
  std::string artist = t.artist.empty() ? t.albumArtist : t.artist;

  remoteItem item;
  item.trackID = t.id;
  item.position = position;
  item.dlna = upnp::Media{.URL = stream,
                          .MIME = mime,
                          .Title = t.title,
                          .Artist = artist,
                          .Album = t.album,
                          .ImageURL = image,
                          .Duration = std::chrono::milliseconds(t.durationMs),
                          .Video = video};
  item.cast = castMedia(item.dlna, secondsToNanos(position));
  if (video) {
    PlaybackDecision d = links_.playback.playback(t);
    if (d.method == "hls") {
      item.cast.URL = *base + "/api/v1/hls/" + id + "/master.m3u8";
      item.cast.MIME = "application/x-mpegurl";
      item.cast.HLSSegmentFormat = "fmp4";
    } else if (d.method == "unsupported") {
      item.error = d.reasonMsg ? Error::FromMsg(*d.reasonMsg) : Error::Plain(d.reason);
    }
  }
  return item;
}

Status RemotePlayer::PlayOn(const Ctx& ctx, const std::string& rid, int64_t track_id,
                            double position) {
  auto item = trackItem(ctx, track_id, position);
  if (!item) return item.error();
  return playItem(ctx, rid, std::move(*item));
}

Status RemotePlayer::PlayStationOn(const Ctx& ctx, const std::string& rid,
                                   const std::string& tuning_id) {
  if (!links_.tuning) return ErrNotBuilt();
  auto t = links_.tuning(tuning_id);
  if (!t) return t.error();
  auto base = links_.lanURL();
  if (!base) return base.error();
  std::string address = t->direct.empty() ? *base + t->stream : t->direct;
  remoteItem item;
  item.tuningID = t->id;
  item.dlna = upnp::Media{.URL = address,
                          .MIME = t->mime,
                          .Title = t->station.name,
                          .ImageURL = t->station.favicon,
                          .Live = true};
  item.cast = castMedia(item.dlna);
  return playItem(ctx, rid, std::move(item));
}

Status RemotePlayer::playItem(const Ctx& ctx, const std::string& rid, remoteItem item) {
  bool listed = false;
  {
    std::lock_guard lock(out_.mu);
    listed = out_.list.has_value();
  }
  if (!listed) {
    if (auto l = registry_.List(ctx, false); !l) return l.error();
  }
  std::optional<upnp::Device> dlna;
  std::optional<cast::Device> castDevice;
  std::shared_ptr<remote> previous;
  {
    std::lock_guard lock(out_.mu);
    if (auto it = out_.dlna.find(rid); it != out_.dlna.end()) dlna = it->second;
    if (auto it = out_.cast.find(rid); it != out_.cast.end()) castDevice = it->second;
    previous = out_.active;
  }
  if (!dlna && !castDevice) return notFoundRenderer();
  // Refused before anything is touched: the active renderer plays on.
  if (!dlna && item.error) return item.error;

  auto r = std::make_shared<remote>();
  r->id = rid;
  r->trackID = item.trackID;
  r->tuningID = item.tuningID;
  r->episodeID = item.episodeID;
  r->queue = item.queue;
  if (previous && previous->id != rid) {
    (void)stopRemote(ctx, previous);
  } else if (previous) {
    std::lock_guard lock(out_.mu);
    r->members = previous->members;  // a replay keeps the Sonos group
  }

  Status played =
      dlna ? playDLNA(ctx, *r, *dlna, item) : playCast(ctx, *r, *castDevice, item, previous);
  if (!played) return played;

  std::shared_ptr<cast::Session> replaced;
  std::vector<std::shared_ptr<deviceQueue>> ended;
  {
    std::lock_guard lock(out_.mu);
    if (out_.active && out_.active->cast && out_.active->cast != r->cast)
      replaced = out_.active->cast;
    out_.active = r;
    // One queue lives at a time: the one of the item played, if any.
    for (auto it = out_.queues.begin(); it != out_.queues.end();) {
      if (it->second == item.queue) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = out_.queues.erase(it);
    }
    if (item.queue) {
      // A queue is never registered once shutdown took them all.
      if (out_.closing) {
        ended.push_back(item.queue);
      } else {
        out_.queues[rid] = item.queue;
      }
    }
  }
  // The old session's threads are joined outside the lock; the queues are
  // locked only once the outputs lock is released.
  if (replaced) (void)replaced->Close();
  for (const auto& q : ended) q->close();
  return Ok();
}

Status RemotePlayer::playDLNA(const Ctx& ctx, remote& r, const upnp::Device& device,
                              const remoteItem& item) {
  r.dlna = device;
  {
    std::lock_guard lock(out_.mu);
    r.url = item.dlna.URL;
  }
  std::chrono::nanoseconds start{0};
  if (item.position > 1 && !item.dlna.Live) start = secondsToNanos(item.position);
  upnp::Media media = item.dlna;
  if (media.Live && device.IsSonos()) media.URL = sonosRadioURL(media.URL, media.MIME);

  if (item.queue && device.IsSonos()) {
    bool mirrored = false;
    {
      std::lock_guard lock(item.queue->mu);
      mirrored = item.queue->sonos.on;
    }
    if (mirrored) {
      Status st = sonos_.sonosQueuePlay(ctx, item.queue, device, item.index, start);
      if (st) return Ok();
      if (!upnp::AsFault(st.error())) return msg::Colon(device.Name, st.error());
      // The speaker refuses its own queue: the queue is driven entry by
      // entry from now on.
      std::lock_guard lock(item.queue->mu);
      item.queue->sonos.on = false;
    }
  }

  auto set = device.call(ctx, device.transport, upnp::kAVTransport, "SetAVTransportURI",
                         {"CurrentURI", media.URL, "CurrentURIMetaData", upnp::DIDL(media)});
  if (!set) return msg::Colon(device.Name, set.error());
  // A renderer that cannot seek before it plays still plays from the start;
  // the seek is retried once it does.
  bool seeked = start.count() > 0 && device.Seek(ctx, start).has_value();
  if (Status st = device.Play(ctx); !st) {
    auto fault = upnp::AsFault(st.error());
    bool switched = false;
    if (fault && fault->Code == kTransitionNotAvailable) {
      // Some renderers already switched to the new address by themselves.
      auto info = device.call(ctx, device.transport, upnp::kAVTransport, "GetTransportInfo", {});
      auto media_info = device.call(ctx, device.transport, upnp::kAVTransport, "GetMediaInfo", {});
      if (info && media_info) {
        std::string state = (*info)["CurrentTransportState"];
        switched = (state == "PLAYING" || state == "TRANSITIONING") &&
                   (*media_info)["CurrentURI"] == media.URL;
      }
    }
    if (!switched) return msg::Colon(device.Name, st.error());
  }
  // A seek taken before playing is checked too, unless the start is too near
  // the beginning for the check to tell.
  if (start.count() > 0 && (!seeked || start > kSeekSlack)) {
    links_.go([this, device, start, seeked] { seekWhenPlaying(device, start, seeked); });
  }
  return Ok();
}

Status RemotePlayer::playCast(const Ctx& ctx, remote& r, const cast::Device& device,
                              const remoteItem& item, const std::shared_ptr<remote>& previous) {
  {
    std::lock_guard lock(out_.mu);
    r.url = item.cast.URL;
  }
  std::shared_ptr<cast::Session> session;
  if (previous && previous->id == r.id && previous->cast && !previous->cast->Done()) {
    session = previous->cast;
  } else {
    // The device chose this address (or a hint named it): the guard's rules
    // hold for it as for every fetched address.
    if (Status st = registry_.castReachable(device); !st) {
      return msg::New("cast.unreachable", "Chromecast injoignable : %@", st.error());
    }
    std::optional<netif::Interface> ifc =
        seams_.findInterface ? seams_.findInterface() : netif::Find();
    auto dialed = cast::Session::Dial(ctx, cast::Dialer{ifc, kCastDialTimeout}, device.Addr);
    if (!dialed) return dialed.error();
    session = std::shared_ptr<cast::Session>(std::move(*dialed));
  }
  if (auto loaded = session->Load(ctx, item.cast); !loaded) {
    (void)session->Close();
    return msg::Colon(device.Name, loaded.error());
  }
  r.cast = session;
  return Ok();
}

void RemotePlayer::seekWhenPlaying(upnp::Device device, std::chrono::nanoseconds start,
                                   bool seeked) {
  auto [ctx, cancel] = WithTimeout(Ctx(), kSeekRetryFor);
  while (!ctx.Done()) {
    {
      // Shutdown does not wait out the retries.
      std::lock_guard lock(out_.mu);
      if (out_.closing) return;
    }
    auto st = device.Status(ctx);
    if (st && st->state == "PLAYING") {
      if (!seeked) {
        (void)device.Seek(ctx, start);
        return;
      }
      // Some renderers answer a seek made before they play and ignore it:
      // once they are seen moving, well short of the start, they are sought
      // again. One that reports playing before it moves could not take a
      // seek yet.
      if (st->position >= start - kSeekSlack) return;
      if (st->position.count() > 0) {
        (void)device.Seek(ctx, start);
        return;
      }
    }
    if (clock_.WaitFor(ctx, kSeekRetryEvery) != Waited::kReached) return;
  }
}

Result<std::shared_ptr<remote>> RemotePlayer::activeRemote(const std::string& rid) {
  std::lock_guard lock(out_.mu);
  if (out_.active && out_.active->id == rid) return out_.active;
  return errRendererIdle();
}

Status RemotePlayer::stopRemote(const Ctx& ctx, const std::shared_ptr<remote>& r) {
  if (r->dlna) {
    Status st = r->dlna->Stop(ctx);
    std::map<std::string, upnp::Device> members;
    {
      std::lock_guard lock(out_.mu);
      members.swap(r->members);
    }
    for (const auto& [id, d] : members) (void)d.Leave(ctx);
    return st;
  }
  if (r->cast) {
    auto st = r->cast->Stop(ctx);
    (void)r->cast->Close();
    if (!st) return st.error();
  }
  return Ok();
}

}  // namespace sumbra
