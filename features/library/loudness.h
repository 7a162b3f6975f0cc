// Loudness gains and playback-problem notes of tracks. A gain is read from a
// file's ReplayGain or R128 tags during the scan, or measured by a client;
// one read from the tags always wins. The problem note is a client's short
// free text, cleared by the scan when the file changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}
class Libraries;

// Gains are valid strictly between these bounds (dB).
inline constexpr double kMinGainDB = -40;
inline constexpr double kMaxGainDB = 40;
// A finite gain strictly between the bounds.
bool validGainDB(double g);

// The longest problem note kept, in bytes.
inline constexpr size_t kMaxProblemBytes = 300;

// "gain.invalid" "gain invalide".
const Error& ErrGainInvalid();

// A ReplayGain text such as "-6.48 dB" ("db" in any case, a decimal comma
// and a leading "+" accepted) as a valid gain; nothing otherwise. Never
// depends on the process's locale.
std::optional<double> parseGainDB(std::string_view text);

// The track gain of a file's tags: REPLAYGAIN_TRACK_GAIN when valid, else
// R128_TRACK_GAIN (an integer in 1/256 dB relative to -23 LUFS, so 5 dB is
// added to meet the ReplayGain reference). `first` gives a tag's first value
// trimmed, or "" when the tag is absent.
std::optional<double> tagGain(const std::function<std::string(std::string_view)>& first);

// A note trimmed and cut to at most kMaxProblemBytes without splitting a
// UTF-8 character.
std::string clipProblem(std::string_view note);

// The gain and the problem note that a client sets on a track.
class Loudness {
 public:
  Loudness(sqlite::DB& db, Libraries& libraries);

  // A measured gain ("gain.invalid" outside the bounds); a gain read from
  // the track's tags stays and the call succeeds.
  Status SetTrackGain(const Ctx& ctx, int64_t id, double gain);
  // The note trimmed and clipped; an empty note clears it.
  Status SetTrackProblem(const Ctx& ctx, int64_t id, std::string_view note);

 private:
  sqlite::DB& db_;
  Libraries& libraries_;
};

// PUT /api/v1/tracks/{id}/gain and PUT /api/v1/tracks/{id}/problem.
void RegisterLoudnessRoutes(http::Mux& m, Loudness& loudness);

}  // namespace sumbra
