// The DSD decoder: one-bit Direct Stream Digital audio from DSF files and
// uncompressed DSDIFF (.dff) files, turned into 24-bit PCM at 88200 Hz (the
// 44.1 kHz family) or 96000 Hz (the 48 kHz family) by a two-stage decimating
// low-pass filter. The first stage reads the stream a byte (eight DSD
// samples) at a time through lookup tables; the second halves the rate with
// a 25 kHz low-pass. Every Read computes its frames from the DSD bytes around
// them, so no filter state is carried between calls and seeking is exact.
//
// Output values depend on the order of the floating-point sums to the last
// bit: the units of this decoder are built without contracted multiply-adds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/decode.h"

namespace sumbra::decode {

// What parsing a DSF or DSDIFF file yields.
struct dsdLayout {
  int ch = 0;             // 1 to 6 (DSF), 1 to 8 (DSDIFF)
  int64_t rate = 0;       // DSD samples per second, as the file gives it
  int64_t nBits = 0;      // one-bit samples per channel that are decoded
  int64_t dataOff = 0;    // file offset of the first byte of sound data
  int64_t block = 0;      // DSF bytes per channel block; 0: byte-interleaved (DSDIFF)
  bool lsbFirst = false;  // a byte's earliest sample is its least significant bit
  // Output channel i is fed by the file's channel chanOrder[i].
  std::vector<int> chanOrder;
};

// One first-stage table: the values of the 256 bytes. The padding keeps the
// tables off a power-of-two stride, at which the same entry of every table
// would fall into one cache set.
struct dsdTable {
  std::array<double, 256> v;
  double pad[8];
  double operator[](size_t i) const { return v[i]; }
  double& operator[](size_t i) { return v[i]; }
};

// The two-stage decimation filter of one pair of DSD rate and output rate;
// immutable once built and shared by every decoder that needs it.
struct dsdFilter {
  int r1 = 0;  // first-stage decimation: DSD rate / (2 × output rate)
  int n1 = 0;  // first-stage taps, a multiple of 16
  // lut[g][v]: the first-stage taps 8g … 8g+7 applied to the eight samples
  // of byte value v (most significant bit first), n1/8 tables.
  std::vector<dsdTable> lut;
  std::vector<double> h1;  // the n1 first-stage taps
  std::vector<double> h2;  // the second-stage taps, an odd count
  int half = 0;            // (h2.size() - 1) / 2
};

// Frames that one Read delivers at most.
inline constexpr int64_t kDSDMaxFrames = 4096;

class dsdDecoder final : public Decoder {
 public:
  dsdDecoder(std::unique_ptr<io::ReadableFile> file, int64_t size, dsdLayout layout,
             const dsdFilter& filter, int out);

  int BitsPerSample() const override { return 24; }
  int Channels() const override { return l.ch; }
  Status Close() override;
  int64_t Length() const override { return length; }
  ReadResult Read(std::span<int32_t> dst) override;
  int SampleRate() const override { return out; }
  Status SeekSample(int64_t frame) override;

  const dsdLayout& layout() const { return l; }
  const dsdFilter& filter() const { return flt; }

  // Test seams. testHook runs at the start of every channel's computation,
  // on the thread that computes it; a fault it raises is contained like any
  // other. useWorkers off computes every channel on the calling thread;
  // workerReads counts the reads whose channels ran on workers.
  std::function<void(int channel)> testHook;
  bool useWorkers = true;
  int64_t workerReads = 0;

 private:
  ReadResult readFrames(std::span<int32_t> dst);
  Status loadBytes(int64_t start, int64_t end);
  void channelOut(int k, std::vector<double>& y1, int64_t c, int64_t d, int64_t n,
                  std::span<int32_t> dst) const;
  double edgeY1(std::span<const uint8_t> bytes, int64_t d, int64_t e) const;

  io::ReadableFile* r;
  int64_t size;
  std::unique_ptr<io::ReadableFile> closer;
  dsdLayout l;
  const dsdFilter& flt;
  int out;
  int64_t length;
  int64_t pos = 0;
  Error err;
  std::vector<uint8_t> raw;
  std::vector<std::vector<uint8_t>> chb;
  std::vector<std::vector<double>> y1s;
  std::array<uint8_t, 256> rev;
};

// Builds a decoder over the file, the container chosen by its first four
// bytes. On success the decoder has taken the file out of `file`; on failure
// the file stays there. A fault while building becomes "dsd: en-tête
// illisible (…)".
Result<std::unique_ptr<dsdDecoder>> newDSDDecoder(std::unique_ptr<io::ReadableFile>& file,
                                                  int64_t size);

Result<dsdLayout> dsdParseDSF(io::ReadableFile& r, int64_t size);
Result<dsdLayout> dsdParseDFF(io::ReadableFile& r, int64_t size);

// Output rank of a DSDIFF channel id: left, right, centre, low-frequency,
// surround left, surround right, then any other id (100).
int dsdChannelRank(std::string_view id);

// The filter of a pair of rates, from the process-wide cache or designed now.
// The cache's lock is held through a design, so concurrent openings at one
// rate design it once; entries are never removed.
const dsdFilter& dsdGetFilter(int64_t rate, int64_t out);
// A windowed-sinc low-pass (Kaiser window, β = 13.36726) of `taps` taps with
// cut-off fc at sample rate fs, scaled to unity gain at 0 Hz.
std::vector<double> dsdDesign(int taps, double fc, double fs);
// The cache key of a filter.
int64_t dsdFilterKey(int64_t r1, int64_t out);
// Test seam: how many times the filter of a key was designed (0 or 1).
int dsdFilterBuilds(int64_t key);
// Test seam: runs while a decoder is being built, after parsing; a fault it
// raises is contained like any other.
extern std::function<void()> dsdBuildTestHook;

// The two sums of the conversion: four partial sums by index modulo 4 (the
// indices after the last whole group of four go to the first), returned as
// (S2 + S3) + (S0 + S1).
double dsdLutSum(std::span<const dsdTable> lut, std::span<const uint8_t> bytes);
double dsdDot(std::span<const double> taps, std::span<const double> values);
// out[j] = dsdLutSum(lut, bytes from j × stride) and dsdDot(taps, values from
// j × stride), value for value the same, for every j of out.
void dsdLutSums(std::span<const dsdTable> lut, std::span<const uint8_t> bytes, size_t stride,
                std::span<double> out);
void dsdDots(std::span<const double> taps, std::span<const double> values, size_t stride,
             std::span<double> out);

// The registry's entries "dsf" and "dff".
Result<std::unique_ptr<Decoder>> openDSD(std::unique_ptr<io::ReadableFile>& file);

}  // namespace sumbra::decode
