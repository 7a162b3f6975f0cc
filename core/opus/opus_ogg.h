// The Ogg layer of the Opus decoder: a page reader that finds and verifies
// pages (RFC 3533) at any offset and resynchronises over damage, an
// assembler that joins one logical stream's segments into packets and marks
// where packets were lost, and the two Opus header packets (RFC 7845
// section 5).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::decode {

// Page flags.
inline constexpr uint8_t kOggContinued = 1;
inline constexpr uint8_t kOggBOS = 2;
inline constexpr uint8_t kOggEOS = 4;

inline constexpr int64_t kOggHeaderBytes = 27;
// The largest page: header, 255 lacing values and 255 segments of 255 bytes.
inline constexpr int64_t kOggMaxPageBytes = 27 + 255 + 255 * 255;
// Packets beyond this are dropped as lost rather than assembled.
inline constexpr size_t kOggMaxPacketBytes = size_t(4) << 20;
// The identification header is looked for only this far into the file.
inline constexpr int64_t kOpusHeadWithin = int64_t(1) << 20;

// "decode: en-tête Opus invalide".
const Error& errOpusHead();
// "decode: aucun paquet Opus lisible".
const Error& errNoOpusPacket();

struct oggPage {
  int64_t offset = 0;
  int64_t size = 0;  // 27 + lacing values + body
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> lacing;
  std::vector<uint8_t> body;
};

// Reads pages from a random-access file of known size. The file is not
// owned and must outlive the reader.
class oggReader {
 public:
  oggReader(io::ReadableFile& r, int64_t size, int64_t pos = 0) : r(&r), size(size), pos(pos) {}

  // The verified page that begins exactly at offset, if any.
  std::optional<oggPage> pageAt(int64_t offset);
  // The next verified page at or after pos; pos moves past it. io::Eof() at
  // the end of the file (pos is then the size); a read failure is kept and
  // returned from then on.
  Result<oggPage> next();

  io::ReadableFile* r;
  int64_t size;
  int64_t pos;
  Error ioErr;
  std::array<uint8_t, 27 + 255> hdr{};

 private:
  // Reads dst at off: true when all of it was read; a failure other than the
  // end of the file is kept in ioErr.
  bool readAt(std::span<uint8_t> dst, int64_t off);
  std::vector<uint8_t> block_;  // the resynchronising search's window
};

struct oggPacket {
  std::vector<uint8_t> data;
  int64_t granule = -1;    // the page's, on the last packet completed on it
  bool lost = false;       // packet data was lost before this packet
  int64_t pageOffset = 0;  // of the page on which the packet was completed
  bool eos = false;        // the last packet of the end-of-stream page
};

// Assembles the packets of one logical stream from a reader's pages.
class oggPackets {
 public:
  explicit oggPackets(oggReader reader) : or_(std::move(reader)) {}

  // The next packet; io::Eof() after the end-of-stream page or at the end
  // of the file, or the reader's read failure.
  Result<oggPacket> next();
  // Takes one page of the followed stream.
  void addPage(const oggPage& page);
  // Moves the reader to offset and forgets everything but the serial.
  void reset(int64_t offset);
  // Takes back the storage of a packet that next() handed out, so that the
  // packets after it are assembled without an allocation of their own.
  void recycle(std::vector<uint8_t>&& data);

  oggReader or_;
  uint32_t serial = 0;
  bool haveSer = false;
  uint32_t lastSeq = 0;
  bool haveSeq = false;
  std::vector<uint8_t> partial;
  bool inPart = false;
  std::deque<oggPacket> queue;
  std::vector<std::vector<uint8_t>> spare;  // recycled packet storage
  bool lostPend = false;
  bool tooBig = false;
  bool eos = false;

 private:
  void dropPartial();
};

// RFC 7845 section 5.1.
struct opusHead {
  int channels = 0;
  int preSkip = 0;
  uint32_t inputRate = 0;  // kept, not used: output is always 48 kHz
  int outputGain = 0;      // Q7.8 dB
  int family = 0;
  int streams = 0;
  int coupled = 0;
  std::vector<uint8_t> mapping;  // one per output channel; 255 is silent
  uint32_t lastHdrSeq = 0;       // sequence number of the page before the first audio page
};

Result<opusHead> parseOpusHead(std::span<const uint8_t> bytes);

struct opusHeaders {
  opusHead head;
  int64_t dataPos = 0;  // offset of the first audio page
};

// The identification and comment headers of the first Opus stream of the
// file, and where its audio begins.
Result<opusHeaders> readOpusHeaders(io::ReadableFile& file, int64_t size);

}  // namespace sumbra::decode
