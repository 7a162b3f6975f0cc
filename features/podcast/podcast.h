// Podcasts: subscriptions, episodes, play positions and the episode relay.
// Only the fetching of feeds is built yet; the routes answer 501 until the
// rest of the feature fills this class.
#pragma once

#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace httpclient {
class Client;
}

// What one conditional fetch of a feed gave.
struct FeedFetch {
  std::string body;  // empty when not modified
  std::string url;   // the final address, after redirects
  // The answer's validators, or those given when not modified.
  std::string etag;
  std::string lastModified;
  bool notModified = false;
};

// A feed body may be this long; one byte more fails.
inline constexpr size_t kMaxFeedBytes = size_t(32) << 20;

class Podcasts {
 public:
  // `client` is the guarded client of addresses that users and feeds choose
  // (20 s per request, redirects followed); it outlives the feature.
  explicit Podcasts(httpclient::Client& client) : client_(client) {}

  // One conditional GET of a feed: the stored ETag and Last-Modified (each
  // possibly empty) are sent back exactly as they were received. Fails with
  // "podcast.unreachable" (no answer), "podcast.httpStatus" (neither 200
  // nor 304), "podcast.feedError" (the body broke off) or
  // "podcast.tooLarge"; an address no request can be made of gives that
  // error as it is. Safe for concurrent use.
  Result<FeedFetch> fetchFeed(const Ctx& ctx, std::string_view url, std::string_view etag,
                              std::string_view lastModified);

 private:
  httpclient::Client& client_;
};

// The podcast routes and the play positions of tracks.
void RegisterPodcastRoutes(http::Mux& m, Podcasts& podcasts);

}  // namespace sumbra
