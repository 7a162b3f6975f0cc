// Cuts a CUE part from one input taken as a WAV image and as a FLAC image,
// reading what the body gives (at most a bounded amount) through the WAV
// stream's reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/library/library.h"
#include "features/playback/stream_wav.h"

namespace {

// Bytes read from each body: enough for several FLAC frames.
constexpr int64_t kReadLimit = 256 << 10;

void Cut(const uint8_t* data, size_t size, const char* format, int64_t start, int64_t end) {
  using namespace sumbra;
  auto f = io::MemoryFile(std::vector<uint8_t>(data, data + size));
  Track t;
  t.format = format;
  t.startFrame = start;
  t.endFrame = end;
  auto body = cuePCM(*f, t);
  if (!body) return;
  auto head = wavHeader(body->format, body->size);
  prefixedReader r(std::vector<uint8_t>(head.begin(), head.end()), *body->body, body->size,
                   "fuzz.wav");
  std::vector<uint8_t> buf(16 << 10);
  // From the middle first, then from the start: a seek backwards as well.
  for (int64_t at : {body->size / 2, int64_t(0)}) {
    for (int64_t done = 0; done < kReadLimit; done += int64_t(buf.size())) {
      io::ReadResult got = r.ReadAt(buf, at + done);
      if (got.err) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = sumbra::io::MemoryFile(std::vector<uint8_t>(data, data + size));
  (void)sumbra::readWAVHeader(*f);
  Cut(data, size, "wav", 0, 75);
  Cut(data, size, "wav", 10, 1 << 20);
  Cut(data, size, "flac", 0, 75);
  Cut(data, size, "flac", 37, 1 << 20);
  return 0;
}
