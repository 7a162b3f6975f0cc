// The container of a Monkey's Audio file (versions 3950 to 3990): an optional
// ID3v2 tag, the "MAC " descriptor and header of either header generation,
// and the seek table, cross-checked so that every offset it keeps is usable.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/decode.h"

namespace sumbra::decode {

// What the decoder needs of the container. Offsets are file offsets; the seek
// table's entries count from the tag end.
struct apeHeader {
  int64_t tagEnd = 0;
  int version = 0;
  int level = 0;
  int channels = 0;
  int bits = 0;  // 8, 16 or 24
  int rate = 0;
  int64_t bpf = 0;  // sample frames per frame
  int64_t finalBlocks = 0;
  int64_t totalFrames = 0;
  int64_t total = 0;  // sample frames of the whole file
  int64_t origin = 0;
  int64_t dataEnd = -1;       // -1: absent
  int64_t maxSpan = 0;        // the most bytes one frame may take
  std::vector<int64_t> seek;  // one per frame, -1 where unusable
  int64_t lastKnown = -1;     // the highest frame with a usable offset
};

// A refusal of the container: the text of errUnsupported, " : APE, " and the
// formatted text, wrapping errUnsupported.
Error apeErrText(std::string text);
template <typename... A>
Error apeErr(fmt::format_string<A...> f, A&&... args) {
  return apeErrText(fmt::format(f, std::forward<A>(args)...));
}

// Where an ID3v2 tag at the start of head ends (10 bytes of header, the size,
// 10 more with a footer); 0 without a tag or with fewer than 10 bytes.
int64_t apeTagEnd(std::span<const uint8_t> head);

// The content test of the registry: an optional ID3v2 tag, then "MAC ".
bool sniffAPE(std::span<const uint8_t> head);

// Reads and checks the container of a file of the given size.
Result<apeHeader> readAPEHeader(io::ReadableFile& f, int64_t fileSize);

// Turns the seek table's 32-bit entries into the frames' offsets (h.seek and
// h.lastKnown), unwrapping entries of files larger than 4 GiB. Needs
// tagEnd, origin, dataEnd, maxSpan and totalFrames.
void checkSeekTable(std::span<const uint32_t> entries, apeHeader& h);

}  // namespace sumbra::decode
