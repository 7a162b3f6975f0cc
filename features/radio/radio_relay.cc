// The ICY relay: a tuned station's audio for a client or a renderer, its
// metadata blocks taken out and their stream titles kept in the tuning and
// the station's history. Each listener has its own connection to the
// station, which ends when the listener goes.
#include <algorithm>
#include <chrono>

#include "core/base/charset.h"
#include "core/base/text.h"
#include "core/http/http.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/radio/radio.h"
#include "features/radio/radio_internal.h"
#include "features/radio/radio_stations.h"
#include "features/radio/radio_tune.h"

namespace sumbra {

bool relayer::Feed(std::string_view data) {
  if (interval_ <= 0) return write(data);
  // A piece with no block inside goes out as it came, without a copy.
  std::string_view audio;
  bool joining = false;
  while (!data.empty()) {
    switch (state_) {
      case kAudio: {
        size_t n = static_cast<size_t>(std::min<int64_t>(left_, int64_t(data.size())));
        std::string_view part = data.substr(0, n);
        if (audio.empty() && !joining) {
          audio = part;
        } else {
          if (!joining) joined_.assign(audio);
          joining = true;
          joined_.append(part);
        }
        left_ -= static_cast<int64_t>(n);
        data.remove_prefix(n);
        if (left_ == 0) state_ = kLength;
        break;
      }
      case kLength:
        meta_len_ = 16 * static_cast<size_t>(static_cast<uint8_t>(data[0]));
        data.remove_prefix(1);
        meta_.clear();
        state_ = meta_len_ == 0 ? kAudio : kMeta;
        left_ = interval_;
        break;
      case kMeta: {
        size_t n = std::min(data.size(), meta_len_ - meta_.size());
        meta_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (meta_.size() == meta_len_) {
          title_(meta_);
          state_ = kAudio;
        }
        break;
      }
    }
  }
  return write(joining ? std::string_view(joined_) : audio);
}

bool relayer::write(std::string_view piece) {
  if (piece.empty()) return true;
  if (!w_.WriteString(piece)) return false;
  return bool(w_.Flush());
}

std::optional<std::string> icyTitle(std::string_view block) {
  while (!block.empty() && block.back() == '\0') block.remove_suffix(1);
  constexpr std::string_view kKey = "StreamTitle='";
  size_t at = block.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = block.substr(at + kKey.size());
  size_t end = rest.find("';");
  if (end == std::string_view::npos) end = rest.rfind('\'');
  std::string_view raw = end == std::string_view::npos ? rest : rest.substr(0, end);
  std::string text = IsValidUTF8(raw) ? std::string(raw) : charset::DecodeLatin1(raw);
  std::string collapsed = collapseSpace(text);
  std::string_view bare = collapsed;
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '-')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '-')) bare.remove_suffix(1);
  if (bare.empty() || bare == "Unknown" || bare == "unknown") return std::string();
  return collapsed;
}

// A station sends its stream a segment or two at a time, as its source
// feeds it: reading a quarter of a second of audio at once costs a listener
// a few wake-ups a second instead of dozens, a delay no player notices.
constexpr std::chrono::milliseconds kGatherReads{250};

void RadioTuner::streamRadio(http::ResponseWriter& w, http::Request& r) {
  auto found = findTuning(r.PathValue("id"));
  if (!found) return replyError(w, everyFailureAs(found.error(), ErrorCategory::kNotFound));
  std::shared_ptr<tuning> t = *found;
  std::string direct, mime, upstream;
  Station station;
  {
    std::lock_guard lock(t->mu);
    direct = t->t.direct;
    mime = t->t.mime;
    upstream = t->upstream;
    station = t->t.station;
  }
  if (!direct.empty()) {
    w.Header().Set("Location", direct);
    w.WriteHeader(302);
    return;
  }
  http::Headers& h = w.Header();
  h.Set("Content-Type", mime);
  h.Set("Cache-Control", "no-cache, no-store");
  h.Set("Accept-Ranges", "none");
  h.Set("Transfermode.dlna.org", "Streaming");
  h.Set("Contentfeatures.dlna.org",
        "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  if (r.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }

  int status = 0;
  bool started = false;
  std::unique_ptr<relayer> copy;
  auto onTitle = [this, t, station](std::string_view block) {
    std::optional<std::string> title = icyTitle(block);
    if (!title) return;
    if (t->setTitle(*title, clock_.Now()) && !title->empty())
      stations_.recordTitle(*title, station);
  };
  // Bound to the listener's request: the station's connection ends with it.
  // A station that sends nothing for as long as the listener may take
  // nothing is let go the same way: neither holds the other for ever.
  httpclient::Request req = stationRequest(upstream);
  req.gather = kGatherReads;
  req.stall_timeout = r.idle_timeout;
  Status st = stream_.Stream(
      r.ctx, req,
      [&](const httpclient::Response& head) {
        status = head.status;
        if (status != 200 && status != 206) return false;
        if (std::string name(TrimSpace(head.Header("icy-name"))); !name.empty()) {
          h.Set("Icy-Name", name);
        }
        int64_t interval = parseDecimal(TrimSpace(head.Header("icy-metaint"))).value_or(0);
        copy = std::make_unique<relayer>(w, interval, onTitle);
        // The stream's end is its connection's: a listener gets nothing
        // more on it, and the server keeps nothing for it.
        h.Set("Connection", "close");
        w.WriteHeader(200);
        started = true;
        return true;
      },
      [&](std::string_view chunk) { return copy->Feed(chunk); });
  if (started) return;  // once the answer has begun, a failure only ends it
  Error cause = !st           ? st.error()
                : status != 0 ? httpStatusError(status)
                              : Error::Plain("pas de réponse");
  replyError(w, everyFailureAs(radioNoAnswer(cause), ErrorCategory::kUpstream));
}

}  // namespace sumbra
