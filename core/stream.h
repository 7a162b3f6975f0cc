// The stream route and what it needs to decide how a track is served.
#pragma once

#include <string>
#include <string_view>

#include "core/http/http.h"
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

// Serves the file at `path` whole, with byte ranges and conditional requests
// on its modification time; `Content-Type` from mediaMIME unless that is
// "application/octet-stream" (the content serving then guesses). A file that
// cannot be opened, or that is not a regular file, is 404 "file.missing".
void serveMediaFile(http::ResponseWriter& w, http::Request& r, const std::string& path);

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
  // The stream of a CUE-sheet part; answers the request itself.
  void ServeCuePart(http::ResponseWriter& w, http::Request& r, const Track& t);
  // The WAV stream of a file the server decodes (first and last frame, -1
  // for the whole file); answers the request itself.
  void ServeDecoded(http::ResponseWriter& w, http::Request& r, const std::string& path,
                    int64_t first_frame, int64_t last_frame);
};

// GET /api/v1/stream/{id}.
void RegisterStreamRoutes(http::Mux& m, Libraries& libraries, Streams& streams);

}  // namespace sumbra
