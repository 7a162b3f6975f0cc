// Podcasts: subscriptions, episodes and their progress, chapters, the resume
// positions of library tracks, the catalogue search and the episode relay to
// clients and renderers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/feeds/feeds.h"
#include "core/msg/msg.h"
#include "features/remote/renderers.h"

namespace sumbra {

class Libraries;
class Online;
namespace http {
class Mux;
class Request;
class ResponseWriter;
}  // namespace http
namespace httpclient {
class Client;
}
namespace sqlite {
class DB;
class Stmt;
}  // namespace sqlite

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

// A subscription as clients receive it.
struct Podcast {
  int64_t id = 0;
  std::string feedUrl;
  std::string title;
  std::string author;
  std::string description;
  std::string image;
  std::string link;
  std::string language;
  std::string added;
  std::string refreshed;
  std::string error;                 // French text of the last refresh failure
  std::optional<msg::Msg> errorMsg;  // only while error is set
  int64_t episodes = 0;
  int64_t unplayed = 0;  // unplayed, and new since the subscription or within 30 days
  std::string latest;    // the newest episode's published time
};
void to_json(nlohmann::ordered_json& j, const Podcast& p);

// The feed address a user typed, with the podcast-app schemes read as
// https, in normal form; "podcast.badURL" unless it is http or https with a
// host.
Result<std::string> validFeedURL(std::string_view text);

// One chapter of an episode, from its Podcasting 2.0 chapters file.
struct Chapter {
  double start = 0;  // seconds
  std::string title;
  std::string image;  // as the file writes it, not resolved
  std::string url;
};
void to_json(nlohmann::ordered_json& j, const Chapter& c);

// The table of contents of a Podcasting 2.0 chapters file: its chapters in
// order, those whose toc is false left out; "podcast.chaptersUnreadable"
// when it is not JSON, a value has another type than the format's, or it
// lists more than kMaxChapters entries.
Result<std::vector<Chapter>> parseChapters(std::string_view body);

// A chapters file is read up to this many bytes; a longer one is cut and
// fails to decode.
inline constexpr size_t kMaxChaptersBytes = size_t(4) << 20;
// An episode has at most this many chapters; a file with more is refused.
inline constexpr size_t kMaxChapters = 10000;

// Newest latest episode first; equal ones by title, lower-cased. Stable.
void sortPodcasts(std::vector<Podcast>& list);

// One podcast of the catalogue search.
struct PodcastResult {
  std::string Title;
  std::string Author;
  std::string FeedURL;
  std::string Image;
  std::string Genre;
  int64_t Episodes = 0;
  bool Subscribed = false;
  int64_t ID = 0;  // the user's podcast of that feed, when subscribed
};
void to_json(nlohmann::ordered_json& j, const PodcastResult& r);

// The catalogue's answer is read up to this many bytes; a longer one is cut
// and fails to decode.
inline constexpr size_t kMaxCatalogBytes = size_t(8) << 20;
// What the relay holds of an episode at a time.
inline constexpr size_t kRelayBuffer = 65536;
// What the relay tells renderers of an episode: byte ranges may be asked for,
// the media is passed on as it is, streamed (DLNA 1.5).
inline constexpr std::string_view kEpisodeFeatures =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The renderer item of an episode relayed by the LAN server at `base`,
// starting at `position` seconds; the picture is the podcast's when the
// episode has none.
remoteItem episodeItem(const feeds::Episode& e, std::string_view base, double position);

// What the search (of Podcasts), the relay and the renderer play (of
// PodcastEpisodes) reach outside the database. A feature built without them answers ErrNotBuilt()
// there.
struct PodcastLinks {
  // The catalogue's address and the iTunes pacer.
  Online* online = nullptr;
  // The client of the relay: the guard, no overall limit, 15 s to the
  // answer's headers, redirects followed.
  httpclient::Client* stream = nullptr;
  // The LAN server's base address, and the renderers' playItem.
  std::function<Result<std::string>()> lanURL;
  std::function<Status(const Ctx&, const std::string&, remoteItem)> playItem;
};

// The user's subscriptions: following feeds, refreshing them and searching
// the catalogue for more.
class Podcasts {
 public:
  // `client` is the guarded client of addresses that users and feeds choose
  // (20 s per request, redirects followed); it outlives the feature, as the
  // links' catalogue does.
  Podcasts(sqlite::DB& db, httpclient::Client& client, PodcastLinks links = {})
      : db_(db), client_(client), links_(std::move(links)) {}

  // Every operation below is limited to the rows of `user` (0 without
  // accounts); a podcast of another user is "podcast.notFound", which wraps
  // the not-found error.

  // The user's podcasts with their counts, sorted by sortPodcasts.
  Result<std::vector<Podcast>> List(const Ctx& ctx, int64_t user);
  Result<Podcast> podcast(const Ctx& ctx, int64_t user, int64_t id);
  // Subscribes to the feed (fetched and read first; an address the user
  // already follows is answered without fetching) and stores its episodes.
  Result<Podcast> Subscribe(const Ctx& ctx, int64_t user, std::string_view feedUrl);
  // A conditional fetch of the feed; a failure of the feed is recorded on
  // the podcast, which is answered with it, not returned as an error.
  Result<Podcast> RefreshPodcast(const Ctx& ctx, int64_t user, int64_t id);
  // Refreshes, at most four at a time, the podcasts last refreshed at least
  // maxAge ago, waits for them all, then answers List.
  Result<std::vector<Podcast>> RefreshPodcasts(const Ctx& ctx, int64_t user,
                                               std::chrono::seconds maxAge);
  Status Unsubscribe(const Ctx& ctx, int64_t user, int64_t id);
  // Writes a feed's episodes in one transaction: new ones are added, known
  // ones (by guid) updated with their progress kept.
  Status storeEpisodes(const Ctx& ctx, int64_t podcastId,
                       const std::vector<feeds::Episode>& episodes);

  // The catalogue's podcasts for a term (an address typed as the term is
  // answered as the one result without asking the catalogue), each marked
  // when the user follows exactly that feed address. Paced with the other
  // iTunes requests. Fails with "podcast.catalogUnreachable",
  // "podcast.catalogStatus" or "podcast.catalogError".
  Result<std::vector<PodcastResult>> SearchPodcasts(const Ctx& ctx, int64_t user,
                                                    std::string_view term,
                                                    std::string_view country);

  // One conditional GET of a feed: the stored ETag and Last-Modified (each
  // possibly empty) are sent back exactly as they were received. Fails with
  // "podcast.unreachable" (no answer), "podcast.httpStatus" (neither 200
  // nor 304), "podcast.feedError" (the body broke off) or
  // "podcast.tooLarge"; an address no request can be made of gives that
  // error as it is. Safe for concurrent use.
  Result<FeedFetch> fetchFeed(const Ctx& ctx, std::string_view url, std::string_view etag,
                              std::string_view lastModified);

 private:
  void recordFailure(int64_t id, const std::string& now, const Error& err);

  sqlite::DB& db_;
  httpclient::Client& client_;
  PodcastLinks links_;
};

// Listening: the episodes of the user's podcasts with their progress and
// chapters, the resume positions of library tracks, and the episode relay to
// clients and renderers.
class PodcastEpisodes {
 public:
  // `podcasts` answers whether a podcast is the user's; `libraries` finds
  // the tracks whose resume positions are kept; `client` is the guarded
  // client that fetches chapters files. All outlive the feature.
  PodcastEpisodes(sqlite::DB& db, Podcasts& podcasts, Libraries& libraries,
                  httpclient::Client& client, PodcastLinks links = {})
      : db_(db),
        podcasts_(podcasts),
        libraries_(libraries),
        client_(client),
        links_(std::move(links)) {}

  // Limited to the rows of `user` as the subscriptions are.

  // A page of the user's episodes, newest published first (undated ones
  // last), of one podcast when podcastId > 0. The filter "unplayed" keeps
  // the episodes not played, "inProgress" those not played with a position;
  // any other word keeps all. The limit is held within 1..5000.
  Result<std::vector<feeds::Episode>> Episodes(const Ctx& ctx, int64_t user, int64_t podcastId,
                                               std::string_view filter, int64_t limit,
                                               int64_t offset);
  // One episode of the user's podcasts; a negative user finds any episode
  // (the relay serves renderers, which have no account).
  // "podcast.episodeNotFound", which wraps the not-found error, otherwise.
  Result<feeds::Episode> episode(const Ctx& ctx, int64_t user, int64_t id);
  // A progress report: the duration is learnt once (seconds, 0 for none); a
  // position within 30 s or 2 % of the end marks the episode played, which
  // sets the position to 0. Answers the episode as changed; the writes
  // themselves are best effort.
  Result<feeds::Episode> SetEpisodeProgress(const Ctx& ctx, int64_t user, int64_t id,
                                            std::optional<double> position,
                                            std::optional<bool> played, double duration);
  // Marks every episode of the podcast played or not, from the start.
  Status MarkPodcastPlayed(const Ctx& ctx, int64_t user, int64_t podcastId, bool played);
  // The chapters listed in the episode's table of contents; none when the
  // episode names no chapters file. Fails with "podcast.chaptersError",
  // "podcast.chaptersStatus" or "podcast.chaptersUnreadable".
  Result<std::vector<Chapter>> EpisodeChapters(const Ctx& ctx, int64_t user, int64_t id);
  // The user's resume position in a library track, in seconds; 0 without one.
  Result<double> TrackPosition(const Ctx& ctx, int64_t user, int64_t trackId);
  // Keeps a position from 5 s on and, on a track of known duration, until
  // 30 s before its end; any other position clears it. The track's
  // not-found error when there is no such track.
  Status SetTrackPosition(const Ctx& ctx, int64_t user, int64_t trackId, double seconds);

  // The relay of GET and HEAD on an episode's stream: the requesting
  // user's episode, or any episode for a request without a user (the LAN
  // server's renderers), the client's range passed on, the host's answer
  // copied back with the headers renderers expect.
  void streamEpisode(http::ResponseWriter& w, http::Request& r);
  // Plays one of the user's episodes on a renderer through the LAN server's
  // relay, from `position` seconds.
  Status PlayEpisodeOn(const Ctx& ctx, const std::string& rid, int64_t user, int64_t episodeId,
                       double position);

 private:
  sqlite::DB& db_;
  Podcasts& podcasts_;
  Libraries& libraries_;
  httpclient::Client& client_;
  PodcastLinks links_;
};

// The podcast routes and the play positions of tracks.
void RegisterPodcastRoutes(http::Mux& m, Podcasts& podcasts, PodcastEpisodes& episodes);

}  // namespace sumbra
