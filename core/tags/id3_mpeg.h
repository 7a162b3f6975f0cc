// MPEG audio (MPEG-1, 2 and 2.5, Layers I to III) and AAC in ADTS framing: a
// bare stream of frames with an ID3v2 tag before it and an APE tag and an
// ID3v1 tag after it, each optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_v1.h"
#include "core/tags/id3_v2.h"

namespace sumbra::tags {

struct MpegHeader {
  bool valid = false;
  int version = 0;          // version bits: 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  int layer = 0;            // 1 to 3, 0 for ADTS
  uint32_t bitRate = 0;     // kbit/s
  uint32_t sampleRate = 0;  // Hz
  int channelMode = 0;      // 3 = mono
  int channelConfig = 0;    // ADTS only
  uint32_t frameLength = 0;
  uint32_t samplesPerFrame = 0;
};

// Decodes the frame header at pos; with `check`, it must also be followed at
// pos + frame length by a header that agrees with it (a confirmed header).
MpegHeader MpegHeaderAt(const Id3Src& src, int64_t pos, bool check);
// Position of the first confirmed frame from pos, or -1; the search looks
// kFrameSearchSpan bytes far.
int64_t MpegNextFrame(const Id3Src& src, int64_t pos);
// End of the last confirmed frame that starts before pos - 1, or -1; the
// search looks back to the file's start.
int64_t MpegPrevFrameEnd(const Id3Src& src, int64_t pos);
// Position of an ID3v2 tag met before the first confirmed frame, or -1; the
// search looks kFrameSearchSpan bytes from the start. `framesAbsent`, when
// given, is set when the search ran to the end of the file or of its span
// without meeting a frame either.
int64_t MpegFindID3v2(const Id3Src& src, bool* framesAbsent = nullptr);
int64_t MpegFindID3v1(const Id3Src& src);
struct ApeLocation {
  int64_t loc = -1;
  int64_t size = 0;
};
ApeLocation MpegFindAPE(const Id3Src& src, int64_t end);

struct Id3Xing {
  uint32_t frames = 0;
  uint32_t bytes = 0;
  bool found = false;
};
// The frame and byte counts of a Xing, Info or VBRI header in a first frame.
Id3Xing Id3XingOf(std::span<const uint8_t> frame);

struct Id3MpegLayout {
  int64_t size = 0;
  int64_t v2Loc = -1, v2Size = 0;
  std::optional<Id3v2Tag> v2;
  int64_t v1Loc = -1;
  std::optional<Id3v1> v1;
  int64_t apeLoc = -1, apeSize = 0;
  TagMap apeTags;
  std::vector<Picture> apePics;
  bool apeKnown = false;
  // No tag and no confirmed frame within the span searched from the start.
  bool framesAbsent = false;

  bool ApeEmpty() const { return apeTags.empty() && apePics.empty(); }
  TagMap Tags() const;
  // ErrUnrecognized() when no frame starts within kFrameSearchSpan past the
  // leading tag though the file goes on; all 0 for a shorter file without
  // any.
  Result<Properties> Props(const Id3Src& src) const;
};

// With PictureRead::kCounted the layout is for reading only (id3_v2.h).
Result<Id3MpegLayout> Id3MpegLoad(io::ReadableFile& r, int64_t size,
                                  PictureRead pictures = PictureRead::kWhole);

bool Id3MpegSniff(io::ReadableFile& f, std::span<const uint8_t> head);
Result<Info> Id3MpegRead(io::ReadableFile& r, int64_t size,
                         PictureRead pictures = PictureRead::kWhole);
Status Id3MpegWrite(const WriteSource& src, const Edit& e, const RewriteTo& to);

}  // namespace sumbra::tags
