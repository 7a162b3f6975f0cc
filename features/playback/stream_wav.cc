#include "features/playback/stream_wav.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/msg/error.h"

namespace sumbra {

const Error& ErrNegativePosition() {
  static const Error e = msg::New("cue.negative", "position négative");
  return e;
}

const Error& ErrEmptyRange() {
  static const Error e = msg::New("cue.emptyRange", "plage vide");
  return e;
}

namespace {

const Error& ErrBadFormat() {
  static const Error e = msg::New("decode.badFormat", "format audio invalide");
  return e;
}

const Error& ErrNoLength() {
  static const Error e = msg::New("decode.noLength", "durée inconnue");
  return e;
}

// Sources above this rate are averaged down unless hires is asked for.
constexpr int kPlainRateLimit = 48000;
constexpr int kMaxStep = 4;
constexpr int kMaxChannels = 8;

void PutU16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint64_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

}  // namespace

std::array<uint8_t, kWAVHeaderSize> wavHeader(const pcmFormat& f, int64_t dataSize) {
  std::array<uint8_t, kWAVHeaderSize> h{};
  const uint64_t data = static_cast<uint64_t>(dataSize);
  const uint64_t align = static_cast<uint64_t>(f.blockAlign());
  std::memcpy(h.data(), "RIFF", 4);
  PutU32(h.data() + 4, data + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  PutU32(h.data() + 16, 16);
  PutU16(h.data() + 20, 1);
  PutU16(h.data() + 22, static_cast<uint64_t>(f.channels));
  PutU32(h.data() + 24, static_cast<uint64_t>(f.rate));
  PutU32(h.data() + 28, static_cast<uint64_t>(f.rate) * align);
  PutU16(h.data() + 32, align);
  PutU16(h.data() + 34, static_cast<uint64_t>(f.bits));
  std::memcpy(h.data() + 36, "data", 4);
  PutU32(h.data() + 40, data);
  return h;
}

Result<int64_t> seekPosition(int64_t pos, int64_t end, int64_t off, io::Whence whence) {
  int64_t base = whence == io::Whence::kStart ? 0 : whence == io::Whence::kCurrent ? pos : end;
  int64_t to = 0;
  if (__builtin_add_overflow(base, off, &to) || to < 0) return ErrNegativePosition();
  return to;
}

// ---- prefixedReader ---------------------------------------------------------

prefixedReader::prefixedReader(std::vector<uint8_t> head, pcmBody& body, int64_t bodySize,
                               std::string name)
    : head_(std::move(head)), body_(&body), size_(bodySize), name_(std::move(name)) {}

io::ReadResult prefixedReader::Read(std::span<uint8_t> dst) {
  const int64_t headLen = static_cast<int64_t>(head_.size());
  if (pos_ < headLen) {
    // Never from the header into the body in one call: the body's seek and
    // its errors stay out of header reads.
    size_t n = std::min(dst.size(), static_cast<size_t>(headLen - pos_));
    std::memcpy(dst.data(), head_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  if (pos_ >= headLen + size_) return {0, io::Eof()};
  if (auto at = body_->Seek(pos_ - headLen, io::Whence::kStart); !at) return {0, at.error()};
  io::ReadResult r = body_->Read(dst);
  pos_ += static_cast<int64_t>(r.n);
  if (r.err && Is(r.err, io::Eof()) && pos_ < headLen + size_) r.err = io::UnexpectedEOF();
  return r;
}

Result<int64_t> prefixedReader::Seek(int64_t off, io::Whence whence) {
  auto to = seekPosition(pos_, Length(), off, whence);
  if (!to) return to.error();
  pos_ = *to;
  return pos_;
}

io::ReadResult prefixedReader::ReadAt(std::span<uint8_t> dst, int64_t off) {
  if (auto at = Seek(off, io::Whence::kStart); !at) return {0, at.error()};
  size_t got = 0;
  while (got < dst.size()) {
    io::ReadResult r = Read(dst.subspan(got));
    got += r.n;
    if (r.err) return {got, r.err};
    // A body that delivers nothing without saying why would loop forever.
    if (r.n == 0) return {got, io::UnexpectedEOF()};
  }
  return {got, Error()};
}

// ---- decodedBody --------------------------------------------------------------

Result<std::unique_ptr<decodedBody>> newDecodedBody(decode::Decoder& dec, int64_t first,
                                                    int64_t last, bool hires) {
  const int rate = dec.SampleRate();
  const int channels = dec.Channels();
  const int bits = dec.BitsPerSample();
  if (rate <= 0 || channels < 1 || channels > kMaxChannels || bits <= 0) return ErrBadFormat();
  if (int64_t length = dec.Length(); length >= 0 && (last < 0 || length < last)) last = length;
  if (last < 0) return ErrNoLength();
  if (first < 0) first = 0;
  if (first >= last) return ErrEmptyRange();

  std::unique_ptr<decodedBody> b(new decodedBody());
  const int outBits = hires && bits > 16 ? 24 : 16;
  int step = 1;
  while (!hires && rate / step > kPlainRateLimit && step < kMaxStep) step *= 2;
  b->dec_ = &dec;
  b->step_ = step;
  b->first_ = first / step;
  b->last_ = last / step;
  b->format_ = pcmFormat{rate / step, channels, outBits};
  b->shift_ = std::max(bits - outBits, 0);
  b->next_ = -1;
  if (b->first_ >= b->last_) return ErrEmptyRange();
  return b;
}

Result<int64_t> decodedBody::Seek(int64_t off, io::Whence whence) {
  auto to = seekPosition(pos_, Size(), off, whence);
  if (!to) return to.error();
  pos_ = *to;
  return pos_;
}

io::ReadResult decodedBody::Read(std::span<uint8_t> dst) {
  const int64_t align = format_.blockAlign();
  const int64_t size = Size();
  if (pos_ >= size) return {0, io::Eof()};
  const int64_t frame = first_ + pos_ / align;
  const int64_t held = static_cast<int64_t>(buf_.size()) / align;
  if (!loaded_ || frame < bufStart_ || frame >= bufStart_ + held) {
    if (Status st = load(frame); !st) return {0, st.error()};
  }
  const size_t off = static_cast<size_t>(pos_ % align + align * (frame - bufStart_));
  size_t n = std::min(buf_.size() - off, dst.size());
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - pos_));
  std::memcpy(dst.data(), buf_.data() + off, n);
  pos_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Status decodedBody::load(int64_t frame) {
  if (err_) return err_;
  const int64_t C = format_.channels;
  const int64_t in_frame = frame * step_;
  if (in_frame != next_) {
    if (Status st = dec_->SeekSample(in_frame); !st) {
      err_ = st.error();
      return err_;
    }
  }
  const int64_t n = std::min(last_ - frame, kLoadFrames);
  const size_t need = static_cast<size_t>(step_ * n * C);
  if (in_.size() < need) in_.resize(need);  // capacity kept from one load to the next

  // What the decoder does not deliver (its end, an error or a fault it
  // contained) is served as silence: the stream keeps its announced length.
  size_t got = 0;
  while (got < need) {
    decode::ReadResult r = dec_->Read(std::span(in_.data() + got, need - got));
    got += std::min(r.n, need - got);
    if (r.err || r.n == 0) break;
  }
  const size_t whole = got - got % static_cast<size_t>(C);
  std::fill(in_.begin() + static_cast<ptrdiff_t>(whole), in_.begin() + static_cast<ptrdiff_t>(need),
            0);
  next_ = got < need ? -1 : in_frame + static_cast<int64_t>(got) / C;

  bufStart_ = frame;
  loaded_ = true;
  const size_t bytes = static_cast<size_t>(format_.bits / 8);
  buf_.resize(static_cast<size_t>(n * C) * bytes);
  uint8_t* out = buf_.data();
  const int shift = std::min(shift_, 63);
  const int32_t* src = in_.data();
  if (step_ == 1) {
    for (size_t i = 0; i < static_cast<size_t>(n * C); ++i) {
      const int64_t v = static_cast<int64_t>(src[i]) >> shift;
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(v >> 8);
      if (bytes == 3) out[2] = static_cast<uint8_t>(v >> 16);
      out += bytes;
    }
    return Ok();
  }
  for (int64_t i = 0; i < n; ++i) {
    const int32_t* f = src + i * step_ * C;
    for (int64_t j = 0; j < C; ++j) {
      int64_t sum = 0;
      for (int k = 0; k < step_; ++k) sum += f[j + C * k];
      // Integer division truncates toward zero; >> of a negative value is
      // arithmetic since C++20.
      const int64_t v = (sum / step_) >> shift;
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(v >> 8);
      if (bytes == 3) out[2] = static_cast<uint8_t>(v >> 16);
      out += bytes;
    }
  }
  return Ok();
}

}  // namespace sumbra
