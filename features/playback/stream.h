// The stream route and what it needs to decide how a track is served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/io.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "core/decoders/decoders.h"
#include "core/http/http.h"
#include "features/library/library.h"

namespace sumbra {

namespace http {
class Mux;
}
class Libraries;

// Whether the server decodes the path's format itself: a decoder of the
// registry claims its last extension.
bool needsDecoding(std::string_view path);

// The MIME type of the path's last extension, "application/octet-stream"
// when the extension is not known.
std::string mediaMIME(std::string_view path);

// What a track's file must still be to be served when it is reached
// through a link that leaves the track's library (`root`, as stored): the
// size and modification time (whole seconds) that the scan stored. For a
// CUE part the stored time is the later of the image's and the sheet's, so
// the sheet's counts too.
struct PinnedFile {
  std::string root;
  // Whether the resolved path `real` lies in the library's folder.
  bool InRoot(std::string_view real) const;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sheet;  // the CUE sheet of a part, else empty
  FileIdentity identity;
};

// The pin of the file that serving `t` opens (its path, or the image of a
// CUE part), from the track's row and its library.
Result<PinnedFile> filePin(const Ctx& ctx, Libraries& libraries, const Track& t);
// The same from a row read with its library's folder and stored file.
PinnedFile filePin(const Libraries::ServedTrack& served);

// Serves the file at `path` whole, with byte ranges and conditional requests
// on its modification time; `Content-Type` from mediaMIME unless that is
// "application/octet-stream" (the content serving then guesses). A file that
// cannot be opened, that is not a regular file, or that leaves the pin's
// library and no longer matches the pin is 404 "file.missing".
void serveMediaFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                    const std::optional<PinnedFile>& pin = std::nullopt);

// A file opened to be served: a regular file, held to its pin.
struct ServedFile {
  std::unique_ptr<io::ReadableFile> file;
  SysTime modtime;
};

// Opens the file at `path` to serve it. A failed open gives its own error; a
// file that is not regular, or that leaves the pin's library and no longer
// matches the pin, gives ErrFileMissing(). Either is answered as a missing
// file (404).
Result<ServedFile> openServed(const std::string& path, const std::optional<PinnedFile>& pin);

// Serves a file opened by openServed as serveMediaFile does, and closes it.
void serveOpened(http::ResponseWriter& w, http::Request& r, const std::string& path, ServedFile f);

// "audio/wav" for what the stream route answers as a WAV stream (every audio
// CUE part, every audio file that needs decoding); mediaMIME of the path
// otherwise.
std::string streamMIME(const Track& t);

// The WAV streams that the server makes itself: of a file it decodes, and of
// a CUE-sheet part cut from its image. Each answers the request itself and
// holds the file it opens to `pin` as the plain byte stream does.
class WavStreams {
 public:
  // The decoders to open files with: the registry's, or a test's table.
  explicit WavStreams(std::span<const decode::opener> openers = decode::openers())
      : openers_(openers) {}

  // The stream of a CUE-sheet part: its image whole with "whole=1", else the
  // part's frames decoded or cut from the image.
  void streamCuePart(http::ResponseWriter& w, http::Request& r, const Track& t,
                     const std::optional<PinnedFile>& pin = std::nullopt);
  // The WAV stream of the file at `path` from CD frame `start` to `end`
  // (exclusive); an end below 0 for the whole file.
  void streamDecoded(http::ResponseWriter& w, http::Request& r, const std::string& path,
                     int64_t start, int64_t end,
                     const std::optional<PinnedFile>& pin = std::nullopt);

 private:
  // Decodes the open file (the decoder takes it) and serves its stream.
  void serveDecoder(http::ResponseWriter& w, http::Request& r,
                    std::unique_ptr<io::ReadableFile> file, const std::string& path, int64_t start,
                    int64_t end);

  std::span<const decode::opener> openers_;
};

// GET /api/v1/stream/{id}.
void RegisterStreamRoutes(http::Mux& m, Libraries& libraries, WavStreams& streams);

}  // namespace sumbra
