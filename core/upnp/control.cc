// Playback on AVTransport and RenderingControl, and the Sonos queue and group
// actions on AVTransport and GroupRenderingControl.
#include <algorithm>
#include <charconv>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/upnp/upnp.h"

namespace sumbra::upnp {
namespace {

constexpr size_t kQueueBatch = 16;

std::string Level(int64_t level) { return std::to_string(std::clamp<int64_t>(level, 0, 100)); }

// The reply's CurrentVolume as a decimal integer; anything else is an error.
Result<int64_t> ReadVolume(const Values& v) {
  auto it = v.find("CurrentVolume");
  std::string_view s = it == v.end() ? std::string_view() : std::string_view(it->second);
  int64_t n = 0;
  bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Error::Plain("volume \"" + std::string(s) + "\" : nombre entier attendu");
  }
  return neg ? -n : n;
}

const std::string& Value(const Values& v, const char* key) {
  static const std::string kEmpty;
  auto it = v.find(key);
  return it == v.end() ? kEmpty : it->second;
}

}  // namespace

Result<bool> Device::LoadAt(const Ctx& ctx, Duration start, const Media& m) const {
  auto set = call(ctx, transport, kAVTransport, "SetAVTransportURI",
                  {"CurrentURI", m.URL, "CurrentURIMetaData", DIDL(m)});
  if (!set) return set.error();
  // A renderer that cannot seek before it plays still plays from the start;
  // the caller seeks again once it does.
  bool seeked = start.count() > 0 && Seek(ctx, start).has_value();
  if (sumbra::Status st = Play(ctx); !st) return st.error();
  return seeked;
}

sumbra::Status Device::SetNext(const Ctx& ctx, const Media& m) const {
  std::string meta = m.URL.empty() ? "" : DIDL(m);
  auto r = call(ctx, transport, kAVTransport, "SetNextAVTransportURI",
                {"NextURI", m.URL, "NextURIMetaData", meta});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::Seek(const Ctx& ctx, Duration position) const {
  auto r = call(ctx, transport, kAVTransport, "Seek",
                {"Unit", "REL_TIME", "Target", FormatTime(position)});
  if (!r) return r.error();
  return Ok();
}

Result<TransportStatus> Device::Status(const Ctx& ctx) const {
  auto info = call(ctx, transport, kAVTransport, "GetTransportInfo", {});
  if (!info) return info.error();
  auto pos = call(ctx, transport, kAVTransport, "GetPositionInfo", {});
  if (!pos) return pos.error();
  TransportStatus s;
  s.state = std::string(TrimSpace(Value(*info, "CurrentTransportState")));
  s.position = ParseTime(Value(*pos, "RelTime"));
  s.duration = ParseTime(Value(*pos, "TrackDuration"));
  s.trackURI = Value(*pos, "TrackURI");
  s.track = atoi(Value(*pos, "Track"));
  return s;
}

Result<int64_t> Device::Volume(const Ctx& ctx) const {
  if (!HasVolume()) return msg::New("upnp.noVolume", "volume non réglable sur cet appareil");
  auto r = call(ctx, rendering, kRenderingControl, "GetVolume", {"Channel", "Master"});
  if (!r) return r.error();
  return ReadVolume(*r);
}

sumbra::Status Device::SetVolume(const Ctx& ctx, int64_t level) const {
  if (!HasVolume()) return msg::New("upnp.noVolume", "volume non réglable sur cet appareil");
  auto r = call(ctx, rendering, kRenderingControl, "SetVolume",
                {"Channel", "Master", "DesiredVolume", Level(level)});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::Pause(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "Pause", {});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::Play(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "Play", {"Speed", "1"});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::Stop(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "Stop", {});
  if (!r) return r.error();
  return Ok();
}

std::string Device::SonosID() const {
  std::string_view id = TrimSpace(UDN);
  if (id.starts_with("uuid:")) id.remove_prefix(5);
  return std::string(id);
}

bool Device::IsSonos() const { return SonosID().starts_with("RINCON_") && !transport.empty(); }

sumbra::Status Device::Join(const Ctx& ctx, const Device& coordinator) const {
  auto r = call(ctx, transport, kAVTransport, "SetAVTransportURI",
                {"CurrentURI", "x-rincon:" + coordinator.SonosID(), "CurrentURIMetaData", ""});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::Leave(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "BecomeCoordinatorOfStandaloneGroup", {});
  if (!r) return r.error();
  return Ok();
}

Result<int64_t> Device::GroupVolume(const Ctx& ctx) const {
  if (!HasGroupVolume()) {
    return msg::New("upnp.noGroupVolume", "pas de volume de groupe sur cet appareil");
  }
  auto r = call(ctx, groupRendering, kGroupRenderingControl, "GetGroupVolume", {});
  if (!r) return r.error();
  return ReadVolume(*r);
}

sumbra::Status Device::SetGroupVolume(const Ctx& ctx, int64_t level) const {
  if (!HasGroupVolume()) {
    return msg::New("upnp.noGroupVolume", "pas de volume de groupe sur cet appareil");
  }
  auto snap = call(ctx, groupRendering, kGroupRenderingControl, "SnapshotGroupVolume", {});
  if (!snap) return snap.error();
  auto r = call(ctx, groupRendering, kGroupRenderingControl, "SetGroupVolume",
                {"DesiredVolume", Level(level)});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::AddToQueue(const Ctx& ctx, const std::vector<Media>& items,
                                  int64_t first) const {
  for (size_t at = 0; at < items.size(); at += kQueueBatch) {
    size_t n = std::min(kQueueBatch, items.size() - at);
    Result<Values> r;
    if (n == 1) {
      const Media& m = items[at];
      r = call(ctx, transport, kAVTransport, "AddURIToQueue",
               {"EnqueuedURI", m.URL, "EnqueuedURIMetaData", DIDL(m),
                "DesiredFirstTrackNumberEnqueued", std::to_string(first), "EnqueueAsNext", "0"});
    } else {
      std::string uris, metas;
      for (size_t i = at; i < at + n; i++) {
        if (i > at) uris += ' ', metas += ' ';
        uris += items[i].URL;
        metas += DIDL(items[i]);
      }
      r = call(ctx, transport, kAVTransport, "AddMultipleURIsToQueue",
               {"UpdateID", "0", "NumberOfURIs", std::to_string(n), "EnqueuedURIs", uris,
                "EnqueuedURIsMetaData", metas, "ContainerURI", "", "ContainerMetaData", "",
                "DesiredFirstTrackNumberEnqueued", std::to_string(first), "EnqueueAsNext", "0"});
    }
    if (!r) return r.error();
    if (first > 0) first += static_cast<int64_t>(n);
  }
  return Ok();
}

sumbra::Status Device::RemoveFromQueue(const Ctx& ctx, int64_t track) const {
  auto r = call(ctx, transport, kAVTransport, "RemoveTrackFromQueue",
                {"ObjectID", "Q:0/" + std::to_string(track), "UpdateID", "0"});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::MoveInQueue(const Ctx& ctx, int64_t track, int64_t before) const {
  auto r = call(ctx, transport, kAVTransport, "ReorderTracksInQueue",
                {"StartingIndex", std::to_string(track), "NumberOfTracks", "1", "InsertBefore",
                 std::to_string(before), "UpdateID", "0"});
  if (!r) return r.error();
  return Ok();
}

sumbra::Status Device::PlayQueueAt(const Ctx& ctx, int64_t track, Duration position) const {
  auto set = call(ctx, transport, kAVTransport, "SetAVTransportURI",
                  {"CurrentURI", "x-rincon-queue:" + SonosID() + "#0", "CurrentURIMetaData", ""});
  if (!set) return set.error();
  auto nr = call(ctx, transport, kAVTransport, "Seek",
                 {"Unit", "TRACK_NR", "Target", std::to_string(track)});
  if (!nr) return nr.error();
  // The speaker plays the track from its start when it refuses the position.
  if (position.count() > 0) (void)Seek(ctx, position);
  return Play(ctx);
}

sumbra::Status Device::SetRepeat(const Ctx& ctx, std::string_view mode) const {
  const char* m = mode == "all" ? "REPEAT_ALL" : mode == "one" ? "REPEAT_ONE" : "NORMAL";
  auto r = call(ctx, transport, kAVTransport, "SetPlayMode", {"NewPlayMode", m});
  if (!r) return r.error();
  return Ok();
}

Result<Device::QueueState> Device::QueueInfo(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "GetMediaInfo", {});
  if (!r) return r.error();
  return QueueState{Value(*r, "CurrentURI"), atoi(Value(*r, "NrTracks"))};
}

sumbra::Status Device::ClearQueue(const Ctx& ctx) const {
  auto r = call(ctx, transport, kAVTransport, "RemoveAllTracksFromQueue", {});
  if (!r) return r.error();
  return Ok();
}

}  // namespace sumbra::upnp
