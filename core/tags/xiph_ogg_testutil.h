// Hand-made Ogg header packets and a plain page walker for the Ogg tests.
#pragma once

#include <string>
#include <vector>

#include "core/tags/xiph_testutil.h"

namespace sumbra::tags::testing {

// A Vorbis identification header.
inline Bytes VorbisIdent(uint8_t channels, int32_t rate, int32_t nominal) {
  Bytes b = Cat({Str("\x01vorbis"), U32le(0), Bytes{channels}, U32le(uint32_t(rate)), U32le(0),
                 U32le(uint32_t(nominal)), U32le(0), Bytes{0xB8, 0x01}});
  return b;  // 30 bytes
}

inline Bytes VorbisComment(const std::vector<std::string>& fields, std::string_view vendor = "v") {
  return Cat({Bytes{0x03}, Str("vorbis"), XiphBlock(vendor, fields), Bytes{0x01}});
}

inline Bytes VorbisSetup(size_t n = 300) {
  Bytes b = Str("\x05vorbis");
  for (size_t i = 0; b.size() < n; ++i) b.push_back(uint8_t(i * 7));
  return b;
}

inline Bytes OpusHead(uint8_t channels, uint16_t preSkip, int16_t gain = 0) {
  Bytes b = Str("OpusHead");
  b.push_back(1);
  b.push_back(channels);
  b.push_back(uint8_t(preSkip));
  b.push_back(uint8_t(preSkip >> 8));
  b = Cat({b, U32le(48000)});
  b.push_back(uint8_t(gain));
  b.push_back(uint8_t(uint16_t(gain) >> 8));
  b.push_back(0);  // mapping family
  return b;
}

inline Bytes Audio(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

// A page as it stands in a file, parsed by plain byte offsets.
struct TPage {
  size_t off = 0;
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0, seq = 0, crc = 0;
  Bytes lacing, data, raw;
};

inline std::vector<TPage> Pages(const Bytes& b) {
  std::vector<TPage> out;
  size_t at = std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find("OggS");
  while (at != std::string_view::npos && at + 27 <= b.size()) {
    TPage p;
    p.off = at;
    p.flags = b[at + 5];
    p.granule = int64_t(LoadU64le(&b[at + 6]));
    p.serial = LoadU32le(&b[at + 14]);
    p.seq = LoadU32le(&b[at + 18]);
    p.crc = LoadU32le(&b[at + 22]);
    size_t n = b[at + 26];
    if (at + 27 + n > b.size()) break;
    p.lacing.assign(b.begin() + at + 27, b.begin() + at + 27 + n);
    size_t len = 0;
    for (uint8_t v : p.lacing) len += v;
    if (at + 27 + n + len > b.size()) break;
    p.data.assign(b.begin() + at + 27 + n, b.begin() + at + 27 + n + len);
    p.raw.assign(b.begin() + at, b.begin() + at + 27 + n + len);
    out.push_back(std::move(p));
    at += 27 + n + len;
  }
  return out;
}

// The packets of one stream; a last packet that does not end is dropped.
inline std::vector<Bytes> PacketsOf(const std::vector<TPage>& pages, uint32_t serial) {
  std::vector<Bytes> out;
  Bytes cur;
  for (const auto& p : pages) {
    if (p.serial != serial) continue;
    size_t pos = 0;
    for (uint8_t v : p.lacing) {
      cur.insert(cur.end(), p.data.begin() + pos, p.data.begin() + pos + v);
      pos += v;
      if (v < 255) out.push_back(std::move(cur)), cur.clear();
    }
  }
  return out;
}

// Whether a page's stored checksum is right.
inline bool CrcOk(const TPage& p) {
  Bytes raw = p.raw;
  StoreU32le(raw.data() + 22, 0);
  return OggCrc(raw) == p.crc;
}

inline std::string OgginfoWarnings(const std::string& path) {
  auto r = testutil::RunCommand("ogginfo " + testutil::ShellQuote(path) +
                                " 2>&1 | grep -iE 'warn|error|hole|gap' || true");
  return r.out;
}

}  // namespace sumbra::tags::testing
