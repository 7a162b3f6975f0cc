// The stream route and what it needs to decide how a track is served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/http.h"
#include "core/library.h"
#include "core/organize.h"

namespace sumbra {

namespace http {
class Mux;
}
class Libraries;

// Whether the server decodes the path's format itself: its last extension,
// in lower case, is one of the decoders' (ape, dsf, dff, mpc, mp+, mpp, opus,
// ogg, oga, wv).
bool needsDecoding(std::string_view path);

// The MIME type of the path's last extension, "application/octet-stream"
// when the extension is not known.
std::string mediaMIME(std::string_view path);

// What a track's file must still be to be served when it is reached
// through a link that leaves the track's library (`root`, resolved): the
// size and modification time (whole seconds) that the scan stored. For a
// CUE part the stored time is the later of the image's and the sheet's, so
// the sheet's counts too.
struct PinnedFile {
  std::string root;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sheet;  // the CUE sheet of a part, else empty
};

// The pin of the file that serving `t` opens (its path, or the image of a
// CUE part), from the track's row and its library.
Result<PinnedFile> filePin(const Ctx& ctx, Libraries& libraries, const Track& t);

// Serves the file at `path` whole, with byte ranges and conditional requests
// on its modification time; `Content-Type` from mediaMIME unless that is
// "application/octet-stream" (the content serving then guesses). A file that
// cannot be opened, that is not a regular file, or that leaves the pin's
// library and no longer matches the pin is 404 "file.missing".
void serveMediaFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                    const std::optional<PinnedFile>& pin = std::nullopt);

// Answers a track's picture with its entity tag (the first 8 bytes of its
// SHA-256 in hex, quoted) and "no-cache"; 304 without a body when
// If-None-Match is exactly that tag.
void serveArtwork(http::ResponseWriter& w, const http::Request& r, const ImageBytes& pic);

// The WAV streams that the server makes itself: of a file it decodes, and of
// a CUE-sheet part cut from its image. Not built yet: the whole image of a
// part is served, and what needs decoding or cutting answers ErrNotBuilt()
// until the audio streaming feature fills this class.
class Streams {
 public:
  // The stream of a CUE-sheet part; answers the request itself. The image,
  // when served whole, is held to `pin`.
  void ServeCuePart(http::ResponseWriter& w, http::Request& r, const Track& t,
                    const std::optional<PinnedFile>& pin = std::nullopt);
  // The WAV stream of a file the server decodes (first and last frame, -1
  // for the whole file); answers the request itself.
  void ServeDecoded(http::ResponseWriter& w, http::Request& r, const std::string& path,
                    int64_t first_frame, int64_t last_frame);
};

// GET /api/v1/stream/{id}.
void RegisterStreamRoutes(http::Mux& m, Libraries& libraries, Streams& streams);

}  // namespace sumbra
