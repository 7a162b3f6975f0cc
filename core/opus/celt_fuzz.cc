// Feeds frames of every size to CELT decoders of one and two channels, with
// each band range and stream channel count the frame decoder can set.
// Byte 0 chooses the set-up; then each frame is a two-byte length (up to
// 2047, so the refused sizes come up too) followed by its bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/decode/fault.h"
#include "core/opus/celt_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::decode;
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  static constexpr int kEnds[4] = {13, 17, 19, 21};
  auto dec = newCeltDecoder(1 + (setup & 1));
  dec->streamChannels = 1 + ((setup >> 1) & 1);
  dec->start = (setup >> 2) & 1 ? 17 : 0;
  dec->end = std::max(kEnds[(setup >> 3) & 3], dec->start + 2);
  const int frameSize = 120 << ((setup >> 5) & 3);
  std::vector<float> pcm(size_t(960 * 2));
  size_t pos = 1;
  for (int n = 0; n < 64 && pos + 2 <= size; n++) {
    size_t len = data[pos] | size_t(data[pos + 1] & 7) << 8;
    pos += 2;
    len = std::min(len, size - pos);
    std::span<const uint8_t> frame(data + pos, len);
    pos += len;
    // A fault (an index the checks refuse) is the decoder's own error; the
    // Ogg Opus decoder resets after one, and so does this target.
    if (CatchFault([&] { (void)dec->decode(frame, pcm, frameSize, nullptr); })) dec->reset();
  }
  return 0;
}
