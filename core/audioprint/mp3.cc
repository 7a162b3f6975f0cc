// MP3 through the platform's decoder (libmpg123), fed with the frames of the
// filter, and the decoding loop with its recoveries.
#include <mpg123.h>

#include <string>

#include "core/audioprint/mp3frames.h"

namespace sumbra::audioprint {
namespace {

// PCM bytes asked of the decoder per read: 4096 stereo 16-bit sample frames.
constexpr size_t kPCMBlock = 16384;
// Filter bytes handed to the decoder when it asks for more.
constexpr size_t kFeedBytes = 16384;
// Reads of nothing, without an error, before a decoder counts as stuck.
constexpr int kMaxEmptyReads = 100;

Error mpg123Error(mpg123_handle* mh, int rc) {
  const char* text = mh != nullptr ? mpg123_strerror(mh) : mpg123_plain_strerror(rc);
  return Error::Plain(std::string("audioprint: MP3 illisible (") + text + ")");
}

class mpg123Decoder final : public mp3Decoder {
 public:
  explicit mpg123Decoder(mp3Frames& src) : src_(&src), feed_(kFeedBytes) {}
  ~mpg123Decoder() override {
    if (mh_ != nullptr) mpg123_delete(mh_);
  }

  Status init() {
    int rc = MPG123_OK;
    mh_ = mpg123_new(nullptr, &rc);
    if (mh_ == nullptr) return mpg123Error(nullptr, rc);
    // Whole frames come from the filter, so each can be decoded as soon as
    // it is fed; the output is always signed 16-bit stereo at the stream's
    // own rate (a mono stream is duplicated), as the mix expects.
    const long flags = MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_NO_READAHEAD;
    if (mpg123_param(mh_, MPG123_ADD_FLAGS, flags, 0) != MPG123_OK ||
        mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0) != MPG123_OK ||
        mpg123_format_none(mh_) != MPG123_OK) {
      return mpg123Error(mh_, MPG123_ERR);
    }
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) {
      if (mpg123_format(mh_, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK) {
        return mpg123Error(mh_, MPG123_ERR);
      }
    }
    if (mpg123_open_feed(mh_) != MPG123_OK) return mpg123Error(mh_, MPG123_ERR);
    // Read until the stream's format is known; no sample comes before it.
    long rate = 0;
    int channels = 0, encoding = 0;
    for (;;) {
      int r = mpg123_getformat(mh_, &rate, &channels, &encoding);
      if (r == MPG123_OK) break;
      if (r != MPG123_NEED_MORE) return mpg123Error(mh_, r);
      if (Status st = feed(); !st) return st;
    }
    if (channels != 2 || encoding != MPG123_ENC_SIGNED_16) return errFormat();
    rate_ = int(rate);
    return Ok();
  }

  int sampleRate() const override { return rate_; }

  io::ReadResult Read(std::span<uint8_t> dst) override {
    size_t n = 0;
    while (n < dst.size()) {
      size_t done = 0;
      int r = mpg123_read(mh_, dst.data() + n, dst.size() - n, &done);
      n += done;
      if (r == MPG123_NEED_MORE) {
        if (Status st = feed(); !st) return {n, st.error()};
      } else if (r != MPG123_OK && r != MPG123_NEW_FORMAT && r != MPG123_DONE) {
        return {n, mpg123Error(mh_, r)};
      } else if (r == MPG123_DONE) {
        return {n, io::Eof()};
      }
    }
    return {n, Error()};
  }

 private:
  // Hands the decoder the next bytes of the filter; the filter's end comes
  // back as its error.
  Status feed() {
    io::ReadResult r = src_->Read(feed_);
    if (r.n > 0 && mpg123_feed(mh_, feed_.data(), r.n) != MPG123_OK) {
      return mpg123Error(mh_, MPG123_ERR);
    }
    if (r.n == 0) return r.err ? r.err : io::UnexpectedEOF();
    return Ok();
  }

  mp3Frames* src_;
  std::vector<uint8_t> feed_;
  mpg123_handle* mh_ = nullptr;
  int rate_ = 0;
};

bool endOfStream(const Error& e) { return Is(e, io::Eof()) || Is(e, io::UnexpectedEOF()); }

// Fills the block as far as the decoder allows.
io::ReadResult readBlock(mp3Decoder& dec, std::span<uint8_t> block) {
  size_t n = 0;
  int empty = 0;
  while (n < block.size()) {
    io::ReadResult r = dec.Read(block.subspan(n));
    n += r.n;
    if (r.err) return {n, r.err};
    if (r.n == 0 && ++empty == kMaxEmptyReads) {
      return {n, Error::Plain("audioprint: le décodeur MP3 ne progresse pas")};
    }
  }
  return {n, Error()};
}

}  // namespace

Result<std::unique_ptr<mp3Decoder>> newMPG123(mp3Frames& src) {
  auto dec = std::make_unique<mpg123Decoder>(src);
  if (Status st = dec->init(); !st) return st.error();
  return std::unique_ptr<mp3Decoder>(std::move(dec));
}

Status decodeMP3(io::ReadableFile& f, mixer& m, mp3DecoderMaker make) {
  mp3Frames src(f);
  auto made = make(src);
  if (!made) return made.error();
  std::unique_ptr<mp3Decoder> dec = std::move(*made);
  const int rate = dec->sampleRate();
  if (Status st = m.start(rate); !st) return st;
  std::vector<uint8_t> block(kPCMBlock);
  int recoveries = 0;
  for (;;) {
    io::ReadResult r = readBlock(*dec, block);
    for (size_t i = 0; i + 4 <= r.n; i += 4) {
      const int first = int16_t(uint16_t(block[i] | (block[i + 1] << 8)));
      const int second = int16_t(uint16_t(block[i + 2] | (block[i + 3] << 8)));
      if (Status st = m.push(double(first + second) * (1.0 / 65536)); !st) return st;
    }
    if (!r.err) continue;
    if (endOfStream(r.err)) return Ok();
    // Undecodable data: start over with a new decoder at the next frame.
    for (;;) {
      if (recoveries == kMaxRecoveries) return r.err;
      ++recoveries;
      src.dropFrame();
      auto again = make(src);
      if (!again) {
        if (endOfStream(again.error())) return Ok();
        continue;
      }
      if ((*again)->sampleRate() != rate) return r.err;
      dec = std::move(*again);
      break;
    }
  }
}

}  // namespace sumbra::audioprint
