// Podcast feeds (RSS 2.0, RSS 1.0 and Atom) read into the podcast's own
// information and its episodes. Every address is resolved against the
// feed's final address and every value passes the rules of values.h. Keeps
// no state; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra::feeds {

// One episode as the podcast features pass it around and clients receive it.
// parseFeed fills the feed's fields; the others belong to the subscriptions.
struct Episode {
  int64_t id = 0;
  int64_t podcastId = 0;
  std::string guid;  // the episode's identity within its podcast
  std::string title;
  std::string description;  // plain text, paragraphs separated by one empty line
  std::string published;    // RFC 3339 in UTC, or ""
  int64_t durationMs = 0;   // 0 when the feed gives none
  std::string audioUrl;     // absolute http or https address of the media file
  std::string mime;         // lower case, without parameters
  int64_t size = 0;         // bytes, as the feed announces it
  std::string image;
  std::string link;
  std::string chaptersUrl;
  int64_t positionMs = 0;
  bool played = false;
  std::string playedAt;
  std::string podcast;  // the podcast's title
  std::string podcastImage;
  bool video = false;  // mime begins with "video/"
};
// The episode's JSON, its empty optional members left out.
void to_json(nlohmann::ordered_json& j, const Episode& e);
// The same JSON appended as text, byte for byte what DumpJSON makes of
// to_json's, without building the tree: for writers of long lists.
void AppendEpisodeJSON(std::string& out, const Episode& e);

// What a feed says about the podcast itself.
struct feedInfo {
  std::string title;
  std::string author;
  std::string description;
  std::string image;
  std::string link;
  std::string language;
  std::string newFeedUrl;  // where the publisher says the feed has moved
};

struct ParsedFeed {
  feedInfo info;
  std::vector<Episode> episodes;  // in feed order
};

// A feed's bytes read with `base` (its final address) resolving relative
// addresses. Fails with "podcast.unreadable" (the reader's error as cause;
// "podcast.unknownEncoding" for an encoding label the WHATWG standard does
// not list) or "podcast.notFeed". With a context, the read stops once the
// context is done and fails with the context's own error.
Result<ParsedFeed> parseFeed(std::string_view body, std::string_view base);
Result<ParsedFeed> parseFeed(const Ctx& ctx, std::string_view body, std::string_view base);

// parseFeed handing each episode to `each` as soon as it is read, in feed
// order, instead of keeping them all: for readers of long feeds. The
// episode passed is valid only during the call. When the read fails, the
// episodes already handed over are to be dropped.
using EpisodeSink = std::function<void(const Episode&)>;
Result<feedInfo> parseFeed(std::string_view body, std::string_view base, const EpisodeSink& each);
Result<feedInfo> parseFeed(const Ctx& ctx, std::string_view body, std::string_view base,
                           const EpisodeSink& each);

}  // namespace sumbra::feeds
