// The channel message of the Cast protocol and its frames on the stream. The
// message is a small protocol-buffer record of six fields, written here by
// hand: a protobuf library would bring a code generator for one fixed message
// (wire format: https://protobuf.dev/programming-guides/encoding/).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::cast {

// A frame announcing more than this many bytes is refused before its body is
// read: a real message is a few kilobytes of JSON.
inline constexpr uint32_t kMaxFrame = 65536;

// A byte stream the frames travel on.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fills the whole buffer, or fails (end of stream included).
  virtual Result<void> ReadFull(std::span<uint8_t> buf) = 0;
  // Writes all the bytes in one call of the stream.
  virtual Result<void> Write(std::span<const uint8_t> data) = 0;
};

// The four texts of a decoded message; an absent field reads as empty.
struct Message {
  std::string source;
  std::string destination;
  std::string ns;
  std::string payload;

  bool operator==(const Message&) const = default;
};

// The six fields in order, each written even when its text is empty:
// version 0, source, destination, namespace, payload type 0 (text), payload.
std::vector<uint8_t> encode(std::string_view source, std::string_view destination,
                            std::string_view ns, std::string_view payload);

// Reads the texts of fields 2, 3, 4 and 6 (the later of a repeated field
// wins); other fields of wire type 0 or 2 are skipped.
Result<Message> decode(std::span<const uint8_t> bytes);

// The 4-byte big-endian length and the message in one write.
Result<void> writeFrame(Transport& s, std::string_view source, std::string_view destination,
                        std::string_view ns, std::string_view payload);

// One frame: a failure of the stream is returned unchanged; a length above
// kMaxFrame fails before anything more is read.
Result<Message> readFrame(Transport& s);

}  // namespace sumbra::cast
