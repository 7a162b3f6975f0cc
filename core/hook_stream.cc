// The WAV streams of decoded audio and of CUE-sheet parts until the audio
// streaming feature lands (it replaces this file): the whole image of a part
// is served, what needs decoding or cutting answers ErrNotBuilt().
#include "core/core.h"
#include "core/model.h"
#include "core/stream.h"

namespace sumbra {

void Core::streamCuePart(http::ResponseWriter& w, http::Request& r, const sumbra::Track& t) {
  if (r.QueryValue("whole") == "1") {
    serveMediaFile(w, r, t.FilePath());
    return;
  }
  writeError(w, 501, ErrNotBuilt());
}

void Core::streamDecoded(http::ResponseWriter& w, http::Request&, const std::string&, int64_t,
                         int64_t) {
  writeError(w, 501, ErrNotBuilt());
}

}  // namespace sumbra
