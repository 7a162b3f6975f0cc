#include "core/audioprint/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/audioprint/mp3frames.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/flac/flac.h"

namespace sumbra::audioprint {
namespace {

// No format that these readers take can state a faster rate (WAV's field is
// 32 bits); a larger one, from a damaged AIFF rate, would only make the
// averaging ring huge.
constexpr int64_t kMaxRate = std::numeric_limits<uint32_t>::max();

// WAV and AIFF are read through small buffers, one frame at a time.
constexpr size_t kPCMBuffer = 4096;

}  // namespace

const Error& errFormat() {
  static const Error e = Error::Plain("audioprint: format non pris en charge");
  return e;
}

const Error& errEnough() {
  static const Error e = Error::Plain("audioprint: assez lu");
  return e;
}

bool Decodable(std::string_view path) {
  const std::string ext = LowerPathExt(path, kAnySlash);
  for (const char* e : {".mp3", ".flac", ".ogg", ".oga", ".wav", ".aif", ".aiff", ".aifc"}) {
    if (ext == e) return true;
  }
  return false;
}

Status mixer::start(int64_t rate) {
  if (rate <= 0 || rate > kMaxRate) return errFormat();
  rate_ = rate;
  step_ = double(rate) / kSampleRate;
  w_ = std::max(1, int(std::round(step_)));  // halves away from zero
  ring_.assign(size_t(w_), 0.0);
  slot_ = 0;
  sum_ = 0;
  pos_ = 0;
  count_ = 0;
  prev_ = 0;
  out_.clear();
  return Ok();
}

Status decodeFLAC(io::ReadableFile& f, mixer& m) {
  auto dec = flac::Decoder::Open(f);
  if (!dec) return dec.error();
  const flac::StreamInfo& info = (*dec)->Info;
  if (Status st = m.start(info.SampleRate); !st) return st;
  const double scale = std::ldexp(1.0, info.BitsPerSample - 1);
  flac::Frame frame;
  for (;;) {
    if (Status st = (*dec)->ReadFrame(frame); !st) {
      if (Is(st.error(), io::Eof())) return Ok();
      return st;
    }
    const size_t channels = frame.samples.size();
    if (channels == 0) continue;
    const size_t n = frame.samples[0].size();
    for (size_t i = 0; i < n; ++i) {
      int64_t sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += frame.samples[c][i];
      if (Status st = m.push(double(sum) / double(channels) / scale); !st) return st;
    }
  }
}

Result<std::vector<float>> DecodeFile(const std::string& path) {
  auto f = io::Open(path);
  if (!f) return f.error();
  io::ReadableFile& file = **f;
  mixer m;
  const std::string ext = LowerPathExt(path, kAnySlash);
  Status st;
  if (ext == ".flac") {
    st = decodeFLAC(file, m);
  } else if (ext == ".ogg" || ext == ".oga") {
    st = decodeVorbis(file, m);
  } else if (ext == ".wav") {
    bufReader r(file, kPCMBuffer);
    st = decodeWAV(r, m);
  } else if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") {
    bufReader r(file, kPCMBuffer);
    st = decodeAIFF(r, m);
  } else if (ext == ".mp3") {
    st = decodeMP3(file, m);
  } else {
    st = errFormat();
  }
  (void)file.Close();  // read only: nothing is lost when closing fails
  // A break after some audio still leaves a usable start of the recording.
  if (!st && !Is(st.error(), errEnough()) && m.output().empty()) return st.error();
  return std::move(m.output());
}

Result<std::optional<Print>> File(const std::string& path) {
  auto samples = DecodeFile(path);
  if (!samples) return samples.error();
  return Compute(*samples);
}

}  // namespace sumbra::audioprint
