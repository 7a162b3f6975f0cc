// Fragmented MP4 (ISO/IEC 14496-12) for HLS: the initialization segment of
// one track and its media segments (moof + mdat), built in memory. Each file
// carries one track, whose track_ID is 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/hls/ebml.h"
#include "core/hls/media.h"

namespace sumbra::hls {

// A growing big-endian buffer; a box's size is patched in after its content.
class mp4Writer {
 public:
  // Values wider than the field keep their low bits.
  void u8(uint64_t v) { buf_.push_back(uint8_t(v)); }
  void u16(uint64_t v);
  void u32(uint64_t v);
  void u64(uint64_t v);
  void raw(bytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
  void box(std::string_view type, const std::function<void()>& body);
  void fullBox(std::string_view type, int version, uint32_t flags,
               const std::function<void()>& body);
  // The unity transformation matrix.
  void matrix();

  size_t size() const { return buf_.size(); }
  // Overwrites the u32 at `at`.
  void patch32(size_t at, uint32_t v);
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

std::vector<uint8_t> initSegment(const Track& t);
// Appends the track's sample entry inside stsd (nothing for an unsupported codec).
void sampleEntry(mp4Writer& w, const Track& t);
// An MPEG-4 descriptor whose size always takes four bytes.
std::vector<uint8_t> descriptor(uint8_t tag, bytes payload);
uint16_t packLanguage(std::string_view language);
// moof and mdat of one segment; `video` selects the video form of trun.
std::vector<uint8_t> mediaSegment(uint32_t sequence, uint64_t baseTime,
                                  const std::vector<sample>& samples, bool video);
// The same without the samples' bytes, which follow it in their order.
std::vector<uint8_t> mediaSegmentHead(uint32_t sequence, uint64_t baseTime,
                                      const std::vector<sample>& samples, bool video);

}  // namespace sumbra::hls
