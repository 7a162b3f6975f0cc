// The container readers behind probe::File and MatroskaCover, open to the
// module's tests and fuzz targets. Every reader takes an opened file and its
// size and reads small pieces at explicit offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/probe/probe.h"

namespace sumbra::probe {

// Element IDs (from the Matroska element table) used by the readers.
inline constexpr uint32_t kEBMLHeader = 0x1A45DFA3;
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kCluster = 0x1F43B675;

// The largest EBML value read into memory.
inline constexpr int64_t kMaxEBMLValue = 8 << 20;

// Visits one element (or box) with its identity, the offset of its data and
// the size of its data; answers whether to stop the walk, or an error.
using EBMLVisitor = std::function<Result<bool>(uint32_t id, int64_t data, int64_t size)>;
using BoxVisitor = std::function<Result<bool>(std::string_view type, int64_t data, int64_t size)>;

struct EBMLElement {
  uint32_t id = 0;
  int64_t size = 0;  // -1 when unknown
  int64_t data = 0;  // offset of the element's data
};

// Reads EBML elements at explicit offsets; it keeps no position.
class ebmlReader {
 public:
  ebmlReader(io::ReadableFile& f, int64_t size) : f_(f), size_(size) {}

  int64_t fileSize() const { return size_; }
  Result<EBMLElement> element(int64_t off) const;
  Status children(int64_t start, int64_t end, const EBMLVisitor& visit) const;
  Result<std::vector<uint8_t>> bytes(int64_t off, int64_t n) const;
  // Value forms: big-endian unsigned integers, texts without trailing NULs.
  Result<uint64_t> uinteger(int64_t off, int64_t n) const;
  Result<std::string> text(int64_t off, int64_t n) const;

 private:
  io::ReadableFile& f_;
  int64_t size_;
};

// The readers behind File.
Result<Info> matroska(io::ReadableFile& f, int64_t size);
Result<Info> mp4(io::ReadableFile& f, int64_t size);
Result<Info> avi(io::ReadableFile& f, int64_t size);
Result<Cover> matroskaCover(io::ReadableFile& f, int64_t size);

Status boxes(io::ReadableFile& f, int64_t start, int64_t end, const BoxVisitor& visit);

std::string matroskaCodec(std::string_view codec_id);
std::string fourCC(std::string_view type);
int coverRank(std::string_view lower_name);

// Reads n bytes at off where a header is read: bytes past the end of the file
// count as zeros; other read errors are returned.
Status readHeader(io::ReadableFile& f, int64_t off, std::span<uint8_t> dst);
// Reads a fixed record: a short read is an unexpected end.
Status readRecord(io::ReadableFile& f, int64_t off, std::span<uint8_t> dst);
// Opens path read-only, hands the file and its size to read, and closes the
// file on every way out; open and size errors come back unchanged.
template <typename T, typename F>
Result<T> withFile(const std::string& path, F read) {
  auto f = io::Open(path);
  if (!f) return f.error();
  Result<T> out = [&]() -> Result<T> {
    auto size = (*f)->Size();
    if (!size) return size.error();
    return read(**f, *size);
  }();
  (void)(*f)->Close();
  return out;
}

// data + size, saturated at limit (a range never extends past its parent).
int64_t rangeEnd(int64_t data, int64_t size, int64_t limit);

}  // namespace sumbra::probe
