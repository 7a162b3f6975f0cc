// Random SILK frames for every internal rate, frame length and channel
// layout, lost or not: the decoder must stay inside its buffers and its
// arithmetic defined whatever the bytes are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/opus/silk.h"

using namespace sumbra::decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static auto dec = std::make_unique<silkDecoder>();
  static std::vector<int16_t> out(2 * 960);
  // The first byte chooses the layout, the second whether to start afresh.
  const int rates[3] = {8000, 12000, 16000};
  const int lengths[5] = {0, 10, 20, 40, 60};
  silkDecControl ctl;
  ctl.internalSampleRate = rates[data[0] % 3];
  ctl.payloadSizeMs = lengths[(data[0] / 3) % 5];
  ctl.nChannelsInternal = 1 + (data[0] / 15) % 2;
  ctl.nChannelsAPI = 1 + (data[0] / 30) % 2;
  bool lost = (data[0] / 60) % 4 == 0;
  if (data[1] & 1) dec->reset();
  opusRange rd;
  rd.init({data + 2, size - 2});
  int frames = ctl.payloadSizeMs <= 20 ? 1 : ctl.payloadSizeMs / 20;
  for (int i = 0; i < frames; i++)
    if (!dec->decode(ctl, lost, i == 0, rd, out)) break;
  return 0;
}
