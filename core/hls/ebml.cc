#include "core/hls/ebml.h"

#include <bit>

#include "core/base/bytes.h"
#include "core/base/vint.h"
#include "core/hls/media.h"

namespace sumbra::hls {

// An element header is at most a 4-byte ID and an 8-byte size.
constexpr size_t kHeaderRead = 12;

vintValue vint(bytes b) {
  if (b.empty()) return {};
  int w = VintWidth(b[0]);
  if (w == 0 || b.size() < static_cast<size_t>(w)) return {};
  return {VintValue(b.data(), w), w, true};
}

elementHeader header(bytes b) {
  if (b.empty() || b[0] < 0x10) return {};
  int idLen = VintWidth(b[0]);
  if (b.size() < static_cast<size_t>(idLen)) return {};
  uint32_t id = 0;
  for (int i = 0; i < idLen; ++i) id = (id << 8) | b[i];
  vintValue size = vint(b.subspan(idLen));
  if (!size.ok) return {};
  elementHeader h;
  h.id = id;
  // The largest value of 8 bytes is all ones, so every size that is given
  // fits in 56 bits and is positive as a signed integer.
  h.size = size.value == VintAllOnes(size.width) ? -1 : static_cast<int64_t>(size.value);
  h.length = idLen + size.width;
  h.ok = true;
  return h;
}

Result<elementHeader> headerAt(io::ReadableFile& f, int64_t offset) {
  if (offset < 0) return errInvalidEBML();
  uint8_t buf[kHeaderRead];
  io::ReadResult r = f.ReadAt(buf, offset);
  if (r.n == 0) return r.err ? r.err : io::UnexpectedEOF();
  elementHeader h = header(bytes(buf, r.n));
  if (!h.ok) return errInvalidEBML();
  return h;
}

void children(bytes b, const std::function<void(uint32_t id, bytes body)>& fn) {
  while (!b.empty()) {
    elementHeader h = header(b);
    if (!h.ok || h.size < 0) return;
    size_t rest = b.size() - static_cast<size_t>(h.length);
    if (static_cast<uint64_t>(h.size) > rest) return;
    fn(h.id, b.subspan(h.length, static_cast<size_t>(h.size)));
    b = b.subspan(h.length + static_cast<size_t>(h.size));
  }
}

uint64_t readUint(bytes b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

double readFloat(bytes b) {
  if (b.size() == 4) return std::bit_cast<float>(LoadU32be(b.data()));
  if (b.size() == 8) return std::bit_cast<double>(LoadU64be(b.data()));
  return 0;
}

std::string readString(bytes b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

bool addOffset(int64_t a, int64_t b, int64_t* out) {
  if (a < 0 || b < 0) return false;
  return !__builtin_add_overflow(a, b, out);
}

}  // namespace sumbra::hls
