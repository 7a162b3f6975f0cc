// Where sumbra-decode writes its samples.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.h"
#include "tools/sumbra-decode/source.h"

namespace sumbra::tool {

class Sink {
 public:
  virtual ~Sink() = default;
  // Whole interleaved frames.
  virtual Status Write(std::span<const int32_t> values) = 0;
  // Called once after the last Write, whether reading ended well or not, so
  // that what was delivered is kept.
  virtual Status Finish() = 0;
};

// Raw PCM on standard output: interleaved, little-endian, signed, ⌈bits/8⌉
// bytes per value.
std::unique_ptr<Sink> NewRawSink(const Format& f, int fd);
// A WAV file (44-byte header, integer PCM) whose sizes are filled in by
// Finish. It is written under a temporary name and renamed over `path` then.
Result<std::unique_ptr<Sink>> NewWAVSink(const Format& f, const std::string& path);

}  // namespace sumbra::tool
