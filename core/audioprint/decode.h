// The input of the fingerprints: the first 100 s of a file decoded by the
// reader of its format (MP3, FLAC, Ogg Vorbis, WAV, AIFF/AIFC), mixed down to
// mono, low-passed and resampled to 11025 Hz by one mixer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audioprint/audioprint.h"
#include "core/audioprint/bufio.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::audioprint {

// "audioprint: format non pris en charge": a kind of file, or a content, that
// the module does not read.
const Error& errFormat();
// "audioprint: assez lu": the mixer has made all the samples wanted. It never
// leaves DecodeFile, which counts it as success.
const Error& errEnough();

// Whether the extension of a path (from the last "." after the last "/" or
// "\", in any case) is one that DecodeFile reads.
bool Decodable(std::string_view path);

// Output samples of DecodeFile at most: 100 s at 11025 Hz.
inline constexpr size_t kMaxOutput = 1102500;

// Mono 32-bit float samples at 11025 Hz, at most kMaxOutput. A file that
// breaks after some audio gives what was decoded before the break; only a
// file of which nothing could be decoded fails.
Result<std::vector<float>> DecodeFile(const std::string& path);

// The print of a file (DecodeFile, then Compute): none, without an error,
// when its audio is too short or silent.
Result<std::optional<Print>> File(const std::string& path);

// Internals, open to the tests and the fuzz target.

// The mix-down to 11025 Hz: a moving average over about one output period of
// input samples, read at fractional input positions by linear interpolation
// between the averages at neighbouring inputs. The arithmetic is that of the
// stored prints: 64-bit floats in this order, rounded to 32 bits at the end.
class mixer {
 public:
  explicit mixer(size_t limit = kMaxOutput) : limit_(limit) {}

  // errFormat() for a rate of 0 or less, or above any rate a file can state.
  Status start(int64_t rate);
  bool started() const { return rate_ > 0; }

  // One mono input sample, nominally −1 … 1; errEnough() once the output
  // holds the limit.
  Status push(double x) {
    const double old = ring_[slot_];
    ring_[slot_] = x;
    if (++slot_ == ring_.size()) slot_ = 0;
    sum_ = (x - old) + sum_;
    const double avg = sum_ / double(w_);
    const double before = double(count_ - 1);
    while (pos_ <= double(count_)) {
      out_.push_back(float((avg - prev_) * (pos_ - before) + prev_));
      pos_ += step_;
      if (out_.size() >= limit_) return errEnough();
    }
    prev_ = avg;
    ++count_;
    return Ok();
  }

  int64_t rate() const { return rate_; }
  double step() const { return step_; }
  int w() const { return w_; }
  std::vector<float>& output() { return out_; }

 private:
  int64_t rate_ = 0;
  double step_ = 0;           // input samples per output sample
  double pos_ = 0;            // input position of the next output sample
  int64_t count_ = 0;         // inputs pushed so far
  std::vector<double> ring_;  // the last w_ inputs
  size_t slot_ = 0;           // ring_ entry of the oldest input: count_ mod w_
  double sum_ = 0;
  int w_ = 1;
  double prev_ = 0;  // the average at the previous input
  std::vector<float> out_;
  size_t limit_;
};

// The readers: each starts the mixer with the stream's rate and pushes one
// mono value per sample frame until the stream ends (success), the mixer has
// enough (errEnough()) or something fails.
Status decodeWAV(bufReader& r, mixer& m);
Status decodeAIFF(bufReader& r, mixer& m);
// Interleaved PCM frames of `size` bytes at most: integers of 8, 16, 24 or 32
// bits, or 32-bit floats. A frame cut by the end is dropped.
Status pcm(bufReader& r, uint64_t size, mixer& m, int channels, int bits, bool isFloat,
           bool bigEndian);
// An 80-bit extended float (AIFF sample rates); the sign is ignored.
double extended80(const uint8_t* b);
Status decodeFLAC(io::ReadableFile& f, mixer& m);
Status decodeVorbis(io::ReadableFile& f, mixer& m);

}  // namespace sumbra::audioprint
