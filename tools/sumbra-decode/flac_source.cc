#include <algorithm>

#include "core/flac/flac.h"
#include "tools/sumbra-decode/source.h"

namespace sumbra::tool {
namespace {

// Reads frame by frame, as the stream of a CUE part cut from a FLAC image
// does: after a seek, frames that end at or before the wanted sample are
// skipped and the first kept frame is placed by its first sample number.
class FLACSource final : public Source {
 public:
  FLACSource(std::unique_ptr<io::ReadableFile> file, std::unique_ptr<flac::Decoder> dec)
      : file_(std::move(file)), dec_(std::move(dec)) {}
  ~FLACSource() override {
    dec_.reset();
    if (file_) (void)file_->Close();
  }

  Format format() const override {
    const flac::StreamInfo& in = dec_->Info;
    return {in.SampleRate, in.Channels, in.BitsPerSample, in.TotalSamples};
  }

  Status Seek(int64_t frame) override {
    want_ = frame;
    used_ = frame_.blockSize();  // drop what is held
    return dec_->SeekSample(frame);
  }

  decode::ReadResult Read(std::span<int32_t> dst) override {
    const size_t ch = size_t(dec_->Info.Channels);
    while (used_ >= frame_.blockSize()) {
      if (Status st = dec_->ReadFrame(frame_); !st) return {0, st.error()};
      int64_t end = frame_.first + frame_.blockSize();
      if (end <= want_) {
        used_ = frame_.blockSize();
        continue;
      }
      used_ = int(std::max<int64_t>(0, want_ - frame_.first));
      want_ = 0;
    }
    size_t frames = std::min(dst.size() / ch, size_t(frame_.blockSize() - used_));
    for (size_t c = 0; c < ch; ++c) {
      const int32_t* s = frame_.samples[c].data() + used_;
      for (size_t i = 0; i < frames; ++i) dst[i * ch + c] = s[i];
    }
    used_ += int(frames);
    return {frames * ch, Error()};
  }

  Status Close() override {
    dec_.reset();
    auto f = std::move(file_);
    return f ? f->Close() : Ok();
  }

 private:
  std::unique_ptr<io::ReadableFile> file_;
  std::unique_ptr<flac::Decoder> dec_;
  flac::Frame frame_;
  int used_ = 0;      // samples of frame_ already delivered
  int64_t want_ = 0;  // first sample wanted after a seek
};

}  // namespace

Result<std::unique_ptr<Source>> OpenFLACSource(const std::string& path) {
  auto file = io::Open(path);
  if (!file) return file.error();
  auto dec = flac::Decoder::Open(**file);
  if (!dec) {
    (void)(*file)->Close();
    return dec.error();
  }
  return std::unique_ptr<Source>(std::make_unique<FLACSource>(std::move(*file), std::move(*dec)));
}

}  // namespace sumbra::tool
