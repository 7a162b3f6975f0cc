// Test helpers of the DSD decoder: small DSF and DSDIFF files built in
// memory, header field by header field, and a decoder over them.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/decode/dsd.h"

namespace sumbra::decode::dsdtest {

using Bytes = std::vector<uint8_t>;

// Per-channel streams of n bytes, most significant bit first.
inline std::vector<Bytes> RandomStreams(int channels, size_t n, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::vector<Bytes> s(static_cast<size_t>(channels), Bytes(n));
  for (Bytes& c : s) {
    for (uint8_t& b : c) b = uint8_t(gen());
  }
  return s;
}

struct DSF {
  uint64_t dsdSize = 28;
  uint64_t fmtSize = 52;
  uint32_t version = 1, formatId = 0;
  uint32_t type = 2;
  std::optional<uint32_t> channels;  // default: the streams' count
  uint32_t rate = 2822400;
  uint32_t bits = 1;
  std::optional<uint64_t> samples;  // default: 8 × the stream length
  uint32_t block = 4096;
  std::optional<uint32_t> blockField;  // the header's block size, when not `block`
  std::optional<uint64_t> dataSize;    // default: 12 + the data
  std::string dataId = "data";
  std::vector<Bytes> streams;  // most significant bit first; reversed for bits = 1
};

inline void Put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void PutLE(Bytes& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBE(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint8_t Reverse(uint8_t v) {
  uint8_t r = 0;
  for (int b = 0; b < 8; ++b) r = uint8_t(r | (((v >> b) & 1) << (7 - b)));
  return r;
}

inline Bytes MakeDSF(const DSF& d) {
  const size_t n = d.streams.size();
  const size_t len = n ? d.streams[0].size() : 0;
  const size_t f = d.block;
  Bytes data;
  for (size_t blk = 0; blk * f < len; ++blk) {
    for (const Bytes& s : d.streams) {
      for (size_t k = 0; k < f; ++k) {
        const size_t i = blk * f + k;
        const uint8_t v = i < s.size() ? s[i] : 0;
        data.push_back(d.bits == 1 ? Reverse(v) : v);
      }
    }
  }
  Bytes out;
  Put(out, "DSD ");
  PutLE(out, d.dsdSize, 8);
  PutLE(out, 92 + data.size(), 8);
  PutLE(out, 0, 8);
  Put(out, "fmt ");
  PutLE(out, d.fmtSize, 8);
  PutLE(out, d.version, 4);
  PutLE(out, d.formatId, 4);
  PutLE(out, d.type, 4);
  PutLE(out, d.channels.value_or(uint32_t(n)), 4);
  PutLE(out, d.rate, 4);
  PutLE(out, d.bits, 4);
  PutLE(out, d.samples.value_or(8 * len), 8);
  PutLE(out, d.blockField.value_or(d.block), 4);
  PutLE(out, 0, 4);
  Put(out, d.dataId);
  PutLE(out, d.dataSize.value_or(12 + data.size()), 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// One DSDIFF chunk: id, size (the body's unless given), body, pad byte.
inline Bytes Chunk(std::string_view id, const Bytes& body, std::optional<uint64_t> size = {}) {
  Bytes out;
  Put(out, id);
  PutBE(out, size.value_or(body.size()), 8);
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
  return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes BE(uint64_t v, int width) {
  Bytes b;
  PutBE(b, v, width);
  return b;
}

inline Bytes FS(uint32_t rate) { return Chunk("FS  ", BE(rate, 4)); }
inline Bytes CHNL(std::vector<std::string> ids) {
  Bytes body = BE(ids.size(), 2);
  for (const std::string& id : ids) Put(body, id);
  return Chunk("CHNL", body);
}
inline Bytes CMPR(std::string_view type) { return Chunk("CMPR", Cat({Text(type), {0}})); }
inline Bytes PROP(const Bytes& props, std::string_view type = "SND ") {
  return Chunk("PROP", Cat({Text(type), props}));
}
// Byte-interleaved sound data of equal streams.
inline Bytes Interleave(const std::vector<Bytes>& streams) {
  Bytes out;
  const size_t len = streams.empty() ? 0 : streams[0].size();
  for (size_t i = 0; i < len; ++i) {
    for (const Bytes& s : streams) out.push_back(s[i]);
  }
  return out;
}
// A FRM8 form of type "DSD " around the chunks; its size is the body's
// unless given.
inline Bytes Form(const Bytes& chunks, std::optional<uint64_t> size = {}) {
  Bytes out;
  Put(out, "FRM8");
  PutBE(out, size.value_or(4 + chunks.size()), 8);
  Put(out, "DSD ");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}
// A plain DSDIFF file of the streams with the given channel ids.
inline Bytes MakeDFF(const std::vector<Bytes>& streams, std::vector<std::string> ids,
                     uint32_t rate = 2822400) {
  return Form(Cat({PROP(Cat({FS(rate), CHNL(std::move(ids)), CMPR("DSD ")})),
                   Chunk("DSD ", Interleave(streams))}));
}

inline Result<std::unique_ptr<dsdDecoder>> OpenBytes(const Bytes& b, bool* closed = nullptr) {
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(b, "t", closed);
  return newDSDDecoder(f, int64_t(b.size()));
}

// Every value of a decoder from its position on, read in blocks of `frames`.
inline std::vector<int32_t> ReadRest(Decoder& d, size_t frames = 4096, Error* end = nullptr) {
  std::vector<int32_t> all, buf(frames * size_t(d.Channels()));
  for (;;) {
    ReadResult r = d.Read(buf);
    all.insert(all.end(), buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.err || r.n == 0) {
      if (end) *end = r.err;
      break;
    }
  }
  return all;
}

}  // namespace sumbra::decode::dsdtest
