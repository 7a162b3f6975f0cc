/*
 * Makes one conditional GET of a feed and sorts the outcome into a body, a not-modified answer or
 * an error. The head callback decides whether the body is read at all and the chunk callback
 * gathers it under a size cap. The values both leave behind are judged only once the stream has
 * ended.
 */
#include "features/podcast/podcast.h"

#include <utility>

#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/online.h"

namespace sumbra {

Result<FeedFetch> Podcasts::fetchFeed(const Ctx& ctx, std::string_view url, std::string_view etag,
                                      std::string_view lastModified) {
  if (auto parts = httpclient::SplitURL(url); !parts) return parts.error();
  httpclient::Request req;
  req.url = std::string(url);
  req.headers = {{"User-Agent", std::string(kUserAgent)},
                 {"Accept",
                  "application/rss+xml, application/atom+xml, application/xml;q=0.9, "
                  "text/xml;q=0.9, */*;q=0.5"}};
  if (!etag.empty()) req.headers.emplace_back("If-None-Match", std::string(etag));
  if (!lastModified.empty())
    req.headers.emplace_back("If-Modified-Since", std::string(lastModified));
  FeedFetch out;
  int status = 0;
  bool answered = false;
  bool tooLarge = false;
  Status st = client_.Stream(
      ctx, req,
      [&](const httpclient::Response& head) {
        answered = true;
        status = head.status;
        out.url = head.url;
        out.etag = head.Header("ETag");
        out.lastModified = head.Header("Last-Modified");
        // Only a 200 has a body worth reading.
        return status == 200;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the body never grows past the cap: exactly 32 MiB passes,
        // one byte more stops the stream.
        if (out.body.size() + chunk.size() > kMaxFeedBytes) {
          tooLarge = true;
          return false;
        }
        out.body.append(chunk);
        return true;
      });
  if (!answered) {
    if (st)
      return msg::New("podcast.unreachable", "flux injoignable : %@",
                      Error::Plain("aucune réponse"));
    return msg::New("podcast.unreachable", "flux injoignable : %@", st.error());
  }
  // The validators that were sent are answered again, whatever the 304 itself carried, so a caller
  // can store the result as it is.
  if (status == 304) {
    return FeedFetch{.url = std::move(out.url),
                     .etag = std::string(etag),
                     .lastModified = std::string(lastModified),
                     .notModified = true};
  }
  if (status != 200) {
    return msg::New("podcast.httpStatus", "flux : réponse %lld", static_cast<int64_t>(status));
  }
  // Tested before st, so that a stream stopped by the cap is reported as too large whatever status
  // Stream gave for it.
  if (tooLarge) return msg::New("podcast.tooLarge", "flux trop grand (plus de 32 Mo)");
  if (!st) return msg::New("podcast.feedError", "flux : %@", st.error());
  return out;
}

}  // namespace sumbra
