#include "core/hls/media.h"

#include <algorithm>

#include "core/msg/error.h"

namespace sumbra::hls {

uint32_t Track::timescale() const {
  if (Type == 1) return 90000;
  // Rates below 1 Hz (and NaN) say nothing usable; rates beyond 32 bits keep
  // their low bits as the integer conversion of the format would.
  if (SampleRate >= 1) {
    if (SampleRate < 4294967296.0) return static_cast<uint32_t>(SampleRate);
    return static_cast<uint32_t>(static_cast<uint64_t>(std::min(SampleRate, 1.8e19)));
  }
  return 48000;
}

const Track* File::videoTrack() const {
  for (const Track& t : Tracks) {
    if (t.Type == 1) return &t;
  }
  return nullptr;
}

const Track* File::track(uint64_t number) const {
  for (const Track& t : Tracks) {
    if (t.Number == number) return &t;
  }
  return nullptr;
}

double File::Seconds(int64_t ticks) const {
  return static_cast<double>(ticks) * static_cast<double>(scale) / 1e9;
}

double File::DurationSeconds() const { return static_cast<double>(scale) * duration / 1e9; }

const Error& errInvalidEBML() {
  static const Error e = msg::New("mkv.ebml", "structure EBML invalide");
  return e;
}

const Error& errNoResource() {
  static const Error e = msg::New("hls.noResource", "ressource inconnue");
  return e;
}

}  // namespace sumbra::hls
