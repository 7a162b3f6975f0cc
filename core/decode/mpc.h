// The Musepack decoder (stream versions 7 and 8): the file behind an optional
// ID3v2 tag, the SV7 header or the SV8 packets, indexes of frames (SV7) and
// audio packets (SV8) built as decoding and seeking need them, the searches
// that find the stream again after damage, and 16-bit output. Damaged audio
// never stops decoding: a frame that does not parse, or that the index marks
// as lost, plays as silence. Only damage to the headers refuses a file.
//
// Internal to the decode module (and its tests); others reach it through the
// table of openers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/decode/decode.h"
#include "core/decode/mpc_frame.h"

namespace sumbra::decode {

// "decode: musepack : en-tête invalide"
const Error& errMusepackHeader();
// "decode: musepack : erreur interne", wrapped by the kept fault error.
const Error& errMusepackInternal();

// Size of an ID3v2 tag at the head (header and footer included): 0 when there
// is none, -1 when its size bytes are not syncsafe.
int64_t mpcID3Size(std::span<const uint8_t> head);
bool mpcSniff(std::span<const uint8_t> head);
// A synthesised sample as a delivered value: times 32768, rounded half away
// from zero, clipped to 16 bits.
int32_t mpcToPCM(double p);
// n samples of one channel, or of two interleaved, each as mpcToPCM gives it
// (eight or sixteen at a time where the processor has the vectors for it).
void mpcToPCMMono(const double* p, int32_t* out, int64_t n);
void mpcToPCMStereo(const double* l, const double* r, int32_t* out, int64_t n);
// On success the decoder has taken the file; on failure it is left in place.
Result<std::unique_ptr<Decoder>> mpcOpen(std::unique_ptr<io::ReadableFile>& file);

// The file through one cached window.
struct mpcSrc {
  static constexpr int64_t kWindow = 131072;

  io::ReadableFile* f = nullptr;
  int64_t size = 0;
  int64_t off = 0;
  std::vector<uint8_t> buf;

  // Up to n bytes at offset (fewer at the end of the file or after a read
  // error); the view lasts until the next get.
  std::span<const uint8_t> get(int64_t offset, int64_t n);
};

// An SV8 packet header.
struct mpcPacket {
  char key[2];
  int64_t size;  // the whole packet, header included
  int hlen;      // key and size bytes
  bool is(const char* k) const { return key[0] == k[0] && key[1] == k[1]; }
};

class mpcDecoder final : public Decoder {
 public:
  explicit mpcDecoder(io::ReadableFile* f, int64_t size);

  int BitsPerSample() const override { return 16; }
  int Channels() const override { return ch; }
  Status Close() override;
  int64_t Length() const override { return length; }
  ReadResult Read(std::span<int32_t> dst) override;
  int SampleRate() const override { return rate; }
  Status SeekSample(int64_t frame) override;

  Status openSV7(int64_t s);
  Status openSV8(int64_t s);
  Status readSH(std::span<const uint8_t> payload);
  void restart(int64_t a);

  // SV7: bytes of the stream from byte o after base7, each 32-bit word
  // reversed so that bits read most significant first; missing bytes are 0.
  void sv7bytes(int64_t o, int64_t n, std::vector<uint8_t>& out);
  // The 20-bit length field of the frame at bit p.
  uint32_t len7(int64_t p);
  void locate7(int64_t k);
  // The end of the frame at bit i when it checks out with a fresh state,
  // looking only at `region` (the stream's bytes from byte regionAt).
  std::optional<int64_t> check7(int64_t i, std::span<const uint8_t> region, int64_t regionAt);
  bool next7();

  std::optional<mpcPacket> pktHeader(int64_t offset);
  void locate8(int64_t k);
  bool endsWithSE(int64_t offset);
  bool openBlock8(int64_t k);
  bool parseWhole8();
  bool next8();

  bool produce();

  std::unique_ptr<io::ReadableFile> file;
  mpcSrc src;

  int sv = 0, rate = 0, ch = 0, maxBand = 0;
  bool msOn = false;
  int64_t length = 0, begSil = 0, frames = 0;

  // SV7 frame index (bit positions from base7; -1 marks a lost frame).
  int64_t base7 = 0, end7 = 0;
  std::vector<int64_t> pos7;
  int64_t cur7 = 0;
  bool chainEnd7 = false;
  double avgBits7 = 0;

  // SV8 packet index (file offsets of audio packets; -1 marks a lost block).
  int blockPwr = 0;
  std::vector<int64_t> ap;
  int64_t apTrunc = -1, apShort = -1, scan8 = 0;
  bool done8 = false;
  int64_t firstAP = 0;

  // The current SV8 block.
  std::vector<uint8_t> pkt;
  mpcBits pktBits;
  int64_t pktLeft = 0;
  bool pktKey = false, pktSilence = false;
  int64_t blk = 0;
  // A block of at most kWholeBlock frames is parsed whole when it is opened,
  // with the decoder's own state: that one parse both tests the block and
  // gives its frames, which then play from here. Each frame keeps the state
  // after it and the noise generator before it (a seek inside the block puts
  // the generator back where the frames played so far left it).
  static constexpr int64_t kWholeBlock = 64;
  bool whole = false;
  size_t wholeAt = 0;
  std::vector<mpcParse> wholeParse;
  std::vector<mpcFrame> wholeFrame;
  std::vector<mpcRand> wholeRnd;

  int64_t fi = 0;

  mpcParse parse;
  mpcFrame frame;
  mpcRand rnd;
  mpcSynth syn[2];
  mpcBandSamples y[2];
  double pcm[2][1152];

  int outPos = 0, outLen = 0;
  int64_t skip = 0, left = 0;
  int flush = 0;
  bool ended = false;

  Error err;
  bool closed = false;
  std::vector<uint8_t> tmp;

  // Scratch state of the test parses (SV7 candidates, SV8 blocks).
  mpcParse scratchParse;
  mpcFrame scratchFrame;

  // Test seam: the next Read or SeekSample raises an internal fault.
  bool faultForTest = false;
};

}  // namespace sumbra::decode
