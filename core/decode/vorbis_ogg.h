// The Ogg layer (RFC 3533) of the Vorbis decoder, built to survive damaged
// files: pages whose checksum is wrong or that are cut short are skipped by
// searching for the next capture pattern, pages missing from a stream are
// noticed by their sequence numbers, and a packet that cannot be completed is
// dropped and reported with the next packet as a loss, so that the decoder
// can fill the gap with silence. Besides the page reader and the
// demultiplexer, it holds the two page searches of the decoder: the last page
// of the file and the page to start from when seeking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::decode {

// The largest page: a 27-byte header, 255 lacing values and 255 × 255 bytes.
inline constexpr size_t kVbMaxPage = 65307;
// The page reader's window: two pages of the largest size, so that a page is
// read once while consecutive pages follow each other.
inline constexpr size_t kVbWindow = 2 * kVbMaxPage;
// Packets longer than this are dropped (and reported as a loss).
inline constexpr size_t kVbMaxPacket = size_t(64) << 20;

// Header type flags of a page.
inline constexpr uint8_t kVbContinued = 1;
inline constexpr uint8_t kVbFirst = 2;
inline constexpr uint8_t kVbLast = 4;

// "ogg: page invalide": no capture pattern, an unknown version or a wrong
// checksum.
const Error& errVbBadPage();

// The header fields of one page.
struct vbPageHead {
  int64_t off = 0;       // file offset
  int64_t size = 0;      // 27 + lacing values + body
  uint8_t flags = 0;     // kVbContinued, kVbFirst, kVbLast
  int64_t granule = -1;  // -1: no packet ends on the page
  uint32_t serial = 0;
  uint32_t seq = 0;
};

// One page. Its lacing values and body are views, either into the page
// reader's window (valid until its next read) or into the page's own storage
// (kept from page to page).
struct vbPage : vbPageHead {
  std::span<const uint8_t> segs;
  std::span<const uint8_t> body;

  // Lacing values below 255: the packets that end on the page.
  int packetEnds() const;
  // packetEnds, less one when the page begins with a continued packet and
  // has at least one end: the packets that start and end on it.
  int startsAndEnds() const;

  vbPage() = default;
  vbPage(const vbPage&) = delete;
  vbPage& operator=(const vbPage&) = delete;

 private:
  friend class vbFile;
  std::vector<uint8_t> segStore, bodyStore;
};

// Random access to the pages of a file through one window.
class vbFile {
 public:
  vbFile(io::ReadableFile* r, int64_t size, size_t window = kVbWindow);

  int64_t size() const { return size_; }

  // Up to n bytes at off (at least one), from the window, which is refilled
  // from off when it does not hold them. io::Eof() at or beyond the end of
  // the file and when the file reports its end; a read error otherwise.
  Result<std::span<const uint8_t>> at(int64_t off, size_t n);
  // Reads and verifies the page at off. With copy its lacing values and body
  // go to the page's own storage, else they are views into the window.
  // errVbBadPage() or io::UnexpectedEOF() for what is no whole valid page.
  Status pageAt(int64_t off, vbPage& p, bool copy);
  // The first valid page that starts at or after from and before limit (it
  // may extend beyond limit); io::Eof() when there is none.
  Status syncFrom(int64_t from, int64_t limit, vbPage& p, bool copy);

  // Times the window was refilled (for the tests of the window's use).
  int64_t refills = 0;

 private:
  io::ReadableFile* r_;
  int64_t size_;
  std::vector<uint8_t> buf_;
  int64_t bufOff_ = 0;
  size_t bufLen_ = 0;
};

// The last page of the file that pred accepts: windows of 64 KiB from the
// end backwards, the last accepted page of the first window that has one.
std::optional<vbPageHead> vbLastPage(vbFile& f, const std::function<bool(const vbPage&)>& pred);

// Where decoding starts for a target granule position: a page of the serial,
// after the first audio page audioOff, with a granule at or below the target
// and at least one packet that starts and ends on it.
struct vbSeekPoint {
  int64_t off = 0;
  int64_t granule = 0;
};
std::optional<vbSeekPoint> vbSeekPage(vbFile& f, uint32_t serial, int64_t audioOff, int64_t target);

// One packet of the stream.
struct vbPacket {
  std::span<const uint8_t> data;  // valid until the next call
  int64_t granule = -1;           // of the page on which it ends
  bool last = false;              // the last packet that ends on that page
  bool eos = false;               // that page ends the stream
  bool lost = false;              // packets were lost before this one
};

// The packets of one logical stream.
class vbDemux {
 public:
  vbDemux(vbFile* f, uint32_t serial, int64_t start);

  // The next packet; io::Eof() at the end of the stream or of the file (a
  // read error of the file also ends the stream).
  Result<vbPacket> nextPacket();

  // Goes on from the page at off: the partial packet, the sequence tracking
  // and the loss mark are dropped, and so is the part of a packet that
  // continues onto that page. With resume, the page at off is entered at
  // that lacing index and body position instead.
  void restart(int64_t off);
  // Follows the stream of serial from the page at off.
  void bind(uint32_t serial, int64_t off);
  void restartAt(int64_t off, size_t seg, size_t bodyPos);

  // The current page and the position in it (where the next packet starts).
  bool loaded() const { return loaded_; }
  int64_t pageOff() const { return page_.off; }
  size_t segIdx() const { return segIdx_; }
  size_t bodyPos() const { return bodyPos_; }

  // Test seam: packets longer than this are dropped.
  size_t maxPacket = kVbMaxPacket;

 private:
  Status loadNext();

  vbFile* f_;
  uint32_t serial_;
  int64_t next_;
  // The current page, a view into the file's window as it was after
  // refills_ refills.
  vbPage page_;
  int64_t refills_ = 0;
  bool loaded_ = false;
  size_t segIdx_ = 0;
  size_t bodyPos_ = 0;
  std::vector<uint8_t> partial_;
  bool inPart_ = false;
  bool partialOut_ = false;  // partial_ was handed out by the last call
  uint32_t lastSeq_ = 0;
  bool haveSeq_ = false;
  bool dropCont_ = false;
  bool lost_ = false;
  bool ended_ = false;
  bool resume_ = false;
  int64_t resumeOff_ = 0;
  size_t resumeSeg_ = 0, resumeBody_ = 0;
};

}  // namespace sumbra::decode
