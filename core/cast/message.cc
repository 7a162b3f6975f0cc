/*
 * Encodes and decodes the Cast channel message by hand and carries it over a Transport behind a
 * 4-byte big-endian length. writeFrame wraps the result of encode, and readFrame checks the
 * length, reads the body and hands it to decode. Lengths and keys share one varint form, whose
 * reader advances a position that decode also uses to place its errors.
 */
#include "core/cast/message.h"

#include "core/msg/error.h"

namespace sumbra::cast {
namespace {

constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireLength = 2;
// A 64-bit value takes at most ten 7-bit groups, the last holding one bit.
constexpr int kMaxVarintBytes = 10;

// Low seven bits go first, and the high bit marks that more follow: 300 gives 0xAC (0x2C with the
// high bit), then 0x02.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// The key is pushed as a single byte, so field must stay at 15 or below; field 6 gives 6 << 3 | 2
// = 0x32.
void AppendText(std::vector<uint8_t>& out, uint8_t field, std::string_view text) {
  out.push_back(uint8_t(field << 3 | kWireLength));
  AppendVarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// False for a varint that runs past the end, has an 11th byte or a 10th byte
// above 1 (a value beyond 64 bits).
bool ReadVarint(std::span<const uint8_t> b, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < kMaxVarintBytes; i++) {
    if (pos >= b.size()) return false;
    uint8_t c = b[pos++];
    // The tenth group is shifted by 63, so just its lowest bit fits. The test also refuses a
    // continuation bit here.
    if (i == kMaxVarintBytes - 1 && c > 1) return false;
    v |= uint64_t(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

Error BadMessage() { return msg::New("cast.badMessage", "message Cast illisible"); }
Error Truncated() { return msg::New("cast.truncated", "message Cast tronqué"); }

}  // namespace

std::vector<uint8_t> encode(std::string_view source, std::string_view destination,
                            std::string_view ns, std::string_view payload) {
  std::vector<uint8_t> out;
  out.reserve(source.size() + destination.size() + ns.size() + payload.size() + 24);
  out.push_back(1 << 3 | kWireVarint);
  out.push_back(0);  // protocol version 1.0
  AppendText(out, 2, source);
  AppendText(out, 3, destination);
  AppendText(out, 4, ns);
  out.push_back(5 << 3 | kWireVarint);
  out.push_back(0);  // text payload
  AppendText(out, 6, payload);
  return out;
}

Result<Message> decode(std::span<const uint8_t> b) {
  Message m;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t key = 0;
    if (!ReadVarint(b, pos, key)) return BadMessage().At(int64_t(pos));
    // The low three bits are the wire type, the rest the field number: 0x32 is 50, so wire 2 and
    // field 6.
    uint64_t wire = key % 8;
    uint64_t field = key / 8;
    // Version and payload type land here: their values are read to move past them, not checked.
    if (wire == kWireVarint) {
      uint64_t ignored = 0;
      if (!ReadVarint(b, pos, ignored)) return BadMessage().At(int64_t(pos));
      continue;
    }
    if (wire != kWireLength) {
      return msg::New("cast.fieldType", "message Cast : type de champ %lld inattendu",
                      int64_t(wire))
          .At(int64_t(pos));
    }
    uint64_t n = 0;
    // Comparing n with what is left, rather than pos + n with the size, cannot overflow for a huge
    // n. ReadVarint runs first, so pos already stands at the text.
    if (!ReadVarint(b, pos, n) || n > b.size() - pos) return Truncated().At(int64_t(pos));
    std::string text(reinterpret_cast<const char*>(b.data() + pos), size_t(n));
    pos += size_t(n);
    switch (field) {
      case 2:
        m.source = std::move(text);
        break;
      case 3:
        m.destination = std::move(text);
        break;
      case 4:
        m.ns = std::move(text);
        break;
      case 6:
        m.payload = std::move(text);
        break;
      default:
        break;
    }
  }
  return m;
}

Result<void> writeFrame(Transport& s, std::string_view source, std::string_view destination,
                        std::string_view ns, std::string_view payload) {
  std::vector<uint8_t> body = encode(source, destination, ns, payload);
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 4);
  uint32_t n = uint32_t(body.size());
  frame.push_back(uint8_t(n >> 24));
  frame.push_back(uint8_t(n >> 16));
  frame.push_back(uint8_t(n >> 8));
  frame.push_back(uint8_t(n));
  frame.insert(frame.end(), body.begin(), body.end());
  return s.Write(frame);
}

Result<Message> readFrame(Transport& s) {
  uint8_t len[4];
  if (auto r = s.ReadFull(len); !r) return r.error();
  uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  if (n > kMaxFrame) {
    return msg::New("cast.tooLong", "message Cast trop long (%lld octets)", int64_t(n));
  }
  std::vector<uint8_t> body(n);
  // A zero length skips the second read and decodes to a message of empty texts.
  if (n > 0) {
    if (auto r = s.ReadFull(body); !r) return r.error();
  }
  return decode(body);
}

}  // namespace sumbra::cast
