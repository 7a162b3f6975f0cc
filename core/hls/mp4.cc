/*
 * Builds fragmented MP4 for one track by nesting lambdas: each box call appends a header, runs its
 * body on the same buffer and then fills in the size, so the code is laid out like the box tree.
 * initSegment describes the track but leaves the sample tables empty, because durations and sizes
 * travel in the trun of each segment. Both media segment functions share segmentHead, which writes
 * everything up to the first sample byte. Base times and sample durations must be in the timescale
 * that initSegment stores in mdhd.
 */
#include "core/hls/mp4.h"

#include "core/base/bytes.h"
#include "core/hls/codec.h"
#include "core/hls/tracks.h"

namespace sumbra::hls {
namespace {

// These fields always come to 78 bytes, and the codec's own boxes have to follow directly, since a
// reader looks for them at that distance.
void visualEntry(mp4Writer& w, const Track& t) {
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.u16(0);
  w.u16(0);
  w.zeros(12);
  // Only 16 bits are kept, so a width of 70000 is stored as 4464.
  w.u16(uint64_t(uint32_t(t.Width)));
  w.u16(uint64_t(uint32_t(t.Height)));
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);  // frame_count
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
}

void audioEntry(mp4Writer& w, const Track& t) {
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(8);
  // A count of zero, the default of Track, or less is written as one channel.
  w.u16(t.Channels < 1 ? 1 : uint64_t(uint32_t(t.Channels)));
  w.u16(16);
  w.u16(0);
  w.u16(0);
  // 16.16 fixed point leaves 16 bits for whole hertz: 96000 loses its top bit and reads back as
  // 30464. The full rate is still found in mdhd.
  w.u32(uint64_t(t.timescale()) << 16);
}

// The ES descriptor inside esds.
void esds(mp4Writer& w, uint8_t objectType, uint8_t streamType, bytes specific) {
  // Each descriptor starts with its length, so they are built from the inside out. With a two-byte
  // `specific`, this one holds 13 + 7 = 20 bytes and the outer one 3 + 25 + 6 = 34.
  std::vector<uint8_t> config = {objectType, streamType, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> dsi = descriptor(5, specific);
  config.insert(config.end(), dsi.begin(), dsi.end());
  std::vector<uint8_t> es = {0, 0, 0};  // ES_ID, flags
  std::vector<uint8_t> dc = descriptor(4, config);
  es.insert(es.end(), dc.begin(), dc.end());
  std::vector<uint8_t> sl = descriptor(6, std::vector<uint8_t>{2});
  es.insert(es.end(), sl.begin(), sl.end());
  w.fullBox("esds", 0, 0, [&] { w.raw(descriptor(3, es)); });
}

}  // namespace

void mp4Writer::u16(uint64_t v) {
  uint8_t b[2];
  StoreU16be(b, uint16_t(v));
  buf_.insert(buf_.end(), b, b + 2);
}

void mp4Writer::u32(uint64_t v) {
  uint8_t b[4];
  StoreU32be(b, uint32_t(v));
  buf_.insert(buf_.end(), b, b + 4);
}

void mp4Writer::u64(uint64_t v) {
  uint8_t b[8];
  StoreU64be(b, v);
  buf_.insert(buf_.end(), b, b + 8);
}

// `start` is an index, not a pointer, because body() may reallocate the buffer. The size covers
// the header and whatever body() appended, so an empty body gives 8. `type` needs at least four
// characters.
void mp4Writer::box(std::string_view type, const std::function<void()>& body) {
  const size_t start = buf_.size();
  u32(0);
  buf_.insert(buf_.end(), type.begin(), type.begin() + 4);
  body();
  patch32(start, uint32_t(buf_.size() - start));
}

void mp4Writer::fullBox(std::string_view type, int version, uint32_t flags,
                        const std::function<void()>& body) {
  box(type, [&] {
    // The version takes the top byte, so flags must stay below 1 << 24: version 1 with 0x000F01
    // gives 0x01000F01.
    u32(uint32_t(version) << 24 | flags);
    body();
  });
}

void mp4Writer::matrix() {
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
}

// The four bytes must already exist, which is why callers append a zero u32 first and remember
// where it went.
void mp4Writer::patch32(size_t at, uint32_t v) { StoreU32be(buf_.data() + at, v); }

std::vector<uint8_t> descriptor(uint8_t tag, bytes payload) {
  const auto n = uint32_t(payload.size());
  // The length is split into groups of seven bits, highest first, and 0x80 marks that another
  // group follows: 300 is 2 * 128 + 44, hence 0x80 0x80 0x82 0x2C. Payloads must be shorter than 1
  // << 28 bytes.
  const uint8_t head[5] = {tag, uint8_t(0x80 | ((n >> 21) & 0x7F)),
                           uint8_t(0x80 | ((n >> 14) & 0x7F)), uint8_t(0x80 | ((n >> 7) & 0x7F)),
                           uint8_t(n & 0x7F)};
  // Sized once and filled in place: growing a five-byte vector by the
  // payload made GCC 12 see a copy past its end.
  std::vector<uint8_t> out(sizeof head + payload.size());
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof head);
  return out;
}

uint16_t packLanguage(std::string_view language) {
  std::string code = iso639_2(language);
  if (code.size() != 3) code = "und";
  uint16_t v = 0;
  // A letter becomes its distance from 0x60, in five bits: "eng" is 5, 14, 7 and packs to 0x15C7.
  for (char c : code) v = uint16_t(v << 5 | (uint8_t(uint8_t(c) - 0x60) & 0x1F));
  return v;
}

void sampleEntry(mp4Writer& w, const Track& t) {
  switch (codec(t)) {
    case kAVC:
      w.box("avc1", [&] {
        visualEntry(w, t);
        w.box("avcC", [&] { w.raw(t.Private); });
      });
      break;
    case kHEVC:
      w.box("hvc1", [&] {
        visualEntry(w, t);
        w.box("hvcC", [&] { w.raw(t.Private); });
      });
      break;
    case kMPEG2Video:
      w.box("mp4v", [&] {
        visualEntry(w, t);
        esds(w, 0x61, 0x11, t.Private);
        if (t.pixelAspect[0] > 0 && t.pixelAspect[1] > 0) {
          w.box("pasp", [&] {
            w.u32(uint32_t(t.pixelAspect[0]));
            w.u32(uint32_t(t.pixelAspect[1]));
          });
        }
      });
      break;
    case kAAC:
      w.box("mp4a", [&] {
        audioEntry(w, t);
        esds(w, 0x40, 0x15, aacConfig(t));
      });
      break;
    case kAC3:
      w.box("ac-3", [&] {
        audioEntry(w, t);
        // The configuration is derived from the first frame, so firstFrame must be filled before
        // the initialization segment is built.
        w.box("dac3", [&] { w.raw(dac3(t.firstFrame)); });
      });
      break;
    case kEAC3:
      w.box("ec-3", [&] {
        audioEntry(w, t);
        w.box("dec3", [&] { w.raw(dec3(t.firstFrame, t.SampleRate)); });
      });
      break;
    default:
      break;
  }
}

std::vector<uint8_t> initSegment(const Track& t) {
  const bool video = t.Type == 1;
  mp4Writer w;
  w.box("ftyp", [&] {
    w.raw(std::vector<uint8_t>{'i', 's', 'o', '6'});
    w.u32(0);
    w.raw(std::vector<uint8_t>{'i', 's', 'o', '6', 'm', 'p', '4', '1'});
  });
  w.box("moov", [&] {
    w.fullBox("mvhd", 0, 0, [&] {
      w.u32(0);
      w.u32(0);
      w.u32(1000);
      w.u32(0);
      w.u32(0x00010000);
      w.u16(0x0100);
      w.zeros(10);
      w.matrix();
      w.zeros(24);
      w.u32(2);  // next_track_ID
    });
    w.box("trak", [&] {
      w.fullBox("tkhd", 0, 3, [&] {
        w.u32(0);
        w.u32(0);
        w.u32(1);  // track_ID
        w.u32(0);
        w.u32(0);
        w.zeros(8);
        w.u16(0);
        w.u16(0);
        w.u16(video ? 0 : 0x0100);
        w.u16(0);
        w.matrix();
        // 16.16 fixed point, so 1920 becomes 0x07800000. The shift is done in 64 bits and u32 then
        // drops what overflows.
        w.u32(uint64_t(uint32_t(t.Width)) << 16);
        w.u32(uint64_t(uint32_t(t.Height)) << 16);
      });
      w.box("mdia", [&] {
        w.fullBox("mdhd", 0, 0, [&] {
          w.u32(0);
          w.u32(0);
          w.u32(t.timescale());
          w.u32(0);
          w.u16(packLanguage(t.Language));
          w.u16(0);
        });
        w.fullBox("hdlr", 0, 0, [&] {
          w.u32(0);
          w.raw(std::vector<uint8_t>(video ? std::vector<uint8_t>{'v', 'i', 'd', 'e'}
                                           : std::vector<uint8_t>{'s', 'o', 'u', 'n'}));
          w.zeros(12);
          w.raw(std::vector<uint8_t>{'S', 'u', 'm', 'b', 'r', 'a', 0});
        });
        w.box("minf", [&] {
          if (video) {
            w.fullBox("vmhd", 0, 1, [&] { w.zeros(8); });
          } else {
            w.fullBox("smhd", 0, 0, [&] { w.zeros(4); });
          }
          w.box("dinf", [&] {
            w.fullBox("dref", 0, 0, [&] {
              w.u32(1);
              w.fullBox("url ", 0, 1, [] {});
            });
          });
          w.box("stbl", [&] {
            w.fullBox("stsd", 0, 0, [&] {
              // Written before the entry itself, so the count is 1 even when sampleEntry appends
              // nothing.
              w.u32(1);
              sampleEntry(w, t);
            });
            w.fullBox("stts", 0, 0, [&] { w.u32(0); });
            w.fullBox("stsc", 0, 0, [&] { w.u32(0); });
            w.fullBox("stsz", 0, 0, [&] {
              w.u32(0);
              w.u32(0);
            });
            w.fullBox("stco", 0, 0, [&] { w.u32(0); });
          });
        });
      });
    });
    w.box("mvex", [&] {
      w.fullBox("trex", 0, 0, [&] {
        w.u32(1);
        w.u32(1);
        w.u32(0);
        w.u32(0);
        w.u32(0);
      });
    });
  });
  // bytes() returns a reference; without the move the whole buffer would be copied.
  return std::move(w.bytes());
}

namespace {

// moof and the head of mdat; `whole` reserves room for the samples too.
mp4Writer segmentHead(uint32_t sequence, uint64_t baseTime, const std::vector<sample>& samples,
                      bool video, bool whole) {
  size_t data = 0;
  for (const sample& s : samples) data += s.data.size();
  mp4Writer w;
  // The fixed parts take 96 bytes, well within the 200, and a trun record takes 16 bytes for video
  // or 8 for audio.
  w.bytes().reserve(200 + samples.size() * (video ? 16 : 8) + (whole ? data : 0));
  size_t offsetAt = 0;
  w.box("moof", [&] {
    w.fullBox("mfhd", 0, 0, [&] { w.u32(sequence); });
    w.box("traf", [&] {
      w.fullBox("tfhd", 0, 0x020000, [&] { w.u32(1); });
      w.fullBox("tfdt", 1, 0, [&] { w.u64(baseTime); });
      // The audio form leaves out `key` and `cto`. Version 1 makes the composition offset signed,
      // so -3600 can be stored.
      w.fullBox("trun", video ? 1 : 0, video ? 0x000F01 : 0x000301, [&] {
        w.u32(samples.size());
        offsetAt = w.size();
        w.u32(0);
        for (const sample& s : samples) {
          w.u32(s.duration);
          w.u32(s.data.size());
          if (video) {
            w.u32(s.key ? 0x02000000 : 0x01010000);
            w.u32(uint32_t(s.cto));
          }
        }
      });
    });
  });
  const size_t moofSize = w.size();
  // The offset counts from the start of moof, which is byte 0 of this buffer, and the 8 skips the
  // mdat header. Two audio samples give a moof of 88 + 16 = 104 bytes and an offset of 112.
  w.patch32(offsetAt, uint32_t(moofSize + 8));
  // Counts the sample bytes even when the caller sends them separately. The sum must fit in 32
  // bits.
  w.u32(8 + data);
  w.raw(std::vector<uint8_t>{'m', 'd', 'a', 't'});
  return w;
}

}  // namespace

std::vector<uint8_t> mediaSegmentHead(uint32_t sequence, uint64_t baseTime,
                                      const std::vector<sample>& samples, bool video) {
  return std::move(segmentHead(sequence, baseTime, samples, video, false).bytes());
}

std::vector<uint8_t> mediaSegment(uint32_t sequence, uint64_t baseTime,
                                  const std::vector<sample>& samples, bool video) {
  mp4Writer w = segmentHead(sequence, baseTime, samples, video, true);
  for (const sample& s : samples) w.raw(s.data);
  return std::move(w.bytes());
}

}  // namespace sumbra::hls
