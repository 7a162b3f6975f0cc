// The stream route: a track's file as it is, with ranges, or the WAV stream
// the server makes of it.
#include <cstdint>

#include "core/base/path.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/playback/stream.h"
#include "features/playback/stream_wav.h"

namespace sumbra {
namespace {

// The status of every refusal of a WAV stream before its first byte.
constexpr int kUnsupportedMedia = 415;

// start × rate ÷ 75, truncated; a product that does not fit in 64 bits
// (no real sheet comes near) is taken as the largest value.
int64_t SourceFrame(int64_t cdFrame, int64_t rate) {
  int64_t p = 0;
  if (__builtin_mul_overflow(cdFrame, rate, &p)) return cdFrame < 0 ? INT64_MIN : INT64_MAX;
  return p / kCDFramesPerSecond;
}

// Serves the header and the body, with no modification time: the stream is
// made anew for every request.
void ServeWAV(http::ResponseWriter& w, http::Request& r, const std::string& path,
              const pcmFormat& format, pcmBody& body, int64_t size) {
  auto head = wavHeader(format, size);
  w.Header().Set("Content-Type", "audio/wav");
  std::string name = PathBase(path) + ".wav";
  prefixedReader reader(std::vector<uint8_t>(head.begin(), head.end()), body, size, name);
  http::ServeContent(w, r, name, std::nullopt, reader);
}

}  // namespace

void WavStreams::serveDecoder(http::ResponseWriter& w, http::Request& r,
                              std::unique_ptr<io::ReadableFile> file, const std::string& path,
                              int64_t start, int64_t end) {
  auto dec = decode::OpenFileWith(openers_, std::move(file), path);
  if (!dec) {
    writeError(w, kUnsupportedMedia,
               msg::New("decode.unreadable", "décodage impossible : %@", dec.error()));
    return;
  }
  decode::Decoder& d = **dec;
  int64_t first = 0, last = -1;
  if (end >= 0) {
    first = SourceFrame(start, d.SampleRate());
    last = SourceFrame(end, d.SampleRate());
  }
  const bool hires = r.QueryValue("hires") == "1";
  auto body = newDecodedBody(d, first, last, hires);
  if (!body) {
    writeError(w, kUnsupportedMedia, body.error());
  } else {
    ServeWAV(w, r, path, (*body)->format(), **body, (*body)->Size());
  }
  (void)d.Close();
}

void WavStreams::streamDecoded(http::ResponseWriter& w, http::Request& r, const std::string& path,
                               int64_t start, int64_t end, const std::optional<PinnedFile>& pin) {
  auto f = openServed(path, pin);
  if (!f) {
    // A file that cannot be opened is one the decoders cannot read; one that
    // is no longer the indexed file is missing, as for the plain stream.
    if (Is(f.error(), ErrFileMissing()) || Is(f.error(), io::NotRegular())) {
      return replyError(w, ErrFileMissing());
    }
    return writeError(w, kUnsupportedMedia,
                      msg::New("decode.unreadable", "décodage impossible : %@", f.error()));
  }
  serveDecoder(w, r, std::move(f->file), path, start, end);
}

void WavStreams::streamCuePart(http::ResponseWriter& w, http::Request& r, const Track& t,
                               const std::optional<PinnedFile>& pin) {
  const std::string& image = t.FilePath();
  auto f = openServed(image, pin);
  if (!f) return replyError(w, ErrFileMissing());
  if (r.QueryValue("whole") == "1") return serveOpened(w, r, image, std::move(*f));
  if (needsDecoding(image)) {
    return serveDecoder(w, r, std::move(f->file), image, t.startFrame, t.endFrame);
  }
  {
    // The body reads the file: it goes before the file is closed.
    auto body = cuePCM(*f->file, t);
    if (!body) {
      writeError(w, kUnsupportedMedia, body.error());
    } else {
      ServeWAV(w, r, image, body->format, *body->body, body->size);
    }
  }
  (void)f->file->Close();
}

void RegisterStreamRoutes(http::Mux& m, Libraries& libraries, WavStreams& streams) {
  m.Handle("GET /api/v1/stream/{id}",
           [&libraries, &streams](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto served = libraries.TrackToServe(r.ctx, *id);
             if (!served) return replyError(w, served.error());
             const Track& t = (*served)->track;
             // A file reached through a link that leaves the library is
             // served only while it is the one the scan read.
             const PinnedFile pin = filePin(**served);
             if (t.IsCuePart()) return streams.streamCuePart(w, r, t, pin);
             if (t.mediaType == "audio" && needsDecoding(t.path)) {
               return streams.streamDecoded(w, r, t.path, -1, -1, pin);
             }
             // Video files and the other audio formats go out as they are, with ranges.
             serveMediaFile(w, r, t.path, pin);
           });
}

}  // namespace sumbra
