// The Ogg Vorbis decoder: 16-bit PCM in the WAV channel order from ".ogg"
// and ".oga" files. The Ogg layer, the header checks, the timeline of the
// granule positions (start and end trimming, silence for what was lost or
// does not decode), seeking and the conversion are ours; libvorbis decodes
// single packets and nothing else (it never sees a granule position, so it
// trims nothing on its own).
#pragma once

#include <vorbis/codec.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/decode.h"
#include "core/decode/vorbis_ogg.h"

namespace sumbra::decode {

// Output channel j is decoded channel vbReorder[channels - 1][j] (the Vorbis
// channel order to the WAV order).
extern const std::array<std::array<int, 8>, 8> vbReorder;

// The identification header's checks, on the whole packet.
Status vbCheckID(std::span<const uint8_t> packet);

// A sample of the packet decoder as a 16-bit value: rounded half to even
// after × 32768, limited to the 16-bit range; NaN gives 0.
int32_t vbToInt16(float v);

// n frames of the packet decoder's planar output to interleaved 16-bit
// values, as vbToInt16 gives them: out[i * ch + j] is src[j][i].
void vbConvert(const float* const* src, size_t ch, size_t n, int32_t* out);

// A vector that leaves the elements it grows by uninitialised (the decoded
// frames are written over them at once).
template <typename T>
struct vbNoInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = vbNoInit<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// The decoded frames of the packets that end on one page with a granule
// position, placed on the output timeline, with a run of silence where
// packets were lost or did not decode.
struct vbGroup {
  int64_t start = 0;                             // output position of the first frame
  std::vector<int32_t, vbNoInit<int32_t>> data;  // interleaved, in the WAV order
  int64_t zAt = -1;                              // data frame before which the silence run goes
  int64_t zN = 0;                                // frames of the silence run
};

class vorbisDecoder final : public Decoder {
 public:
  // Reads r, which the decoder owns once it has opened (closer).
  vorbisDecoder(io::ReadableFile* r, int64_t size);
  ~vorbisDecoder() override;
  vorbisDecoder(const vorbisDecoder&) = delete;
  vorbisDecoder& operator=(const vorbisDecoder&) = delete;

  int BitsPerSample() const override { return 16; }
  int Channels() const override { return ch; }
  Status Close() override;
  int64_t Length() const override { return length; }
  ReadResult Read(std::span<int32_t> dst) override;
  int SampleRate() const override { return rate; }
  Status SeekSample(int64_t frame) override;

  // What the tests look at.
  int64_t testBase() const { return base; }
  int64_t testStartTrim() const { return startTrim; }
  // Test seam: runs at the start of every Read and SeekSample; a fault it
  // raises is contained like any other.
  void (*testHook)() = nullptr;

 private:
  friend Result<std::unique_ptr<vorbisDecoder>> newVorbisDecoder(
      std::unique_ptr<io::ReadableFile>& file, int64_t size);
  Status readHeaders();
  Status findStart();
  void rewind();
  void restartOverlap();
  // Decodes one audio packet and appends its frames to the group; false when
  // the packet decoder refused it or faulted.
  bool decodePacket(std::span<const uint8_t> packet);
  Status decodeGroup(bool first);
  ReadResult readFrames(std::span<int32_t> dst);
  Status seekTo(int64_t frame);
  void emptyGroup(int64_t start);
  int64_t groupFrames() const { return int64_t(grp.data.size()) / ch; }

  vbFile f;
  std::unique_ptr<io::ReadableFile> closer;
  vbDemux dm;
  // The packet decoder's state, and which of its parts are set up.
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  bool dspReady = false;
  // The overlap was cleared: the next packet decoded only primes it.
  bool primeNext = false;
  int64_t packetNo = 0;
  int ch = 0;
  int rate = 0;
  std::span<const int> reorder;
  int64_t audioPageOff = 0;
  size_t audioSegIdx = 0, audioBodyPos = 0;
  int64_t base = 0;
  int64_t startTrim = 0;
  int64_t lastGran = 0;
  int64_t length = 0;
  vbGroup grp;
  int64_t gPos = 0;
  int64_t nextPos = 0;
  int64_t pos = 0;
  Error err;
  bool eof = false;
  int64_t okPkts = 0;
  int failRun = 0;
  uint32_t serial = 0;
  std::vector<uint32_t> bosSerials;
};

// Opens the decoder over the file (which stays in `file` on failure). A fault
// while opening becomes "vorbis: en-têtes illisibles (…)".
Result<std::unique_ptr<vorbisDecoder>> newVorbisDecoder(std::unique_ptr<io::ReadableFile>& file,
                                                        int64_t size);

// Test seam: runs while a decoder is being opened, after the headers; a fault
// it raises is contained like any other.
extern void (*vbOpenTestHook)();
// Test seam: runs before each audio packet goes to the packet decoder, with
// the packet's number from the first audio packet (counting every one
// decoded since opening); a fault it raises makes that packet fail.
extern void (*vbPacketTestHook)(int64_t n);

// The registry's entry "vorbis".
bool sniffVorbis(std::span<const uint8_t> head);
Result<std::unique_ptr<Decoder>> openVorbis(std::unique_ptr<io::ReadableFile>& file);

}  // namespace sumbra::decode
