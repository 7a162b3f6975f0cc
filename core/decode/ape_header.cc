/*
 * Finds and checks the container of a Monkey's Audio file before any audio is decoded. Reading
 * goes from the optional tag to the signature and version, which selects one of two header
 * layouts; both fill the same apeHeader, and the checks on its values then serve both. Sizes are
 * bounded before they are added, multiplied or used to allocate. The seek table comes last,
 * because judging its entries needs the origin, the data end and the largest frame span. Damaged
 * contents give a refusal wrapping errUnsupported, while a failing read returns its own error.
 */
#include "core/decode/ape_header.h"

#include <algorithm>
#include <cstring>

#include "core/base/byte_reader.h"

namespace sumbra::decode {
namespace {

constexpr int kMinVersion = 3950;
constexpr int kDescriptorVersion = 3980;
constexpr int kMaxVersion = 3990;
// Covers the 52 descriptor bytes, and in the older layout the 32 fixed bytes plus the two optional
// fields of 4 bytes.
constexpr size_t kHeadProbe = 64;
constexpr int64_t kDescriptorMin = 52;
constexpr int64_t kHeaderMin = 24;
constexpr int64_t kBlockMax = 65536;               // descriptor and header bytes
constexpr uint64_t kFrameDataMax = 0x40000000000;  // 4 TiB
constexpr int64_t kOldBlocksPerFrame = 73728 * 4;
constexpr int64_t kMaxRate = 1536000;
constexpr int64_t kMaxBlocksPerFrame = 2097152;
constexpr int64_t kMaxFrames = 16777216;
constexpr int64_t kSpanSlack = 65536;
constexpr int64_t k4GiB = int64_t(1) << 32;

// Old-generation format flags.
constexpr uint32_t kFlag8Bit = 0x01;
constexpr uint32_t kFlagPeak = 0x04;
constexpr uint32_t kFlag24Bit = 0x08;
constexpr uint32_t kFlagSeekCount = 0x10;
constexpr uint32_t kFlagNoWavHeader = 0x20;

bool HasAt(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  // The length is tested first, so a short b gives false and memcmp stays inside it.
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Reads up to n bytes at off: a short read only makes the result shorter; an
// error other than the end of the file is returned.
Result<std::vector<uint8_t>> ReadUpTo(io::ReadableFile& f, int64_t off, size_t n) {
  if (n == 0) return std::vector<uint8_t>();
  std::vector<uint8_t> b(n);
  io::ReadResult r = f.ReadAt(b, off);
  if (r.err && !Is(r.err, io::Eof())) return r.err;
  b.resize(r.n);
  return b;
}

}  // namespace

Error apeErrText(std::string text) {
  return Error::Wrapping(errUnsupported().Text() + " : APE, " + text, errUnsupported());
}

int64_t apeTagEnd(std::span<const uint8_t> head) {
  if (head.size() < 10 || !HasAt(head, 0, "ID3")) return 0;
  // The size has 7 bits per byte: bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the tag ends at 267,
  // or 277 with a footer. The result may lie beyond head.
  int64_t size = (int64_t(head[6] & 0x7F) << 21) | (int64_t(head[7] & 0x7F) << 14) |
                 (int64_t(head[8] & 0x7F) << 7) | int64_t(head[9] & 0x7F);
  int64_t end = 10 + size;
  if (head[5] & 0x10) end += 10;  // footer
  return end;
}

bool sniffAPE(std::span<const uint8_t> head) {
  int64_t at = apeTagEnd(head);
  return at <= int64_t(head.size()) && HasAt(head, size_t(at), "MAC ");
}

void checkSeekTable(std::span<const uint32_t> entries, apeHeader& h) {
  // An entry is kept if it does not go back and lies within reach of the last kept one. With
  // maxSpan 1000 and entries 100, 5000, 1900, the second is 4900 away where 2000 is allowed and
  // becomes -1; the third is 1800 away where 3000 is allowed and stays.
  h.seek.assign(size_t(h.totalFrames), -1);
  h.lastKnown = -1;
  int64_t last = h.origin;
  int64_t accepted = -1;  // A: the last accepted frame
  int64_t wrap = 0;
  const int64_t n = std::min<int64_t>(h.totalFrames, int64_t(entries.size()));
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = h.tagEnd + int64_t(entries[size_t(i)]) + wrap;
    // An entry far below the last one, by less than the frames between them
    // could span, has wrapped past 4 GiB.
    if (off < last && accepted >= 0 && h.maxSpan * (i - accepted) >= off + k4GiB - last) {
      // wrap stays raised for the entries that follow. After 3 GiB, an entry of 1 GiB becomes 5
      // GiB, a step of 2 GiB that the frames between must be able to span.
      wrap += k4GiB;
      off += k4GiB;
    }
    int64_t a = accepted >= 0 ? accepted : 0;
    if (off >= last && h.maxSpan * (i - a + 1) >= off - last &&
        (h.dataEnd < 0 || off < h.dataEnd)) {
      h.seek[size_t(i)] = off;
      last = off;
      accepted = i;
    }
  }
  // The first frame falls back to the start of the data, so lastKnown is -1 only when there are no
  // frames.
  if (h.totalFrames > 0 && h.seek[0] < 0) h.seek[0] = h.origin;
  for (int64_t i = h.totalFrames - 1; i >= 0; --i) {
    if (h.seek[size_t(i)] >= 0) {
      h.lastKnown = i;
      break;
    }
  }
}

Result<apeHeader> readAPEHeader(io::ReadableFile& f, int64_t fileSize) {
  apeHeader h;
  auto first = ReadUpTo(f, 0, kHeadProbe);
  if (!first) return first.error();
  h.tagEnd = apeTagEnd(*first);
  // An empty file has tagEnd 0 and fileSize 0; the second condition leaves it to the signature
  // check.
  if (h.tagEnd >= fileSize && h.tagEnd > 0)
    return apeErr("étiquette ID3 plus longue que le fichier");

  auto head = ReadUpTo(f, h.tagEnd, kHeadProbe);
  if (!head) return head.error();
  if (head->size() < 32 || !HasAt(*head, 0, "MAC ")) return apeErr("signature « MAC » absente");
  // At least 32 bytes: the fixed fields below lie inside them.
  const ByteReader d(*head, h.tagEnd);
  h.version = *d.U16leAt(4);
  if (h.version < kMinVersion || h.version > kMaxVersion) {
    return apeErr("version {} non prise en charge (seules 3950 à 3990 le sont)", h.version);
  }

  int64_t seekPos = 0, seekEntries = 0;
  uint32_t frames32 = 0, final32 = 0;
  int64_t rate = 0;
  if (h.version >= kDescriptorVersion) {
    if (d.Size() < size_t(kDescriptorMin)) return apeErr("en-tête tronqué");
    int64_t descBytes = *d.U32leAt(8);
    int64_t headerBytes = *d.U32leAt(12);
    int64_t seekBytes = *d.U32leAt(16);
    int64_t wavBytes = *d.U32leAt(20);
    uint64_t frameData = *d.U64leAt(24);
    if (descBytes < kDescriptorMin || descBytes > kBlockMax || headerBytes < kHeaderMin ||
        headerBytes > kBlockMax || seekBytes > fileSize || wavBytes > fileSize ||
        frameData > kFrameDataMax) {
      return apeErr("tailles d'en-tête absurdes");
    }
    std::vector<uint8_t> buf;
    // The header is found through the stored descriptor size, so a descriptor longer than 52 bytes
    // is stepped over. A file that ends here is refused; another read error is passed on.
    auto hb = FileByteReader(f, h.tagEnd + descBytes).Load(size_t(kHeaderMin), buf);
    if (!hb) return Is(hb.error(), io::UnexpectedEOF()) ? apeErr("en-tête tronqué") : hb.error();
    // All kHeaderMin bytes were read.
    h.level = *hb->U16leAt(0);
    h.bpf = *hb->U32leAt(4);
    final32 = *hb->U32leAt(8);
    frames32 = *hb->U32leAt(12);
    h.bits = *hb->U16leAt(16);
    h.channels = *hb->U16leAt(18);
    rate = *hb->U32leAt(20);
    seekPos = h.tagEnd + descBytes + headerBytes;
    seekEntries = seekBytes / 4;
    h.origin = seekPos + seekBytes + wavBytes;
    h.dataEnd = h.origin + int64_t(frameData);
  } else {
    uint32_t flags = *d.U16leAt(8);
    h.level = *d.U16leAt(6);
    h.channels = *d.U16leAt(10);
    rate = *d.U32leAt(12);
    int64_t wavBytes = *d.U32leAt(16);
    frames32 = *d.U32leAt(24);
    final32 = *d.U32leAt(28);
    // The optional fields follow in a fixed order: with both flags set, the count is at 36 and the
    // data after it begins at 40.
    size_t pos = 32;
    if (flags & kFlagPeak) pos += 4;
    seekEntries = frames32;
    if (flags & kFlagSeekCount) {
      auto count = d.U32leAt(int64_t(pos));
      if (!count) return apeErr("en-tête tronqué");
      seekEntries = *count;
      pos += 4;
    }
    if (flags & kFlagNoWavHeader) {
      wavBytes = 0;
    } else if (wavBytes > fileSize) {
      return apeErr("en-tête WAV plus grand que le fichier");
    }
    if (seekEntries > fileSize / 4) return apeErr("table de recherche plus grande que le fichier");
    h.bits = (flags & kFlag8Bit) ? 8 : (flags & kFlag24Bit) ? 24 : 16;
    h.bpf = kOldBlocksPerFrame;
    seekPos = h.tagEnd + int64_t(pos) + wavBytes;
    h.origin = seekPos + seekEntries * 4;
  }
  h.totalFrames = frames32;
  h.finalBlocks = final32;

  if (h.level % 1000 != 0 || h.level < 1000 || h.level > 5000) {
    return apeErr("niveau de compression {} inconnu", h.level);
  }
  if (h.channels != 1 && h.channels != 2) {
    return apeErr("{} canaux (seuls mono et stéréo sont pris en charge)", h.channels);
  }
  if (h.bits != 8 && h.bits != 16 && h.bits != 24) {
    return apeErr("{} bits par échantillon non pris en charge", h.bits);
  }
  if (rate < 1 || rate > kMaxRate) return apeErr("fréquence {} Hz absurde", rate);
  h.rate = int(rate);
  if (h.bpf < 1 || h.bpf > kMaxBlocksPerFrame) {
    return apeErr("{} échantillons par trame : absurde", h.bpf);
  }
  // More frames than bytes cannot be real. This also bounds the seek vector, which gets one
  // element per frame whatever the table holds.
  if (h.totalFrames > kMaxFrames || h.totalFrames > fileSize) {
    return apeErr("{} trames : absurde", h.totalFrames);
  }
  if (h.totalFrames > 0 && (h.finalBlocks < 1 || h.finalBlocks > h.bpf)) {
    return apeErr("dernière trame de {} échantillons : absurde", h.finalBlocks);
  }
  if (h.origin > fileSize) return apeErr("début des données au-delà de la fin du fichier");

  if (h.dataEnd >= 0 && h.dataEnd < h.origin) h.dataEnd = -1;
  // Three frames of 1024 with a last one of 952 give 2 * 1024 + 952 = 3000.
  h.total = h.totalFrames > 0 ? (h.totalFrames - 1) * h.bpf + h.finalBlocks : 0;
  // Allows one byte more per sample than its width, plus the slack: 1024 blocks of 16-bit stereo
  // give 1024 * 2 * 3 + 65536 = 71680.
  h.maxSpan = h.bpf * h.channels * (h.bits / 8 + 1) + kSpanSlack;

  const int64_t want = std::min(h.totalFrames, seekEntries);
  // A seek table cut by the end of the file is taken as far as it goes.
  auto table = ReadUpTo(f, seekPos, size_t(want) * 4);
  if (!table) return table.error();
  ByteReader t(*table, seekPos);
  std::vector<uint32_t> entries(table->size() / 4);
  for (uint32_t& e : entries) e = *t.U32le();  // whole entries only
  checkSeekTable(entries, h);
  return h;
}

}  // namespace sumbra::decode
