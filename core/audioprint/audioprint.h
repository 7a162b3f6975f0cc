// Acoustic fingerprints: a print of the first seconds of a recording that
// stays the same across formats, bit rates, levels and a few seconds of
// silence in front, and the score that tells two prints of one recording from
// prints of two.
//
// The bits of a print depend on the exact floating-point arithmetic below
// (stored prints are compared with fresh ones), so the module is built without
// contraction into fused multiply-adds and without fast-math.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sumbra::audioprint {

// One word of each list per analysis step after the first.
struct Print {
  // Bit k is 1 when the energy difference between bands k and k+1 grew since
  // the previous step.
  std::vector<uint32_t> Values;
  // Exactly 8 bits set: the bits of the matching value whose difference was
  // smallest in magnitude, the least reliable ones.
  std::vector<uint32_t> Weak;

  bool operator==(const Print&) const = default;
};

inline constexpr int kSampleRate = 11025;     // of the input, mono
inline constexpr int kWindow = 4096;          // samples of one analysis window (Hann)
inline constexpr int kStep = 512;             // samples between windows
inline constexpr int kMinSamples = 36864;     // fewer give no print
inline constexpr int kBands = 33;             // 300 Hz to 2000 Hz, logarithmic
inline constexpr double kAudible = 1e-6;      // band energy that counts as sound
inline constexpr int kWeakBits = 8;           // weak bits per value
inline constexpr int kMaxOffset = 260;        // steps tried either way by Similarity
inline constexpr int kMinOverlap = 430;       // values, about 20 s
inline constexpr int kBlock = 108;            // values per block of the final score
inline constexpr uint8_t kStoredVersion = 2;  // first byte of the stored form

// The print of mono samples at 11025 Hz (nominally −1 … 1); none when there
// are fewer than kMinSamples or no window holds sound.
std::optional<Print> Compute(std::span<const float> samples);

// The agreement of the reliable bits of two prints at their best alignment,
// from 0 to 1; 0 when either is missing or they cannot be compared.
double Similarity(const std::optional<Print>& a, const std::optional<Print>& b);

// A print from its stored form: the version byte 2, then each value and its
// weak mask as unsigned 32-bit little-endian words. None for anything else.
std::optional<Print> DecodeBytes(std::span<const uint8_t> bytes);

// Internals, open to the tests.

// The band edges as transform bins: band j covers bins edge[j] … edge[j+1]−1.
const std::vector<int>& bandEdges();
// An in-place forward transform of kWindow points: iterative radix-2
// decimation in time, bit-reversed input order, each stage's twiddles carried
// by repeated multiplication with the stage's step factor.
void fft(double* re, double* im);
// The mask of the 8 differences smallest in magnitude; ties go to the lowest
// bit.
uint32_t weakest(const double* d);

}  // namespace sumbra::audioprint
