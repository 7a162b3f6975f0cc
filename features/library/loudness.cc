#include "features/library/loudness.h"

#include <charconv>
#include <cmath>

#include "core/base/text.h"
#include "core/msg/error.h"

namespace sumbra {
namespace {

// A decimal integer with an optional sign, digits only.
std::optional<int64_t> SignedInteger(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool validGainDB(double g) { return std::isfinite(g) && g > kMinGainDB && g < kMaxGainDB; }

const Error& ErrGainInvalid() {
  static const Error e = msg::New("gain.invalid", "gain invalide").As(ErrorCategory::kInvalid);
  return e;
}

std::optional<double> parseGainDB(std::string_view text) {
  std::string s(TrimSpace(ToLowerASCII(text)));
  if (s.ends_with("db")) s = std::string(TrimSpace(std::string_view(s).substr(0, s.size() - 2)));
  if (s.empty()) return std::nullopt;
  if (s[0] == '+' && s.size() > 1) s.erase(0, 1);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  // from_chars reads the C locale's form whatever the process's locale is.
  double g = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), g);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!validGainDB(g)) return std::nullopt;
  return g;
}

std::optional<double> tagGain(const std::function<std::string(std::string_view)>& first) {
  if (auto g = parseGainDB(first("REPLAYGAIN_TRACK_GAIN"))) return g;
  std::string r128(TrimSpace(first("R128_TRACK_GAIN")));
  auto q = SignedInteger(r128);
  if (!q) return std::nullopt;
  double g = static_cast<double>(*q) / 256 + 5;
  if (!validGainDB(g)) return std::nullopt;
  return g;
}

std::string clipProblem(std::string_view note) {
  note = TrimSpace(note);
  if (note.size() <= kMaxProblemBytes) return std::string(note);
  size_t n = kMaxProblemBytes;
  // Back to the first byte of the character that the cut would split.
  for (int back = 0; back < 3 && n > 0 && (static_cast<uint8_t>(note[n]) & 0xC0) == 0x80; ++back) {
    --n;
  }
  return std::string(note.substr(0, n));
}

}  // namespace sumbra
