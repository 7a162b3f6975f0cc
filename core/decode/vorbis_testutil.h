// For the tests of the Vorbis decoder: Ogg pages taken apart and written
// again with chosen fields (the checksum recomputed), so that real streams
// can be cut, shifted, merged and damaged. Include it from *_test.cc only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/byte_reader.h"
#include "tests/support/ogg_page.h"

namespace sumbra::decode::vbtest {

using Bytes = std::vector<uint8_t>;

struct Page {
  uint8_t flags = 0;
  int64_t granule = -1;
  uint32_t serial = 1;
  uint32_t seq = 0;
  Bytes segs;
  Bytes body;
};

// The pages of a well-formed file.
inline std::vector<Page> ParsePages(const Bytes& d) {
  std::vector<Page> out;
  const ByteReader r(d);
  for (size_t o = 0; o + 27 <= d.size();) {
    Page p;
    p.flags = *r.U8At(int64_t(o) + 5);
    p.granule = int64_t(*r.U64leAt(int64_t(o) + 6));
    p.serial = *r.U32leAt(int64_t(o) + 14);
    p.seq = *r.U32leAt(int64_t(o) + 18);
    const size_t n = *r.U8At(int64_t(o) + 26);
    p.segs.assign(d.begin() + long(o + 27), d.begin() + long(o + 27 + n));
    size_t len = 0;
    for (uint8_t v : p.segs) len += v;
    p.body.assign(d.begin() + long(o + 27 + n), d.begin() + long(o + 27 + n + len));
    o += 27 + n + len;
    out.push_back(std::move(p));
  }
  return out;
}

inline Bytes PageBytes(const Page& p) {
  return testutil::OggPage(p.flags, p.granule, p.serial, p.seq, p.segs, p.body);
}

inline Bytes Join(const std::vector<Page>& pages) {
  Bytes out;
  for (const Page& p : pages) {
    Bytes b = PageBytes(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Appends a piece of a packet to a page: its lacing values (a last value
// below 255 when the piece ends the packet; a piece that does not end it
// must be a multiple of 255 long).
inline void AddPiece(Page& p, const Bytes& piece, bool ends = true) {
  size_t n = piece.size();
  for (; n >= 255; n -= 255) p.segs.push_back(255);
  if (ends) p.segs.push_back(uint8_t(n));
  p.body.insert(p.body.end(), piece.begin(), piece.end());
}

// One page holding whole packets.
inline Page PacketsPage(const std::vector<Bytes>& packets, uint8_t flags, int64_t granule,
                        uint32_t serial, uint32_t seq) {
  Page p{flags, granule, serial, seq, {}, {}};
  for (const Bytes& pk : packets) AddPiece(p, pk);
  return p;
}

// The packets that a run of pages holds (pieces joined), in order; a packet
// left unfinished at the end is dropped.
inline std::vector<Bytes> Packets(const std::vector<Page>& pages) {
  std::vector<Bytes> out;
  Bytes cur;
  for (const Page& p : pages) {
    size_t at = 0;
    for (uint8_t v : p.segs) {
      cur.insert(cur.end(), p.body.begin() + long(at), p.body.begin() + long(at + v));
      at += v;
      if (v < 255) out.push_back(std::exchange(cur, {}));
    }
  }
  return out;
}

// A real single-stream file taken apart: its three header packets and its
// audio pages (those after the page on which the setup header ends).
struct Stream {
  std::vector<Bytes> headers;
  std::vector<Page> audio;
  uint32_t serial = 0;
};

inline Stream Split(const Bytes& file) {
  std::vector<Page> pages = ParsePages(file);
  Stream s;
  s.serial = pages.at(0).serial;
  size_t k = 0;
  std::vector<Page> head;
  while (k < pages.size() && Packets(head).size() < 3) head.push_back(pages[k++]);
  s.headers = Packets(head);
  s.headers.resize(3);
  s.audio.assign(pages.begin() + long(k), pages.end());
  return s;
}

// The headers on pages of their own (identification, then the others), the
// audio pages after them, sequence numbers counted from 0.
inline std::vector<Page> Assemble(const std::vector<Bytes>& headers, std::vector<Page> audio,
                                  uint32_t serial) {
  std::vector<Page> out;
  uint32_t seq = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    out.push_back(PacketsPage({headers[i]}, i == 0 ? 2 : 0, 0, serial, seq++));
  }
  for (Page& p : audio) {
    p.serial = serial;
    p.seq = seq++;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace sumbra::decode::vbtest
