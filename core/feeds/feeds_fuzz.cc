// Hostile feeds: parseFeed and the value rules end on anything, and what
// they give keeps its promises (http or https addresses, limits kept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/feeds/feeds.h"
#include "core/feeds/values.h"

// The whole input is read as a feed, then its first 256 bytes serve as a date, a duration, a size
// and a type. A refused feed is a valid outcome; only a broken promise aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::feeds;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An empty address passes because most are optional; audioUrl is tested for emptiness on its
  // own.
  auto web = [](const std::string& a) {
    return a.empty() || a.starts_with("http://") || a.starts_with("https://");
  };
  auto feed = parseFeed(in, "http://h.test/dir/feed.xml");
  if (feed) {
    if (!web(feed->info.image) || !web(feed->info.link) || !web(feed->info.newFeedUrl)) {
      std::abort();
    }
    // size() counts bytes, and the 3 is the UTF-8 ellipsis that cleanText adds after a cut.
    if (feed->info.title.size() > 300 + 3) std::abort();
    for (const Episode& e : feed->episodes) {
      if (e.audioUrl.empty() || !web(e.audioUrl) || !web(e.image) || !web(e.chaptersUrl)) {
        std::abort();
      }
      if (e.title.size() > 500 + 3 || e.description.size() > 4000 + 3) std::abort();
      if (e.durationMs < 0 || e.size < 0) std::abort();
    }
  }
  // substr stops at the end of a shorter input, so no length check is needed.
  std::string_view head = in.substr(0, 256);
  if (cleanText(in, 100).size() > 100 + 3) std::abort();
  std::string date = parseFeedDate(head);
  if (!date.empty() && !date.ends_with("Z")) std::abort();
  if (parseDuration(head) < 0 || parseSize(head) < 0) std::abort();
  (void)mediaTypeFor(head, head);
  (void)isMediaType(head, head);
  (void)unescapeHTML(in);
  return 0;
}
