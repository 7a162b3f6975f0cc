// What the decoders' fuzz targets do with a decoder that opened: read it to
// the end (up to a bound, since a damaged file may decode to a long
// silence), then seek a few times, each followed by a read, then close it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/decode.h"

namespace sumbra::decode {

inline void ExerciseDecoder(Decoder& d, size_t bufferValues, size_t maxValues) {
  std::vector<int32_t> buf(bufferValues);
  size_t total = 0;
  for (;;) {
    ReadResult r = d.Read(buf);
    total += r.n;
    if (r.err || r.n == 0 || total > maxValues) break;
  }
  const int64_t len = d.Length();
  for (int64_t p : {int64_t(0), len / 3, len - 1, len, int64_t(-1)}) {
    (void)d.SeekSample(p);
    (void)d.Read(buf);
  }
  (void)d.Close();
}

}  // namespace sumbra::decode
