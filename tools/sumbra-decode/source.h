// Where sumbra-decode takes its samples from: a decoder of the registry, or
// the FLAC decoder for names ending in ".flac". Both deliver interleaved
// frames of signed values right-justified at `bits`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/decode/decode.h"

namespace sumbra::tool {

struct Format {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  int64_t length = -1;  // sample frames; below 0 when unknown
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Format format() const = 0;
  // Positions so that the next Read starts at this sample frame.
  virtual Status Seek(int64_t frame) = 0;
  // Whole interleaved frames at the front of dst, as Decoder::Read: the
  // count of values written, and io::Eof() once nothing is left.
  virtual decode::ReadResult Read(std::span<int32_t> dst) = 0;
  virtual Status Close() = 0;
};

// Every file through decode::Open.
Result<std::unique_ptr<Source>> OpenRegistrySource(const std::string& path);
// A native FLAC stream through the flac module.
Result<std::unique_ptr<Source>> OpenFLACSource(const std::string& path);

}  // namespace sumbra::tool
