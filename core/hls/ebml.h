// EBML primitives (RFC 8794) for the Matroska reader: variable-size integers,
// element headers, the children of an element held in memory, and the value
// rules of the element table.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::hls {

using bytes = std::span<const uint8_t>;

struct vintValue {
  uint64_t value = 0;
  int width = 0;
  bool ok = false;
};

// An EBML variable-size integer at the start of b; not ok when the first
// byte is 0 or b is shorter than the width.
vintValue vint(bytes b);

struct elementHeader {
  uint32_t id = 0;   // with its marker bits, as the element table writes it
  int64_t size = 0;  // -1 when the size is not given
  int length = 0;    // bytes of the header
  bool ok = false;
};

// The header at the start of b: an ID of 1 to 4 bytes (a first byte below
// 0x10 fails) and a size whose all-ones value means "not given".
elementHeader header(bytes b);

// The header at `offset` of f, from a read of up to 12 bytes: a read that
// gives nothing fails with its error (or an unexpected end), bytes that do
// not parse with errInvalidEBML().
Result<elementHeader> headerAt(io::ReadableFile& f, int64_t offset);

// Calls fn for each element of b in turn; stops silently at the first header
// that does not parse, has no size or runs past b.
void children(bytes b, const std::function<void(uint32_t id, bytes body)>& fn);

// Value rules: unsigned integers are the big-endian value of all the bytes;
// floats have 4 or 8 bytes (any other length reads as 0); texts lose their
// trailing NUL bytes.
uint64_t readUint(bytes b);
double readFloat(bytes b);
std::string readString(bytes b);

// a + b for offsets and sizes read from a file, or false when the sum leaves
// the non-negative 64-bit range (the walk then ends instead of wrapping).
bool addOffset(int64_t a, int64_t b, int64_t* out);

}  // namespace sumbra::hls
