// Monkey's Audio, WavPack and Musepack files. The three share one tail: the
// audio, then an optional APEv2 tag, then an optional ID3v1 tag in the last
// 128 bytes. Monkey's Audio and Musepack files may begin with an ID3v2 tag,
// which is only stepped over. Writing replaces the tail and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/ape_id3v1.h"
#include "core/tags/apetag.h"
#include "core/tags/format.h"

namespace sumbra::tags {

struct ApeLayout {
  int64_t size = 0;
  bool hasID3v2 = false;
  int64_t id3v2End = 0;  // just past a leading ID3v2 tag; 0 without one
  int64_t v1At = -1;     // the ID3v1 tag, always size - 128, or -1
  ApeV1 v1;
  bool apeFound = false;
  ApeTag ape;
  int64_t apeAt = -1;
  int64_t apeSize = 0;  // up to the ID3v1 tag or the file end
  // Where a rewrite cuts: apeAt, or 32 bytes later when the footer announces
  // a header that is not there.
  int64_t apeCut = -1;

  // The audio between the leading ID3v2 tag and the tail tags. Never
  // negative, even when a footer claims more than the file holds.
  int64_t StreamLength() const;
  // Tags from the APE tag, else from the ID3v1 tag; pictures from the APE tag.
  Info TagsAndPictures() const;
};

Result<ApeLayout> ScanApeLayout(io::ReadableFile& r, int64_t size, bool lookForID3v2);

// Up to n bytes just after a leading ID3v2 tag (from 0 without one).
Result<std::vector<uint8_t>> HeadAfterID3v2(io::ReadableFile& r, int64_t n);
// The first offset from `from` where `pattern` stands, or -1 when it does not
// start within kFrameSearchSpan bytes.
Result<int64_t> FindForward(io::ReadableFile& r, int64_t size, std::string_view pattern,
                            int64_t from);

// Properties from each format's stream header. Malformed or missing headers
// give zero properties; only read errors fail, and a Monkey's Audio file
// whose descriptor is not within kFrameSearchSpan past its ID3v2 tag though
// the file goes on (ErrUnrecognized()).
Result<Properties> MonkeyProps(io::ReadableFile& r, const ApeLayout& l);
Result<Properties> WavPackProps(io::ReadableFile& r, const ApeLayout& l);
Result<Properties> MusepackProps(io::ReadableFile& r, const ApeLayout& l);

// A sub-block value of WavPack block data: the sample rate of id 0x27, the
// DSD rate shift of id 0x0E; 0 when absent.
uint32_t WvMeta(std::span<const uint8_t> data, uint8_t id);
// The sample count of a WavPack stream of unknown length, from the last
// complete frame before `end`.
Result<uint32_t> WavPackFinalIndex(io::ReadableFile& r, int64_t end);

// Length and bit rate from sample frames, a rate and the stream's bytes.
void ApeLengthRule(Properties& p, uint64_t frames, double rate, int64_t bytes);

Result<Info> ReadMonkey(io::ReadableFile& r, int64_t size,
                        PictureRead pictures = PictureRead::kWhole);
Result<Info> ReadWavPack(io::ReadableFile& r, int64_t size,
                         PictureRead pictures = PictureRead::kWhole);
Result<Info> ReadMusepack(io::ReadableFile& r, int64_t size,
                          PictureRead pictures = PictureRead::kWhole);
Status WriteApeFamily(const WriteSource& src, const Edit& e, bool lookForID3v2,
                      const RewriteTo& to);
// Hands to `to` the bytes of the file, with those from `cut` on replaced by
// `tail`; nothing when they are already in place.
Status RewriteTail(const WriteSource& src, int64_t cut, std::span<const uint8_t> tail,
                   const RewriteTo& to);

bool SniffMonkey(io::ReadableFile& f, std::span<const uint8_t> head);
bool SniffWavPack(io::ReadableFile& f, std::span<const uint8_t> head);
bool SniffMusepack(io::ReadableFile& f, std::span<const uint8_t> head);

}  // namespace sumbra::tags
