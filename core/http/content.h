// Serving seekable content: whole, as one byte range or as several
// (multipart/byteranges), with HEAD and the conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/timefmt.h"
#include "core/http/http.h"

namespace sumbra::http {

// Answers r with the content of `f`. The content type is the one already in
// w's headers, else the one of `name`'s extension, else sniffed from the first
// 512 bytes. `modtime`, when known, gives Last-Modified and the date
// conditions; an ETag set by the caller beforehand gives the tag conditions.
// A file with a descriptor (io::ReadableFile::Fd) goes out with sendfile, any other
// through large reads.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::optional<SysTime> modtime, io::ReadableFile& f);

// One byte range of a content: `length` bytes from `start`.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // "bytes 0-99/1234".
  std::string ContentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// Reads a Range header ("bytes=0-99,-500") against a content of `size`
// bytes. An empty header gives no ranges. Ranges that start past the end
// (or are empty) are dropped; when none is left the error is NoOverlap().
// A malformed header gives another error.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);
// "invalid range: failed to overlap".
const Error& NoOverlap();

// The content type of a file name's extension ("" when unknown); text types
// carry "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

// How much of the data DetectContentType looks at.
constexpr size_t kSniffLen = 512;

// The content type of data after the WHATWG sniffing rules (at most the first
// kSniffLen bytes are looked at); "application/octet-stream" when nothing fits.
std::string DetectContentType(std::span<const uint8_t> data);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(SysTime t);
// Reads the three date forms of HTTP/1.1.
std::optional<SysTime> ParseHTTPTime(std::string_view s);

}  // namespace sumbra::http
