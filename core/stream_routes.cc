// The stream route: a track's file as it is, with ranges, or the WAV stream
// the server makes of it.
#include "core/http/mux.h"
#include "core/library.h"
#include "core/model.h"
#include "core/stream.h"

namespace sumbra {

void Streams::ServeCuePart(http::ResponseWriter& w, http::Request& r, const Track& t,
                           const std::optional<PinnedFile>& pin) {
  if (r.QueryValue("whole") == "1") {
    serveMediaFile(w, r, t.FilePath(), pin);
    return;
  }
  replyError(w, ErrNotBuilt());
}

void Streams::ServeDecoded(http::ResponseWriter& w, http::Request&, const std::string&, int64_t,
                           int64_t) {
  replyError(w, ErrNotBuilt());
}

void RegisterStreamRoutes(http::Mux& m, Libraries& libraries, Streams& streams) {
  m.Handle("GET /api/v1/stream/{id}",
           [&libraries, &streams](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto t = libraries.Track(r.ctx, *id);
             if (!t) return replyError(w, t.error());
             // A file reached through a link that leaves the library is
             // served only while it is the one the scan read.
             auto pin = filePin(r.ctx, libraries, *t);
             if (!pin) return replyError(w, pin.error());
             if (t->IsCuePart()) return streams.ServeCuePart(w, r, *t, *pin);
             if (t->mediaType == "audio" && needsDecoding(t->path)) {
               return streams.ServeDecoded(w, r, t->path, -1, -1);
             }
             // Video files and the other audio formats go out as they are, with ranges.
             serveMediaFile(w, r, t->path, *pin);
           });
}

}  // namespace sumbra
