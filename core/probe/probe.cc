/*
 * Picks a container reader by the lower-cased extension alone and supplies the bounded reads the
 * readers share. The two read helpers differ at the end of the file: readHeader fills the missing
 * bytes with zeros, for headers of varying length, while readRecord reports an unexpected end.
 * Readers use rangeEnd to keep a child inside its parent.
 */
#include "core/probe/probe.h"

#include <algorithm>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/probe/readers.h"

namespace sumbra::probe {

const Error& ErrUnsupported() {
  static const Error e = msg::New("probe.unsupported", "conteneur non pris en charge");
  return e;
}

Result<Info> File(const std::string& path) {
  std::string ext = LowerPathExt(path, kAnySlash);
  return withFile<Info>(path, [&](io::ReadableFile& f, int64_t size) -> Result<Info> {
    if (ext == ".mkv" || ext == ".webm" || ext == ".mka") return matroska(f, size);
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov" || ext == ".m4a" || ext == ".m4b") {
      return mp4(f, size);
    }
    if (ext == ".avi") return avi(f, size);
    return ErrUnsupported();
  });
}

Status readHeader(io::ReadableFile& f, int64_t off, std::span<uint8_t> dst) {
  io::ReadResult r = f.ReadAt(dst, off);
  if (r.err && !Is(r.err, io::Eof())) return r.err;
  std::fill(dst.begin() + static_cast<ptrdiff_t>(std::min(r.n, dst.size())), dst.end(), 0);
  return Ok();
}

Status readRecord(io::ReadableFile& f, int64_t off, std::span<uint8_t> dst) {
  io::ReadResult r = f.ReadAt(dst, off);
  if (r.n == dst.size()) return Ok();
  if (!r.err || Is(r.err, io::Eof()))
    return io::UnexpectedEOF().At(off + static_cast<int64_t>(r.n));
  return r.err;
}

int64_t rangeEnd(int64_t data, int64_t size, int64_t limit) {
  if (data >= limit) return limit;
  if (size < 0) return data;
  // Comparing with limit - data avoids an overflow in data + size: data 10, size 100 and limit 50
  // give 50.
  return size > limit - data ? limit : data + size;
}

}  // namespace sumbra::probe
