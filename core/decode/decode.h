// The decoders of audio formats that renderers and browsers cannot play: one
// Decoder interface, and tables of openers that pick a decoder for a file by
// its content or, failing that, by its extension. The table of every decoder
// is core/decoders'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::decode {

// Values written by Read together with the error that stopped it, if any.
// Both may be set: a failing read can still report what it wrote.
struct ReadResult {
  size_t n = 0;
  Error err;
};

// A decoder over one opened file, used by one caller at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // Width of the delivered values: each is a signed integer right-justified
  // at this width (not always the file's own width).
  virtual int BitsPerSample() const = 0;
  // Interleaved channels, in the file's own channel order.
  virtual int Channels() const = 0;
  // Releases the buffers and closes the file; later reads and seeks fail. A
  // second Close returns no error.
  virtual Status Close() = 0;
  // Sample frames of the decoded timeline; below 0 when unknown.
  virtual int64_t Length() const = 0;
  // Fills the front of dst with whole interleaved frames (a decoder may
  // deliver fewer than fit) and returns the count of values written, always a
  // multiple of Channels(). With no frame left: 0 and io::Eof(). Frames met
  // before the end come without an error; the next call gives io::Eof().
  virtual ReadResult Read(std::span<int32_t> dst) = 0;
  // Frames per second of the decoded timeline.
  virtual int SampleRate() const = 0;
  // Positions so that the next Read starts at this frame; at or beyond the
  // end, the next Read gives io::Eof().
  virtual Status SeekSample(int64_t frame) = 0;
};

// "decode: format non pris en charge": no decoder takes the file. Decoders
// wrap it in their own refusals so callers can test with Is().
const Error& errUnsupported();

// One entry of the table of decoders.
struct opener {
  std::string name;
  // Tests the first bytes of a file (at most kSniffBytes); may be null.
  bool (*sniff)(std::span<const uint8_t> head) = nullptr;
  // Makes a decoder from the file, positioned at its start. On success the
  // decoder has taken the file out of `file`; on failure it leaves `file`
  // where it is, and the caller closes it.
  Result<std::unique_ptr<Decoder>> (*open)(std::unique_ptr<io::ReadableFile>& file) = nullptr;
  // Extensions claimed, lower case, without the dot.
  std::vector<std::string> exts;
};

// Bytes of a file's head given to the content tests.
inline constexpr size_t kSniffBytes = 4096;

// Opening and matching extensions over a given table: the whole one of
// core/decoders (Open and Supported there), or a test's.
Result<std::unique_ptr<Decoder>> OpenWith(std::span<const opener> table, const std::string& path);
Result<std::unique_ptr<Decoder>> OpenFileWith(std::span<const opener> table,
                                              std::unique_ptr<io::ReadableFile> file,
                                              const std::string& path);
bool SupportedBy(std::span<const opener> table, std::string_view ext);

}  // namespace sumbra::decode
