#include "core/decoders/decoders.h"
#include "tools/sumbra-decode/source.h"

namespace sumbra::tool {
namespace {

class RegistrySource final : public Source {
 public:
  explicit RegistrySource(std::unique_ptr<decode::Decoder> dec) : dec_(std::move(dec)) {}
  ~RegistrySource() override { (void)dec_->Close(); }

  Format format() const override {
    return {dec_->SampleRate(), dec_->Channels(), dec_->BitsPerSample(), dec_->Length()};
  }
  Status Seek(int64_t frame) override { return dec_->SeekSample(frame); }
  decode::ReadResult Read(std::span<int32_t> dst) override { return dec_->Read(dst); }
  Status Close() override { return dec_->Close(); }

 private:
  std::unique_ptr<decode::Decoder> dec_;
};

}  // namespace

Result<std::unique_ptr<Source>> OpenRegistrySource(const std::string& path) {
  auto dec = decode::Open(path);
  if (!dec) return dec.error();
  return std::unique_ptr<Source>(std::make_unique<RegistrySource>(std::move(*dec)));
}

}  // namespace sumbra::tool
