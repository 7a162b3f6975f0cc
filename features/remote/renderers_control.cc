// Commands on the active remote and its status. The outputs lock is never
// held across a device call: a status asks the renderer first and applies
// its answer to the remote under the lock afterwards.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// How close to its end an item counts as played out.
constexpr auto kEndMargin = std::chrono::seconds(5);

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void to_json(Json& j, const RendererStatus& s) {
  j = Json::object();
  j["rendererId"] = s.RendererID;
  j["trackId"] = s.TrackID;
  if (!s.TuningID.empty()) j["tuningId"] = s.TuningID;
  if (s.EpisodeID != 0) j["episodeId"] = s.EpisodeID;
  j["state"] = s.State;
  j["position"] = secondsJSON(s.Position);
  j["duration"] = secondsJSON(s.Duration);
  j["volume"] = s.Volume;
  j["members"] = s.Members;
  if (s.QueueVersion != 0) j["queueVersion"] = s.QueueVersion;
  j["queueIndex"] = s.QueueIndex;
}

bool sameStream(std::string_view reported, std::string_view own) {
  size_t api = own.find("/api/v1");
  // A stream that is not the server's (a station's direct address) is never
  // taken for another controller's.
  if (api == std::string_view::npos) return true;
  std::string_view path = own.substr(api);
  size_t at = reported.find(path);
  if (at == std::string_view::npos) return false;
  size_t end = at + path.size();
  if (end == reported.size()) return true;
  char next = reported[end];
  return next == '?' || next == '#' || next == '&';
}

std::string dlnaState(remote& r, std::string_view transport_state,
                      std::chrono::nanoseconds position, std::chrono::nanoseconds duration,
                      std::string_view track_uri) {
  bool active = transport_state == "PLAYING" || transport_state == "PAUSED_PLAYBACK";
  // Another controller took the renderer over: this session is over for good,
  // even when the renderer later plays this server's stream again.
  if (active && !track_uri.empty() && !sameStream(track_uri, r.url)) r.foreign = true;
  if (r.foreign) return "stopped";
  if (transport_state == "TRANSITIONING") return "loading";
  if (transport_state == "PAUSED_PLAYBACK") return "paused";
  if (transport_state == "PLAYING") {
    r.played = true;
    r.duration = std::max(r.duration, duration);
    // A renderer that jumps back to the start as an item ends must not erase
    // that the item reached its end.
    if (position >= r.position || r.duration.count() <= 0 || r.position < r.duration - kEndMargin) {
      r.position = position;
    }
    return "playing";
  }
  if (!r.played) return "loading";
  if (r.duration.count() > 0 && r.position >= r.duration - kEndMargin) return "ended";
  return "stopped";
}

Status RemotePlayer::RemoteCommand(const Ctx& ctx, const std::string& rid,
                                   const std::string& command) {
  auto r = activeRemote(rid);
  if (!r) return r.error();
  const std::shared_ptr<remote>& rem = *r;
  if (command == "stop") {
    std::shared_ptr<deviceQueue> queue;
    {
      std::lock_guard lock(out_.mu);
      if (out_.active == rem) out_.active.reset();
      if (auto it = out_.queues.find(rid); it != out_.queues.end() && it->second == rem->queue) {
        queue = it->second;
        out_.queues.erase(it);
      }
    }
    if (queue) queue->close();
    return stopRemote(ctx, rem);
  }
  if (command != "pause" && command != "resume") {
    return msg::New("renderer.unknownCommand", "commande inconnue : %@", command);
  }
  if (command == "resume") {
    // A queue that played out, or lost its renderer to another controller,
    // plays its entry again instead.
    auto [handled, st] = driver_.resumeQueue(ctx, rem);
    if (handled) return st;
  }
  if (!rem->dlna) return castCommand(ctx, *rem, command);
  return command == "pause" ? rem->dlna->Pause(ctx) : rem->dlna->Play(ctx);
}

Status RemotePlayer::RemoteSeek(const Ctx& ctx, const std::string& rid, double secs) {
  auto r = activeRemote(rid);
  if (!r) return r.error();
  const std::shared_ptr<remote>& rem = *r;
  // The client's seconds are checked: the renderer's time format has no
  // negative spans, and the count of nanoseconds must not overflow.
  std::chrono::nanoseconds target = secondsToNanos(secs);
  if (!rem->dlna) return castSeek(ctx, *rem, target);
  {
    std::lock_guard lock(out_.mu);
    rem->position = target;
  }
  return rem->dlna->Seek(ctx, target);
}

Status RemotePlayer::RemoteVolume(const Ctx& ctx, const std::string& rid, int64_t level) {
  auto r = activeRemote(rid);
  if (!r) return r.error();
  const std::shared_ptr<remote>& rem = *r;
  if (!rem->dlna) return castSetVolume(ctx, *rem, level);
  if (grouped(*rem) && rem->dlna->HasGroupVolume()) {
    return rem->dlna->SetGroupVolume(ctx, level);
  }
  return rem->dlna->SetVolume(ctx, level);
}

Result<RendererStatus> RemotePlayer::RemoteStatus(const Ctx& ctx, const std::string& rid) {
  auto r = activeRemote(rid);
  if (!r) return r.error();
  const std::shared_ptr<remote>& rem = *r;
  if (!rem->dlna) return castStatus(ctx, rid, *rem);
  const upnp::Device& device = *rem->dlna;

  RendererStatus out{.RendererID = rid, .TuningID = rem->tuningID, .EpisodeID = rem->episodeID};
  auto st = device.Status(ctx);
  if (!st) return st.error();
  sonos_.followSonosQueue(rem, *st);
  driver_.followNext(rem, *st);
  {
    std::lock_guard lock(out_.mu);
    out.TrackID = rem->trackID;
    for (const auto& [id, d] : rem->members) out.Members.push_back(id);
    out.State = dlnaState(*rem, st->state, st->position, st->duration, st->trackURI);
  }
  std::sort(out.Members.begin(), out.Members.end());
  // The queue is locked only once the outputs lock is released.
  if (rem->queue) std::tie(out.QueueVersion, out.QueueIndex) = rem->queue->position();
  out.Position = seconds(st->position);
  out.Duration = seconds(st->duration);
  Result<int64_t> volume = msg::NotFound();
  if (!out.Members.empty() && device.HasGroupVolume()) {
    volume = device.GroupVolume(ctx);
  } else if (device.HasVolume()) {
    volume = device.Volume(ctx);
  }
  if (volume) out.Volume = *volume;
  return out;
}

}  // namespace sumbra
