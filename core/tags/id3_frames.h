// The frame layer of ID3v2: reading one frame of a 2.2, 2.3 or 2.4 tag,
// converting older ids to their 2.4 form, decoding bodies by kind, writing a
// frame back in 2.4 form (id3_frames.cc), and translating frames to and from
// tag-map keys (id3_keys.cc).
// A frame read from a file keeps its body bytes (`orig`, for text, comment
// and lyrics frames) and is written back with them until something changes
// it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tags/tags.h"

namespace sumbra::tags {

// Body layouts.
enum Id3Kind : int {
  kKindOther = 0,     // `data` = whole body
  kKindText = 1,      // T… (not TXXX), WFED, MVNM, MVIN, GRP1
  kKindUserText = 2,  // TXXX
  kKindComment = 3,   // COMM
  kKindLyrics = 4,    // USLT
  kKindPicture = 5,   // APIC (and PIC of 2.2)
  kKindUFID = 6,
  kKindURL = 7,       // W… (not WXXX, WFED)
  kKindUserURL = 8,   // WXXX
  kKindPodcast = 9,   // PCST
  kKindChapter = 10,  // CHAP
  kKindTOC = 11,      // CTOC
  kKindOpaque = 12,   // compressed or encrypted (`raw`), or dropped (`drop`)
};

// The largest body a 2.4 frame header (or a whole tag) can express.
inline constexpr uint64_t kId3MaxSize = (uint64_t(1) << 28) - 1;
// CHAP and CTOC frames nest; deeper frames are not read.
inline constexpr int kId3MaxDepth = 8;

inline constexpr std::string_view kMusicBrainzOwner = "http://musicbrainz.org";

struct Id3FrameHeader {
  std::string id;
  uint32_t size = 0;
  uint8_t version = 0;
  bool alter = false, compression = false, encryption = false, unsync = false, dli = false,
       grouping = false;
  uint8_t statusByte = 0, formatByte = 0;
};

// The keys of one frame in the order of their first insertion.
struct Id3Props {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  bool unsupported = false;

  void Insert(std::string_view key, const std::vector<std::string>& values);
  bool Empty() const { return entries.empty(); }
};

struct Id3Frame {
  std::string id;
  int kind = kKindOther;
  uint8_t enc = 0;
  std::vector<std::string> fields;  // text values; for TXXX the first is the description
  std::string lang;                 // 3 bytes of COMM and USLT
  std::string desc;
  std::string text;
  std::string mime;
  uint8_t ptype = 0;
  std::vector<uint8_t> data;
  std::string owner;
  std::string url;
  bool drop = false;
  bool alter = false;
  std::optional<std::vector<uint8_t>> orig;  // body as read; written back while present
  std::optional<std::vector<uint8_t>> raw;   // whole 2.4 frame of a compressed/encrypted one
  std::string elementID;
  std::array<uint32_t, 4> times{};
  uint8_t ctocFlags = 0;
  std::vector<std::string> children;
  std::vector<Id3Frame> embedded;

  // A picture frame read with PictureRead::kCounted keeps its fields, not
  // its bytes: such a frame is counted, never written back.
  void Parse(std::span<const uint8_t> body, uint8_t version, bool unsync, int depth,
             PictureRead pictures = PictureRead::kWhole);
  // The 2.4 body; empty means the frame is left out.
  std::vector<uint8_t> RenderFields() const;
  // The whole 2.4 frame.
  std::vector<uint8_t> Render() const;
  Id3Props Properties() const;
  std::string ToString() const;

  bool IsText() const { return kind == kKindText || kind == kKindUserText; }
};

Id3FrameHeader Id3ParseFrameHeader(std::span<const uint8_t> b, uint8_t version);

struct Id3ReadResult {
  Id3Frame frame;
  uint32_t size = 0;  // body size from the header
};
// Reads the frame at the start of `b` (which runs to the end of the tag's
// frame area). Nothing when no valid frame stands there.
std::optional<Id3ReadResult> Id3ReadFrame(std::span<const uint8_t> b, uint8_t version,
                                          bool tagUnsync, int depth,
                                          PictureRead pictures = PictureRead::kWhole);

std::span<const uint8_t> Id3FieldData(std::span<const uint8_t> frame, size_t headerLen,
                                      const Id3FrameHeader& h);
std::optional<std::vector<uint8_t>> Id3RawV4(std::span<const uint8_t> frame, std::string_view id,
                                             size_t headerLen, uint8_t version, bool tagUnsync,
                                             const Id3FrameHeader& h);

// A frame for a tag-map key that no frame holds (never none).
Id3Frame Id3NewFrameForKey(std::string_view key, const std::vector<std::string>& values);
// A text frame with encoding 0 (written as UTF-8 when a value needs it).
Id3Frame Id3NewTextFrame(std::string_view id, std::vector<std::string> values);

// Resolves "(n)" genre references of TCON values.
std::vector<std::string> Id3UpdateGenre(const std::vector<std::string>& values);

// Involved-people roles of TIPL: role as written, key of the tag map.
struct Id3Role {
  std::string_view role, key;
};
std::span<const Id3Role> Id3Roles();

std::vector<uint8_t> Id3Syncsafe(uint32_t v);
// A size in up to 4 bytes: syncsafe groups, or a plain big-endian number
// (short input padded with zero bytes) when a byte has its top bit set.
uint64_t Id3ReadSize(std::span<const uint8_t> b);
uint32_t Id3ReadSyncsafe(const uint8_t* p);

}  // namespace sumbra::tags

namespace sumbra::tags {
// Removes every zero byte that follows a 0xFF byte (the last byte is kept).
std::vector<uint8_t> Id3Deunsync(std::span<const uint8_t> b);
// The tag-map key of a frame id in the frame-to-key table, or "".
std::string_view Id3KeyForFrame(std::string_view id);

// Shared by the frame layer and its tag-map view.
// Ids whose body is a list of text values: T…, WFED, MVNM, MVIN, GRP1.
bool Id3TextLikeId(std::string_view id);
// A table of ids and their ids or keys, searched in order.
struct Id3Pair {
  std::string_view a, b;
};
// The b of the first row whose a is `a`, or "".
std::string_view Id3Lookup(std::span<const Id3Pair> table, std::string_view a);
}  // namespace sumbra::tags
