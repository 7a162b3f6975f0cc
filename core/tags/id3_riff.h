// WAV and AIFF files: one chunk model for both (little-endian sizes in
// RIFF/WAVE, big-endian in FORM/AIFF), the RIFF INFO list, and the ID3v2 tag
// carried in an "ID3 " or "id3 " chunk. The chunk list is walked up to the
// end of the file, whatever the form's own size field says; RF64 files go
// through the same 32-bit model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_v2.h"

namespace sumbra::tags {

inline constexpr int64_t kRiffFormHeader = 12;
// Only this much of a "fmt " or "COMM" chunk is read.
inline constexpr int64_t kRiffMaxFormat = 65536;

struct Id3Chunk {
  std::string name;  // 4 characters
  int64_t off = -1;  // of the data in the file; -1 for a chunk made in memory
  uint32_t size = 0;
  uint8_t padOrig = 0;                       // the file has a pad byte after the data
  uint8_t padNew = 0;                        // a zero pad byte is to be written after it
  std::optional<std::vector<uint8_t>> data;  // of a chunk made in memory

  int64_t Total() const { return 8 + int64_t(size) + padOrig + padNew; }
};

class Id3Riff {
 public:
  // Walks the chunk list from offset 12.
  Id3Riff(io::ReadableFile& r, int64_t size, bool big);

  const Id3Src& Src() const { return src_; }
  bool Big() const { return big_; }
  const std::vector<Id3Chunk>& Chunks() const { return chunks_; }
  int64_t Tail() const { return tail_; }

  // A 32-bit number of up to 4 bytes in the file's byte order.
  uint32_t U32(std::span<const uint8_t> b) const;
  // A chunk's data: at most `limit` bytes (all of it when limit <= 0).
  std::vector<uint8_t> ChunkData(const Id3Chunk& c, int64_t limit) const;
  // Where a chunk appended now would begin.
  int64_t Length() const;
  // Appends a chunk made in memory; nothing when no chunk could be read.
  void AppendChunk(const std::string& name, std::vector<uint8_t> data);
  // Removes the chunks that `drop` selects.
  template <typename Pred>
  void RemoveIf(Pred drop) {
    if (std::erase_if(chunks_, drop) > 0) modified_ = true;
  }
  std::vector<Id3Piece> Pieces() const;
  // The tag of the first "ID3 "/"id3 " chunk: (tag, found); a new empty tag
  // when there is none.
  Result<std::pair<Id3v2Tag, bool>> FirstID3() const;

 private:
  Id3Src src_;
  bool big_;
  std::vector<Id3Chunk> chunks_;
  int64_t tail_ = kRiffFormHeader;
  bool modified_ = false;
};

// A RIFF INFO list: 4-character ids to one text value.
struct Id3Info {
  std::map<std::string, std::string> fields;  // ordered by id, bytewise

  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
  // "INFO" and the items; nothing at all when no item has a value.
  std::vector<uint8_t> Render() const;
};
// Parses the data of a LIST chunk that begins with "INFO".
Id3Info Id3ParseInfo(std::span<const uint8_t> data);

// An 80-bit extended float, big-endian (the AIFF sample rate).
double Id3Float80(std::span<const uint8_t> b);

struct Id3Wav {
  Id3Riff riff;
  Id3v2Tag v2;
  bool hasV2 = false;
  Id3Info info;
  bool hasInfo = false;

  TagMap Tags() const;
  Properties Props() const;
};

struct Id3Aiff {
  Id3Riff riff;
  Id3v2Tag v2;
  bool hasV2 = false;

  Properties Props() const;
};

Result<Id3Wav> Id3LoadWav(io::ReadableFile& r, int64_t size);
Result<Id3Aiff> Id3LoadAiff(io::ReadableFile& r, int64_t size);

Result<Info> Id3WavRead(io::ReadableFile& r, int64_t size,
                        PictureRead pictures = PictureRead::kWhole);
Result<Info> Id3AiffRead(io::ReadableFile& r, int64_t size,
                         PictureRead pictures = PictureRead::kWhole);
Status Id3WavWrite(const WriteSource& src, const Edit& e, const RewriteTo& to);
Status Id3AiffWrite(const WriteSource& src, const Edit& e, const RewriteTo& to);
bool Id3WavSniff(io::ReadableFile& f, std::span<const uint8_t> head);
bool Id3AiffSniff(io::ReadableFile& f, std::span<const uint8_t> head);

}  // namespace sumbra::tags
