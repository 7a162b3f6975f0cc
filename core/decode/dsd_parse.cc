// The two containers of DSD audio: DSF (chunks "DSD ", "fmt " and "data",
// little-endian) and DSDIFF ("FRM8" form of type "DSD ", big-endian chunks,
// the properties in a "PROP" chunk of type "SND ").
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/byte_reader.h"
#include "core/base/text.h"
#include "core/decode/dsd.h"

namespace sumbra::decode {
namespace {

constexpr int64_t kDSFHeader = 92;  // "DSD " (28) + "fmt " (52) + "data" header (12)
constexpr uint32_t kDSFMaxBlock = 1048576;
constexpr int kDSFMaxChannels = 6;
constexpr int kDFFMaxChannels = 8;
constexpr int64_t kChunkHeader = 12;  // DSDIFF: four-character id, 64-bit size
constexpr int kMaxChunks = 10000;

const Error& Truncated() {
  static const Error e = Error::Plain("dsd: en-tête tronqué");
  return e;
}

// An error whose text ends with errUnsupported's and that wraps it.
Error Unsupported(std::string prefix) {
  return Error::Wrapping(prefix + ": " + errUnsupported().Text(), errUnsupported());
}

// Reads exactly n bytes at off into buf: a short read is a truncated header,
// unless the file failed for another reason, which is reported as it is.
Result<ByteReader> ReadHeader(io::ReadableFile& r, int64_t off, size_t n,
                              std::vector<uint8_t>& buf) {
  auto h = FileByteReader(r, off).Load(n, buf);
  if (!h && Is(h.error(), io::UnexpectedEOF())) return Truncated();
  return h;
}

// Whether the four bytes at pos are `id`.
bool Is4(const ByteReader& h, int64_t pos, std::string_view id) {
  auto b = h.BytesAt(pos, 4);
  return b && std::memcmp(b->data(), id.data(), 4) == 0;
}

}  // namespace

Result<dsdLayout> dsdParseDSF(io::ReadableFile& r, int64_t size) {
  std::vector<uint8_t> buf;
  auto hr = ReadHeader(r, 0, kDSFHeader, buf);
  if (!hr) return hr.error();
  // The header was read whole: the reads below stay inside it.
  const ByteReader& h = *hr;
  if (!Is4(h, 0, "DSD ") || *h.U64leAt(4) != 28) return errUnsupported();
  if (!Is4(h, 28, "fmt ") || *h.U64leAt(32) != 52) return Error::Plain("dsd: bloc fmt absent");
  if (*h.U32leAt(40) != 1 || *h.U32leAt(44) != 0) {
    return Unsupported("dsd: version ou format DSF inconnus");
  }
  // The defined channel types and the channel count each implies; a type
  // outside 1 … 7 is taken with any count the format allows.
  static constexpr uint32_t kTypeChannels[] = {0, 1, 2, 3, 4, 4, 5, 6};
  const uint32_t type = *h.U32leAt(48);
  const uint32_t n = *h.U32leAt(52);
  if (n < 1 || n > kDSFMaxChannels || (type >= 1 && type <= 7 && kTypeChannels[type] != n)) {
    return Unsupported("dsd: " + std::to_string(n) + " canaux (type " + std::to_string(type) + ")");
  }
  const uint32_t bits = *h.U32leAt(60);
  if (bits != 1 && bits != 8) {
    return Unsupported("dsd: " + std::to_string(bits) + " bits par échantillon");
  }
  const uint32_t f = *h.U32leAt(72);
  if (f < 1 || f > kDSFMaxBlock) return Error::Plain("dsd: taille de bloc absurde");
  if (!Is4(h, 80, "data")) return Error::Plain("dsd: bloc data absent");

  // The data chunk's own size is trusted only while it fits in the file.
  const int64_t room = std::max<int64_t>(0, size - kDSFHeader);
  const uint64_t chunk = *h.U64leAt(84);
  int64_t g = room;
  if (chunk >= 12 && chunk - 12 <= uint64_t(room)) g = int64_t(chunk - 12);
  const int64_t fb = f, nc = n, group = fb * nc;
  const int64_t perChannel =
      fb * (g / group) + std::min(fb, std::max<int64_t>(0, g % group - fb * (nc - 1)));

  dsdLayout l;
  l.ch = int(n);
  l.rate = *h.U32leAt(56);
  l.nBits = 8 * perChannel;
  const uint64_t samples = *h.U64leAt(64);
  if (samples < uint64_t(l.nBits)) l.nBits = int64_t(samples);
  l.dataOff = kDSFHeader;
  l.block = fb;
  l.lsbFirst = bits == 1;
  for (int i = 0; i < l.ch; ++i) l.chanOrder.push_back(i);
  return l;
}

int dsdChannelRank(std::string_view id) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"SLFT", 0}, {"MLFT", 0}, {"SRGT", 1}, {"MRGT", 1},
      {"C   ", 2}, {"LFE ", 3}, {"LS  ", 4}, {"RS  ", 5},
  };
  for (const auto& [name, rank] : kRanks) {
    if (id == name) return rank;
  }
  return 100;
}

namespace {

using ChunkHandler = std::function<Status(std::string_view id, int64_t off, int64_t size)>;

// Walks the chunks between from and to: at most kMaxChunks, sizes with the top
// bit set or larger than the room left cut to that room, odd sizes padded. A
// header that cannot be read whole ends the walk without an error.
Status WalkChunks(io::ReadableFile& r, int64_t from, int64_t to, const ChunkHandler& handle) {
  int64_t pos = from;
  for (int count = 0; count < kMaxChunks && to - pos >= kChunkHeader; ++count) {
    FileByteReader h(r, pos);
    auto id = h.Bytes(4);
    auto declared = h.U64be();
    if (!id || !declared) return Ok();
    const int64_t room = to - pos - kChunkHeader;
    const int64_t sz =
        (*declared >> 63) != 0 || *declared > uint64_t(room) ? room : int64_t(*declared);
    if (Status st = handle(std::string_view(reinterpret_cast<const char*>(id->data()), 4),
                           pos + kChunkHeader, sz);
        !st) {
      return st;
    }
    pos += kChunkHeader + sz + (sz & 1);
  }
  return Ok();
}

// What the walk of a DSDIFF file gathers besides the layout.
struct DFFState {
  dsdLayout l;
  std::vector<std::string> ids;
  std::string cmpr;  // empty: no CMPR chunk met
  bool haveData = false;
  int64_t dataSize = 0;
};

Status DFFProperty(io::ReadableFile& r, DFFState& s, std::string_view id, int64_t off, int64_t sz) {
  std::vector<uint8_t> buf;
  if (id == "FS  ") {
    auto b = ReadHeader(r, off, 4, buf);
    if (!b) return b.error();
    s.l.rate = *b->U32be();
  } else if (id == "CHNL") {
    auto b = ReadHeader(r, off, 2, buf);
    if (!b) return b.error();
    const int n = *b->U16be();
    if (n < 1 || n > kDFFMaxChannels || sz < 2 + 4 * int64_t(n)) {
      return Unsupported("dsd: " + std::to_string(n) + " canaux");
    }
    auto names = ReadHeader(r, off + 2, 4 * size_t(n), buf);
    if (!names) return names.error();
    s.ids.clear();
    for (int i = 0; i < n; ++i) s.ids.emplace_back(*names->Text(4));
    s.l.ch = n;
  } else if (id == "CMPR") {
    auto b = ReadHeader(r, off, 4, buf);
    if (!b) return b.error();
    s.cmpr.assign(*b->Text(4));
  }
  return Ok();
}

}  // namespace

Result<dsdLayout> dsdParseDFF(io::ReadableFile& r, int64_t size) {
  std::vector<uint8_t> buf;
  auto hr = ReadHeader(r, 0, 16, buf);
  if (!hr) return hr.error();
  const ByteReader& h = *hr;
  if (!Is4(h, 0, "FRM8") || !Is4(h, 12, "DSD ")) return errUnsupported();
  // The form's own end, when it is sane; otherwise the file's.
  int64_t end = size;
  const uint64_t form = *h.U64beAt(4);
  if (form <= uint64_t(std::max<int64_t>(0, size - 12)) && form + 12 >= 16) {
    end = int64_t(form) + 12;
  }

  DFFState s;
  Status st = WalkChunks(r, 16, end, [&](std::string_view id, int64_t off, int64_t sz) -> Status {
    if (id == "DSD ") {
      s.l.dataOff = off;
      s.dataSize = sz;
      s.haveData = true;
    } else if (id == "DST ") {
      return Unsupported("dsd: DFF compressé (DST)");
    } else if (id == "PROP") {
      auto type = FileByteReader(r, off).Bytes(4);
      if (!type || std::memcmp(type->data(), "SND ", 4) != 0) {
        return Error::Plain("dsd: PROP inconnu");
      }
      return WalkChunks(r, off + 4, off + sz, [&](std::string_view pid, int64_t poff, int64_t psz) {
        return DFFProperty(r, s, pid, poff, psz);
      });
    }
    return Ok();
  });
  if (!st) return st.error();

  if (!s.cmpr.empty() && s.cmpr != "DSD ") {
    return Unsupported("dsd: compression " + GoQuote(s.cmpr));
  }
  if (s.l.ch == 0 || !s.haveData) return Error::Plain("dsd: DFF incomplet");
  dsdLayout& l = s.l;
  l.nBits = 8 * (s.dataSize / l.ch);
  l.block = 0;
  l.lsbFirst = false;
  for (int i = 0; i < l.ch; ++i) l.chanOrder.push_back(i);
  std::stable_sort(l.chanOrder.begin(), l.chanOrder.end(), [&](int a, int b) {
    return dsdChannelRank(s.ids[size_t(a)]) < dsdChannelRank(s.ids[size_t(b)]);
  });
  return l;
}

}  // namespace sumbra::decode
