// MP4 files (M4A, M4B, M4R, M4P, MP4, M4V, 3G2): the atom tree, the items
// of `moov`/`udta`/`meta`/`ilst` in the layout iTunes established, the audio
// properties of the first sound track, and the rewrite of the item list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"

namespace sumbra::tags {

// Atoms nest at most this many levels below the top level.
inline constexpr int kMp4MaxDepth = 64;

struct Mp4Atom {
  std::string name;  // the 4 type bytes exactly as stored
  int64_t off = 0;
  int64_t size = 0;               // header included
  int64_t hdr = 8;                // 8, or 16 for a 64-bit size
  std::vector<Mp4Atom> children;  // containers only, in file order
  bool bad = false;

  int64_t End() const { return off + size; }
  // Neither this atom nor any below it is bad.
  bool Valid() const;
  // Every atom named `name` below this one, depth-first pre-order.
  std::vector<const Mp4Atom*> FindAll(std::string_view name) const;
  // The first child of that name, or null.
  const Mp4Atom* Child(std::string_view name) const;
};

struct Mp4File {
  io::ReadableFile* r = nullptr;
  int64_t size = 0;
  std::vector<Mp4Atom> atoms;  // top level, in file order

  // The first `moov` (mp4Open guarantees there is one).
  const Mp4Atom& Moov() const;
  // Total size (headers included) of every `mdat` anywhere in the tree.
  int64_t MdatLength() const;
};

// Parses the top-level atoms; refuses ("fichier audio non reconnu") a file
// without a usable `moov` or whose damage comes before it or in a `moof`.
Result<Mp4File> Mp4Open(io::ReadableFile& r, int64_t size);

// How the value of an item atom is encoded, by its 4 type bytes.
enum class Mp4Kind {
  kText,     // also any name not listed
  kTextAny,  // text under any data type
  kFreeform,
  kTrack,
  kDisc,
  kFlag,
  kInt16,
  kRate,  // text or 16-bit integer
  kInt32,
  kInt64,
  kInt8,
  kGenre,  // an ID3v1 genre number
  kCover,
};
Mp4Kind Mp4KindOf(std::string_view name4);

struct Mp4Item {
  std::vector<uint8_t> raw;  // the whole item atom; the writer copies it unchanged
  // The 4 type bytes decoded as Latin-1, in UTF-8 ("©nam"); a freeform item's
  // name is "----:" + mean + ":" + name; `gnre` is named "©gen".
  std::string name;
  bool valid = false;
  std::string key;  // tag-map key, empty when none
  std::vector<std::string> vals;
  std::vector<Picture> pics;  // of a `covr` item
};

// The items of the first `ilst` under `moov`/`udta`/`meta`; none (and no
// error) when that path is missing. With PictureRead::kCounted the covers
// have no bytes (the items are for reading only).
Result<std::vector<Mp4Item>> Mp4Items(const Mp4File& f, PictureRead pictures = PictureRead::kWhole);

// Decodes one item atom (header included) with its 4-byte name.
Mp4Item Mp4ParseItem(std::string_view name4, std::span<const uint8_t> raw);
// As above, keeping `raw` itself as the item's bytes.
Mp4Item Mp4ParseItem(std::string_view name4, std::vector<uint8_t>&& raw,
                     PictureRead pictures = PictureRead::kWhole);

struct Mp4DataList {
  std::vector<uint32_t> types;
  std::vector<std::span<const uint8_t>> payloads;  // views into the body
};
// Walks the sub-atoms of an item body; wanted -1 takes every `data` atom,
// another value only those whose type word equals it. In freeform mode the
// first two entries are the `mean` and `name` atoms.
Mp4DataList Mp4Data(std::span<const uint8_t> body, int64_t wanted, bool freeform);

// The tag-map key of an item name, empty when none.
std::string Mp4KeyFor(std::string_view name);
// The item name (bytes, "\xA9nam") a key is written under: the table entry,
// else a com.apple.iTunes freeform name for a key starting with A-Z; none
// otherwise.
std::optional<std::string> Mp4CanonicalName(std::string_view key);
// The item name turned back into bytes, one byte per character.
std::string Mp4NameBytes(std::string_view name);

// The valid items that count: the first of each name, sorted by name.
std::vector<const Mp4Item*> Mp4Effective(const std::vector<Mp4Item>& items);
// The tag map the items give.
TagMap Mp4Properties(const std::vector<Mp4Item>& items);

// The audio properties of the first sound track; zeros where the file gives
// none. Only read errors fail.
Result<Properties> Mp4AudioProperties(const Mp4File& f);

Result<Info> Mp4Read(io::ReadableFile& r, int64_t size, PictureRead pictures = PictureRead::kWhole);

// --- Writing ---

inline constexpr int64_t kMp4FreeReserve = 2048;

// The body of the new `ilst`: kept items in their old order, then the
// changed keys in byte order, then the new `covr`.
std::vector<uint8_t> Mp4RenderItems(const std::vector<Mp4Item>& items, const Edit& e);
// One item atom for a key, or nothing.
std::vector<uint8_t> Mp4RenderProperty(std::string_view key, const std::vector<std::string>& vals);
// The type word of a cover image.
uint32_t Mp4CoverFlag(const Picture& p);
// The lenient number parser of the writer.
int32_t Mp4ToInt(std::string_view s);
// Every child lies inside its parent, none is bad, recursively.
bool Mp4Nested(const Mp4Atom& a);
// Shifts the entries of a `stco` or `co64` table (bytes of `table`, header
// included) that are above `at`.
Status Mp4ShiftTable(std::span<uint8_t> bytes, const Mp4Atom& table, int64_t at, int64_t shift);
// Shifts the `moof` offsets above `at` in the `tfra` children of an `mfra`.
Status Mp4ShiftMfra(std::span<uint8_t> bytes, const Mp4Atom& mfra, int64_t at, int64_t shift);

// The rewritten file as pieces of the source and new bytes, or the refusal.
Result<std::vector<Id3Piece>> Mp4Plan(io::ReadableFile& r, int64_t size, const Edit& e);

Status Mp4Write(const WriteSource& src, const Edit& e, const RewriteTo& to);

const Error& ErrMp4Inconsistent();  // "mp4 : atomes incohérents, écriture refusée"
const Error& ErrMp4TooLarge();      // "mp4 : atome trop grand pour une taille sur 32 bits"
const Error& ErrMp4StcoRange();     // "mp4 : position de bloc hors de portée de stco"
const Error& ErrMp4TfraRange();     // "mp4 : position de fragment hors de portée de tfra"

}  // namespace sumbra::tags
