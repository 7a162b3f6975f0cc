// The episode relay: an episode's media stays on its host, and clients and
// renderers (which reach only the LAN server) fetch it through the server,
// the byte range passed on and the headers renderers expect added. Playing
// an episode on a renderer points the renderer at this relay.
#include <algorithm>
#include <optional>
#include <utility>

#include "core/http/http.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/accounts/auth.h"
#include "features/model.h"
#include "features/online.h"
#include "features/podcast/podcast.h"
#include "features/remote/item_media.h"

namespace sumbra {
namespace {

// Gathers the host's body into one buffer and hands it to the client when it
// is full, or when what the host has sent so far has all come: the client
// gets few large writes from a fast host, and what a slow one sends without
// waiting for the buffer to fill.
class episodeCopy {
 public:
  explicit episodeCopy(http::ResponseWriter& w) : w_(w) { buf_.reserve(kRelayBuffer); }

  // False once the client is gone.
  bool Feed(std::string_view data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kRelayBuffer - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kRelayBuffer && !Drain()) return false;
    }
    return true;
  }

  bool Drain() {
    if (buf_.empty()) return true;
    // The head has left on its own: the bytes go straight to the socket.
    bool ok = bool(w_.WriteString(buf_)) && bool(w_.Flush());
    buf_.clear();
    return ok;
  }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

Error episodeUnreachable(const Error& cause) {
  return msg::New("podcast.episodeUnreachable", "épisode injoignable : %@", cause)
      .As(ErrorCategory::kUpstream);
}

}  // namespace

remoteItem episodeItem(const feeds::Episode& e, std::string_view base, double position) {
  std::string stream =
      std::string(base) + "/api/v1/podcasts/episodes/" + std::to_string(e.id) + "/stream";
  const std::string& image = e.image.empty() ? e.podcastImage : e.image;
  remoteItem item;
  item.episodeID = e.id;
  item.position = position;
  item.dlna = upnp::Media{.URL = stream,
                          .MIME = e.mime,
                          .Title = e.title,
                          .Artist = e.podcast,
                          .Album = e.podcast,
                          .ImageURL = image,
                          .Duration = std::chrono::milliseconds(e.durationMs),
                          .Video = e.video,
                          .Live = false};
  item.cast = castMedia(item.dlna, secondsToNanos(position));
  return item;
}

Status PodcastEpisodes::PlayEpisodeOn(const Ctx& ctx, const std::string& rid, int64_t user,
                                      int64_t episodeId, double position) {
  auto e = episode(ctx, user, episodeId);
  if (!e) return e.error();
  if (!links_.lanURL || !links_.playItem) return ErrNotBuilt();
  auto base = links_.lanURL();
  if (!base) return base.error();
  return links_.playItem(ctx, rid, episodeItem(*e, *base, position));
}

void PodcastEpisodes::streamEpisode(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  // Renderers reach the relay through the LAN server, without an account:
  // the episode is found by id alone. A user of the API relays only the
  // episodes of their own podcasts, as the other episode routes answer.
  std::optional<User> user = requestUser(r);
  auto e = episode(r.ctx, user ? user->id : -1, *id);
  if (!e) return replyError(w, failedAs(e.error(), ErrorCategory::kInternal));
  if (links_.stream == nullptr) return replyError(w, ErrNotBuilt());

  if (auto parts = httpclient::SplitURL(e->audioUrl); !parts) {
    return replyError(w, everyFailureAs(parts.error(), ErrorCategory::kUpstream));
  }
  const bool head = r.method == "HEAD";
  httpclient::Request req;
  req.method = head ? "HEAD" : "GET";
  req.url = e->audioUrl;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  for (const char* name : {"Range", "If-Range"}) {
    if (std::string_view v = r.header.Get(name); !v.empty()) req.headers.emplace_back(name, v);
  }

  // A host that sends nothing for as long as the client may take nothing
  // is let go the same way: neither holds the other for ever.
  req.stall_timeout = r.idle_timeout;

  int status = 0;
  bool started = false;
  episodeCopy copy(w);
  // Bound to the client's request: the host's connection ends with it.
  Status st = links_.stream->Stream(
      r.ctx, req,
      [&](const httpclient::Response& host) {
        status = host.status;
        if (status != 200 && status != 206 && status != 416) return false;
        http::Headers& h = w.Header();
        for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                                 "Last-Modified", "ETag"}) {
          if (std::string v = host.Header(name); !v.empty()) h.Set(CanonicalHeaderKey(name), v);
        }
        // Hosts that do not know the type say so in these words; the feed
        // said what it is.
        std::string type = host.Header("Content-Type");
        if (type.empty() || type == "application/octet-stream" || type == "binary/octet-stream") {
          h.Set("Content-Type", e->mime);
        }
        if (h.Get("Accept-Ranges").empty() && status == 206) h.Set("Accept-Ranges", "bytes");
        h.Set(CanonicalHeaderKey("contentFeatures.dlna.org"), std::string(kEpisodeFeatures));
        w.WriteHeader(status);
        started = true;
        if (head) return false;
        // The head leaves as soon as the host's is in: a player that gets no
        // status line for a while gives up, and a host may pause before its
        // first bytes. Sent apart, the bytes that follow are not copied into
        // the connection's own buffer to leave with it.
        return bool(w.Flush());
      },
      [&](std::string_view chunk) { return copy.Feed(chunk); },
      // What the host has sent so far goes out before the wait for more.
      [&] { return copy.Drain(); });
  if (started) {
    // Once the answer has begun, a failure only ends it.
    if (!head) (void)copy.Drain();
    return;
  }
  if (!st) return replyError(w, episodeUnreachable(st.error()));
  if (status != 0) {
    return replyError(w, msg::New("podcast.episodeStatus", "épisode : réponse %lld de l'hébergeur",
                                  static_cast<int64_t>(status))
                             .As(ErrorCategory::kUpstream));
  }
  replyError(w, episodeUnreachable(Error::Plain("aucune réponse")));
}

}  // namespace sumbra
