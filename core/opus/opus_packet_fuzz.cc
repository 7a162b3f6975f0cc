// Divides the input into frames in both forms, then reads every frame with
// the range decoder through each kind of symbol.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/opus/opus_packet.h"
#include "core/opus/opus_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::decode;
  static const uint8_t table[] = {250, 120, 60, 3, 0};
  std::span<const uint8_t> in(data, size);
  (void)opusPacketSamples(in);
  opusFrameList frames;
  for (bool selfDelimited : {false, true}) {
    auto r = opusParsePacket(in, selfDelimited, frames);
    if (!r) continue;
    for (int i = 0; i < r->count; ++i) {
      opusRange d;
      d.init(frames[size_t(i)]);
      for (int k = 0; k < 64 && d.tell() < 8 * int(frames[size_t(i)].size()) + 64; ++k) {
        (void)d.bitLogp(unsigned(k % 16));
        (void)d.icdf(table, 8);
        (void)d.uint(uint32_t(k) * 77777u + 2);
        (void)d.bits(unsigned(k % 26));
        const uint32_t s = d.decode(300);
        d.update(s, s + 1, 300);
        (void)d.tellFrac();
      }
    }
  }
  return 0;
}
