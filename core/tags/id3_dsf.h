// DSF (DSD stream) files: one ID3v2 tag in a metadata chunk at the end of
// the file, found through a pointer in the first chunk. The layout is the
// one the format's maker published (version 1.01 of its file format).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_v2.h"

namespace sumbra::tags {

inline constexpr int64_t kDsfHeadSize = 92;  // DSD and fmt chunks
inline constexpr int64_t kDsfChunkSize = 28;

struct Id3Dsf {
  uint64_t fileSize = 0;      // declared at offset 12
  uint64_t metaOff = 0;       // declared at offset 20; 0 without metadata
  std::vector<uint8_t> fmt;   // the fmt chunk's body (from offset 40)
  std::vector<uint8_t> head;  // the DSD chunk (28 bytes)
  Id3v2Tag v2;                // as read, or new (version 4, no frame)
  bool hasV2File = false;

  Properties Props() const;
};

// ErrUnrecognized() for anything but a DSF head; errors of the tag read.
Result<Id3Dsf> Id3LoadDsf(io::ReadableFile& r, int64_t size);
Result<Info> Id3DsfRead(io::ReadableFile& r, int64_t size,
                        PictureRead pictures = PictureRead::kWhole);
Status Id3DsfWrite(const WriteSource& src, const Edit& e, const RewriteTo& to);
bool Id3DsfSniff(io::ReadableFile& f, std::span<const uint8_t> head);

}  // namespace sumbra::tags
