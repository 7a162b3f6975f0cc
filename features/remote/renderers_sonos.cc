// The Sonos queue mirror: a queue that plays on a Sonos speaker is copied
// into the speaker's own queue, which then moves from track to track without
// a gap and without the server. The copy is a window of the queue's entries
// that a background fill widens 16 entries at a time; the edits keep it in
// step, and the status follows the speaker when it moves on by itself.
#include <limits>

#include "core/base/log.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// Entries per fill step and per rebuild.
constexpr int64_t kSonosBatch = 16;
// Each fill step has its own deadline: a speaker that stops answering ends
// the fill, not the queue.
constexpr auto kFillStepDeadline = std::chrono::seconds(30);
constexpr std::string_view kStreamMarker = "/api/v1/stream/";

// With mu held: the speaker's queue no longer matches; the next play
// rebuilds it.
void giveUpWindow(sonosState& s) {
  ++s.gen;
  s.lo = 0;
  s.hi = 0;
}

std::vector<int64_t> entries(const deviceQueue& q, int64_t from, int64_t to) {
  return {q.items.begin() + from, q.items.begin() + to};
}

}  // namespace

int64_t streamTrackID(std::string_view address) {
  size_t at = address.find(kStreamMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = address.substr(at + kStreamMarker.size());
  rest = rest.substr(0, rest.find_first_of("?#&/"));
  return parseDecimal(rest).value_or(0);
}

SonosMirror::SonosMirror(rendererOutputs& out, RemotePlayer& player, QueueDriver& driver,
                         const RemotePlayer::Links& links)
    : out_(out), player_(player), driver_(driver), links_(links) {}

std::vector<upnp::Media> SonosMirror::sonosMedia(const Ctx& ctx, const std::vector<int64_t>& ids) {
  std::vector<upnp::Media> out;
  out.reserve(ids.size());
  std::optional<std::string> base;
  // One read for the whole batch: a fill of a long queue makes thousands.
  auto tracks = links_.libraries.TracksByID(ctx, ids);
  for (int64_t id : ids) {
    const Track* t = nullptr;
    if (tracks) {
      if (auto it = tracks->find(id); it != tracks->end()) t = &it->second;
    }
    if (t) {
      if (auto item = player_.trackItem(*t, 0)) {
        out.push_back(std::move(item->dlna));
        continue;
      }
    }
    // A placeholder keeps the speaker's track numbers on the queue's
    // positions when an entry's track is gone.
    if (!base) base = links_.lanURL().value_or("");
    out.push_back(upnp::Media{.URL = *base + std::string(kStreamMarker) + std::to_string(id),
                              .MIME = "audio/mpeg",
                              .Title = "?"});
  }
  return out;
}

std::optional<upnp::Device> SonosMirror::sonosDevice(const std::shared_ptr<deviceQueue>& q) {
  std::optional<upnp::Device> device;
  {
    std::lock_guard lock(out_.mu);
    if (!out_.active || out_.active->queue != q || !out_.active->dlna ||
        !out_.active->dlna->IsSonos()) {
      return std::nullopt;
    }
    device = out_.active->dlna;
  }
  std::lock_guard lock(q->mu);
  if (!q->sonos.on) return std::nullopt;
  return device;
}

Status SonosMirror::sonosQueuePlay(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                                   const upnp::Device& device, int64_t i,
                                   std::chrono::nanoseconds start) {
  bool inWindow = false;
  std::string repeat;
  {
    std::lock_guard lock(q->mu);
    inWindow = q->sonos.lo < q->sonos.hi && q->sonos.lo <= i && i < q->sonos.hi;
    repeat = q->repeat;
  }
  if (!inWindow) {
    if (Status st = sonosRebuild(ctx, q, device, i); !st) return st;
  }
  // The speaker's normal mode is the queue's "off"; a speaker that keeps its
  // own mode still plays the queue.
  (void)device.SetRepeat(ctx, repeat);
  int64_t lo = 0;
  {
    std::lock_guard lock(q->mu);
    lo = q->sonos.lo;
  }
  return device.PlayQueueAt(ctx, i - lo + 1, start);
}

Status SonosMirror::sonosRebuild(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                                 const upnp::Device& device, int64_t i) {
  int64_t gen = 0;
  std::vector<int64_t> batch;
  {
    std::lock_guard lock(q->mu);
    gen = ++q->sonos.gen;
    const auto n = static_cast<int64_t>(q->items.size());
    if (i < 0 || i >= n) return msg::NotFound();
    batch = entries(*q, i, std::min(i + kSonosBatch, n));
    q->sonos.lo = q->sonos.hi = i;
  }
  if (Status st = device.ClearQueue(ctx); !st) return st;
  if (Status st = device.AddToQueue(ctx, sonosMedia(ctx, batch), 0); !st) return st;
  {
    std::lock_guard lock(q->mu);
    // A later rebuild or a give-up owns the window now.
    if (q->sonos.gen == gen) {
      q->sonos.lo = i;
      q->sonos.hi = i + static_cast<int64_t>(batch.size());
    }
  }
  links_.go([this, q, device, gen] { sonosFill(q, device, gen); });
  return Ok();
}

void SonosMirror::sonosFill(std::shared_ptr<deviceQueue> q, upnp::Device device, int64_t gen) {
  try {
    while (true) {
      std::lock_guard op(q->op);
      auto step = sonosFillStep(q, device, gen);
      if (!step) {
        log::Default().Info("copie de la file sur l'enceinte interrompue",
                            {{"renderer", q->rendererID}, {"err", step.error().Text()}});
        return;
      }
      if (*step) return;
    }
  } catch (const std::exception& e) {
    log::Default().Error("copie de la file sur l'enceinte interrompue",
                         {{"renderer", q->rendererID}, {"err", e.what()}});
  } catch (...) {
    log::Default().Error("copie de la file sur l'enceinte interrompue",
                         {{"renderer", q->rendererID}, {"err", "exception inconnue"}});
  }
}

Result<bool> SonosMirror::sonosFillStep(const std::shared_ptr<deviceQueue>& q,
                                        const upnp::Device& device, int64_t gen) {
  std::vector<int64_t> batch;
  bool forward = false;
  {
    std::lock_guard lock(q->mu);
    if (q->closed || !q->sonos.on || q->sonos.gen != gen) return true;
    const auto n = static_cast<int64_t>(q->items.size());
    const sonosState& s = q->sonos;
    if (s.hi < n) {
      forward = true;
      batch = entries(*q, s.hi, std::min(s.hi + kSonosBatch, n));
    } else if (s.lo <= 0) {
      return true;
    } else {
      batch = entries(*q, std::max<int64_t>(s.lo - kSonosBatch, 0), std::min(s.lo, n));
    }
  }
  // The queue's closing ends a call under way.
  auto [ctx, cancel] = WithTimeout(q->stop, kFillStepDeadline);
  if (Status st = device.AddToQueue(ctx, sonosMedia(ctx, batch), forward ? 0 : 1); !st) {
    return st.error();
  }
  std::lock_guard lock(q->mu);
  if (q->sonos.gen == gen) {
    const auto added = static_cast<int64_t>(batch.size());
    if (forward) {
      q->sonos.hi += added;
    } else {
      q->sonos.lo -= added;
    }
  }
  return false;
}

void SonosMirror::sonosInsert(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                              const upnp::Device& device, int64_t at,
                              const std::vector<int64_t>& ids) {
  const auto count = static_cast<int64_t>(ids.size());
  int64_t gen = 0, lo = 0;
  {
    std::lock_guard lock(q->mu);
    sonosState& s = q->sonos;
    if (!s.on || s.lo == s.hi || count == 0) return;
    if (at < s.lo) {
      s.lo += count;
      s.hi += count;
      return;
    }
    // Past the window: a forward fill still under way picks them up.
    if (at > s.hi) return;
    gen = s.gen;
    lo = s.lo;
  }
  Status st = device.AddToQueue(ctx, sonosMedia(ctx, ids), at - lo + 1);
  std::lock_guard lock(q->mu);
  if (q->sonos.gen != gen) return;
  if (st) {
    q->sonos.hi += count;
  } else {
    giveUpWindow(q->sonos);
  }
}

void SonosMirror::sonosRemove(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                              const upnp::Device& device, int64_t p) {
  int64_t gen = 0, lo = 0;
  {
    std::lock_guard lock(q->mu);
    sonosState& s = q->sonos;
    if (!s.on || s.lo == s.hi || p >= s.hi) return;
    if (p < s.lo) {
      --s.lo;
      --s.hi;
      return;
    }
    gen = s.gen;
    lo = s.lo;
  }
  Status st = device.RemoveFromQueue(ctx, p - lo + 1);
  std::lock_guard lock(q->mu);
  if (q->sonos.gen != gen) return;
  if (st) {
    --q->sonos.hi;
  } else {
    giveUpWindow(q->sonos);
  }
}

void SonosMirror::sonosMove(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                            const upnp::Device& device, int64_t from, int64_t to, int64_t id) {
  if (from == to) return;
  // The insertion point counted in the order before the move.
  const int64_t before = to > from ? to + 1 : to;
  bool inside = false;
  int64_t gen = 0, lo = 0;
  {
    std::lock_guard lock(q->mu);
    const sonosState& s = q->sonos;
    inside = s.on && s.lo < s.hi && s.lo <= from && from < s.hi && s.lo <= before && before <= s.hi;
    gen = s.gen;
    lo = s.lo;
  }
  if (!inside) {
    sonosRemove(ctx, q, device, from);
    sonosInsert(ctx, q, device, to, {id});
    return;
  }
  if (Status st = device.MoveInQueue(ctx, from - lo + 1, before - lo + 1); !st) {
    std::lock_guard lock(q->mu);
    if (q->sonos.gen == gen) giveUpWindow(q->sonos);
  }
}

Status SonosMirror::sonosQueueMode(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                                   const upnp::Device& device, bool shuffleChanged) {
  std::string repeat;
  bool ended = false;
  int64_t index = 0;
  {
    std::lock_guard lock(q->mu);
    repeat = q->repeat;
    ended = q->ended;
    index = q->index;
  }
  if (!shuffleChanged) return device.SetRepeat(ctx, repeat);
  if (ended) return Ok();
  auto st = player_.RemoteStatus(ctx, q->rendererID);
  if (!st) return st.error();
  // Paused or stopped: the next play or resume rebuilds the speaker's queue.
  if (st->State == "paused" || st->State == "stopped") return Ok();
  return driver_.playQueueIndex(ctx, q, index, st->Position);
}

void SonosMirror::sonosRestoreWindow(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                                     const upnp::Device& device) {
  auto info = device.QueueInfo(ctx);
  std::lock_guard lock(q->mu);
  q->sonos.on = true;
  q->sonos.lo = q->sonos.hi = 0;
  const auto n = static_cast<int64_t>(q->items.size());
  if (info && info->tracks == n) q->sonos.hi = n;
}

void SonosMirror::followSonosQueue(const std::shared_ptr<remote>& r,
                                   const upnp::TransportStatus& st) {
  std::shared_ptr<deviceQueue> q;
  {
    std::lock_guard lock(out_.mu);
    q = r->queue;
  }
  if (!q || st.trackURI.empty()) return;
  const int64_t id = streamTrackID(st.trackURI);
  {
    std::lock_guard lock(q->mu);
    if (!q->sonos.on || id == 0) return;
    int64_t guess = q->index;
    // The speaker's number may be anything: past the end of the list, the
    // guess stays there rather than wrapping round.
    if (st.track > 0 && q->sonos.lo < q->sonos.hi) {
      guess = st.track - 1 > std::numeric_limits<int64_t>::max() - q->sonos.lo
                  ? std::numeric_limits<int64_t>::max()
                  : q->sonos.lo + st.track - 1;
    }
    auto p = q->resolve(guess, id);
    if (!p) return;
    if (*p != q->index) {
      q->index = *p;
      q->ended = false;
      q->gapless = true;
      q->changed();
    }
  }
  std::lock_guard lock(out_.mu);
  if (id != r->trackID || !sameStream(st.trackURI, r->url)) {
    r->trackID = id;
    r->url = st.trackURI;
    r->played = true;
    r->position = st.position;
    r->duration = st.duration;
  }
}

}  // namespace sumbra
