// Ogg files (RFC 3533) carrying Vorbis, Opus (RFC 7845), Speex or FLAC: tags
// and pictures from the comment header packet, properties from the
// identification header and the granule positions of the first and last
// pages. A rewrite replaces the comment packet, lays the header packets out on
// new pages and, when their number of pages changed, renumbers the later
// pages of the stream. Only the first logical stream is handled. Neither side
// checks page checksums.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/ogg_crc.h"
#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/xiph.h"

namespace sumbra::tags {

// "commentaire FLAC trop grand (16 Mo au plus)".
const Error& ErrOggFlacCommentTooLarge();

// Page flags.
inline constexpr uint8_t kOggContinued = 0x01;
inline constexpr uint8_t kOggFirst = 0x02;
inline constexpr uint8_t kOggLast = 0x04;

inline constexpr size_t kOggHeaderSize = 27;
inline constexpr size_t kOggMaxLacing = 255;
// Limits of the header packets a reader or writer assembles.
inline constexpr int64_t kOggMaxPacket = 134217728;  // 128 MiB
inline constexpr size_t kOggMaxHeaderPackets = 1000;

// ---- Read side: a lazy index of page headers.

struct OggTLPage {
  int64_t off = 0;
  int64_t hdrSize = 0;         // 27 + number of lacing values
  int64_t dataSize = 0;        // sum of the lacing values
  std::vector<int64_t> sizes;  // lengths of the packet pieces on the page
  bool complete = false;       // the last piece ends its packet
  bool eos = false;
  int64_t granule = 0;
  uint32_t serial = 0;
  int64_t first = 0;  // packet the first piece belongs to

  int64_t NextFirst() const { return first + int64_t(sizes.size()) - (complete ? 0 : 1); }
};

// A page header with at least one lacing value at off.
std::optional<OggTLPage> OggTLHeader(const Id3Src& src, int64_t off);
// Offset of the last occurrence of pattern that ends before `end`, or -1
// when none starts within kFrameSearchSpan bytes before `end`.
int64_t TlRFind(const Id3Src& src, int64_t end, std::string_view pattern);

class OggTL {
 public:
  explicit OggTL(const Id3Src& src) : src_(src) {}

  // Indexes pages until packet p is complete; false when it cannot be.
  bool ReadPages(int64_t p);
  // The whole packet p; empty when it is not available.
  std::vector<uint8_t> Packet(int64_t p);
  // Granules of the first and of the last page of the file.
  std::optional<std::pair<int64_t, int64_t>> Granules() const;
  struct Length {
    std::chrono::nanoseconds length{0};
    uint32_t bitRate = 0;
  };
  std::optional<Length> OggLength(int64_t preSkip, int headerPackets, int64_t rate);

  const Id3Src& Src() const { return src_; }

 private:
  std::vector<uint8_t> PagePacket(const OggTLPage& page, size_t piece) const;

  Id3Src src_;
  std::vector<OggTLPage> pages_;  // of the first stream
  int64_t next_ = 0;              // where the next page begins (0: find the first)
  uint32_t serial_ = 0;           // of the first stream
  bool dead_ = false;             // a page could not be read where one was expected
};

struct OggFLACScan {
  std::vector<uint8_t> streamInfo;
  std::vector<uint8_t> comment;  // the last VORBIS_COMMENT block's body
  bool hasComment = false;
  int64_t overhead = 0;  // sum of the metadata blocks' body lengths
};
std::optional<OggFLACScan> ScanOggFLAC(OggTL& tl);

Properties VorbisProps(OggTL& tl);
Properties OpusProps(OggTL& tl);
Properties SpeexProps(OggTL& tl);

// Kinds 1 to 4; nothing when the file does not hold that kind.
std::optional<Info> ReadOgg(const Id3Src& src, XiphKind kind);

// ---- Write side: whole pages.

struct OggPage {
  int64_t off = 0;
  std::vector<uint8_t> raw;  // the page as read
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t seq = 0;

  std::span<const uint8_t> Lacing() const {
    return std::span(raw).subspan(kOggHeaderSize, raw[26]);
  }
  std::span<const uint8_t> Data() const { return std::span(raw).subspan(kOggHeaderSize + raw[26]); }
};
std::optional<OggPage> ReadOggPage(const Id3Src& src, int64_t off);

// A page to be written, before its checksum is computed.
struct OggPageSpec {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> lacing;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> RenderOggPage(const OggPageSpec& p);
// Lays packets out on pages, several per page when they fit.
std::vector<OggPageSpec> OggPaginate(const std::vector<std::vector<uint8_t>>& packets,
                                     uint32_t serial, uint32_t firstSeq);

// How many header packets a stream has, judged from its first packets; 0
// while that cannot be told yet.
using OggCountRule = int64_t (*)(const std::vector<std::vector<uint8_t>>& packets);
int64_t OggFLACHeaderCount(const std::vector<std::vector<uint8_t>>& packets);
int64_t OggSpeexHeaderCount(const std::vector<std::vector<uint8_t>>& packets);
OggCountRule OggCountRuleOf(XiphKind kind);

struct OggHeaders {
  int64_t first = 0;                          // offset of the first page
  std::vector<OggPage> pages;                 // up to the one where the header packets end
  std::vector<std::vector<uint8_t>> packets;  // the header packets
  // What follows the last header packet on its page: whole packets and
  // perhaps the first piece of one that goes on.
  std::vector<std::vector<uint8_t>> tail;
  bool tailEnd = false;  // the last tail piece ends its packet there
  int64_t end = 0;       // just after the last header page
};
Result<OggHeaders> ReadOggHeaders(const Id3Src& src, OggCountRule rule);

// The bytes after the last field of a comment block (Opus keeps them when
// their first bit is set).
std::vector<uint8_t> XiphTrailing(std::span<const uint8_t> block);

// A rewrite worked out from the file, before anything is written.
struct OggRewrite {
  int64_t first = 0;           // bytes before it are copied as they are
  std::vector<uint8_t> pages;  // the new header pages
  int64_t end = 0;             // where the old header pages end
  int64_t delta = 0;           // new header pages less old ones
  bool eos = false;            // the stream ends on the new header pages
  uint32_t serial = 0;
};
Result<OggRewrite> PlanOggRewrite(const Id3Src& src, XiphKind kind, const Edit& e);
// The whole new file: the bytes before the stream, the new header pages, the
// later pages (the stream's renumbered when delta is not 0), the rest.
Status WriteOggBody(const Id3Src& src, const OggRewrite& plan, TempWriter& w);
// The rewrite of the open file `src` (its permission bits `mode`), and of
// the file at `path`, which it opens for itself.
Status WriteOgg(const Id3Src& src, mode_t mode, XiphKind kind, const Edit& e, const RewriteTo& to);
Status WriteOgg(const std::string& path, XiphKind kind, const Edit& e, const RewriteTo& to);

}  // namespace sumbra::tags
