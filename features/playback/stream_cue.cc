// The bodies of CUE parts cut from their images: raw CD images and 16-bit
// WAV images byte for byte, FLAC images decoded to 16 bits.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/byte_reader.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/playback/stream_wav.h"

namespace sumbra {
namespace {

// Bytes of one CD frame of 1/75 s: 588 stereo 16-bit sample frames.
constexpr int64_t kRawFrameBytes = 2352;
// The part of a `fmt ` chunk that is read; the rest (extensions) is skipped.
constexpr size_t kFmtBytes = 16;

const Error& ErrWAVUnreadable() {
  static const Error e = msg::New("cue.wavUnreadable", "WAV illisible");
  return e;
}
const Error& ErrWAVNoData() {
  static const Error e = msg::New("cue.wavNoData", "WAV sans données");
  return e;
}
const Error& ErrWAVNoFormat() {
  static const Error e = msg::New("cue.wavNoFormat", "WAV sans format");
  return e;
}
const Error& ErrWAV16() {
  static const Error e = msg::New("cue.wav16", "WAV : seul le PCM 16 bits est servi par morceau");
  return e;
}

// Reads exactly dst.size() bytes at off; false on a short read or an error.
bool ReadExact(io::ReadableFile& f, std::span<uint8_t> dst, int64_t off) {
  io::ReadResult r = f.ReadAt(dst, off);
  return r.n == dst.size();
}

}  // namespace

// ---- sectionBody ----------------------------------------------------------------

io::ReadResult sectionBody::Read(std::span<uint8_t> dst) {
  if (pos_ >= length_) return {0, io::Eof()};
  size_t n =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dst.size()), length_ - pos_));
  io::ReadResult r = f_->ReadAt(dst.first(n), start_ + pos_);
  pos_ += static_cast<int64_t>(r.n);
  return r;
}

Result<int64_t> sectionBody::Seek(int64_t off, io::Whence whence) {
  auto to = seekPosition(pos_, length_, off, whence);
  if (!to) return to.error();
  pos_ = *to;
  return pos_;
}

// ---- flacBody ----------------------------------------------------------------------

flacBody::flacBody(std::unique_ptr<flac::Decoder> dec, int64_t first, int64_t last)
    : dec_(std::move(dec)), first_(first), last_(last) {
  format_ = pcmFormat{dec_->Info.SampleRate, dec_->Info.Channels, 16};
  shift_ = std::max(dec_->Info.BitsPerSample - 16, 0);
}

Result<int64_t> flacBody::Seek(int64_t off, io::Whence whence) {
  auto to = seekPosition(pos_, Size(), off, whence);
  if (!to) return to.error();
  pos_ = *to;
  return pos_;
}

io::ReadResult flacBody::Read(std::span<uint8_t> dst) {
  const int64_t align = format_.blockAlign();
  const int64_t size = Size();
  if (pos_ >= size) return {0, io::Eof()};
  const int64_t sample = first_ + pos_ / align;
  const int64_t held = static_cast<int64_t>(buf_.size()) / align;
  if (sample < bufStart_ || sample >= bufStart_ + held) {
    if (Status st = load(sample); !st) return {0, st.error()};
  }
  const size_t off = static_cast<size_t>(pos_ % align + align * (sample - bufStart_));
  size_t n = std::min(buf_.size() - off, dst.size());
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - pos_));
  std::memcpy(dst.data(), buf_.data() + off, n);
  pos_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Status flacBody::load(int64_t sample) {
  // A failed seek is not kept: the next read tries again.
  if (sample != next_) {
    if (Status st = dec_->SeekSample(sample); !st) return st;
  }
  buf_.clear();
  for (;;) {
    if (Status st = dec_->ReadFrame(frame_); !st) {
      next_ = -1;
      return Is(st.error(), io::Eof()) ? io::UnexpectedEOF() : st.error();
    }
    next_ = frame_.first + frame_.blockSize();
    if (next_ > sample) break;
  }
  // A frame that starts after the sample, or of another channel count than
  // the stream's, cannot give the bytes asked for.
  if (frame_.first > sample || static_cast<int>(frame_.samples.size()) != format_.channels) {
    next_ = -1;
    return flac::ErrBadFrame();
  }
  bufStart_ = frame_.first;
  const int shift = std::min(shift_, 31);
  const size_t block = static_cast<size_t>(frame_.blockSize());
  const size_t channels = frame_.samples.size();
  buf_.resize(block * channels * 2);
  uint8_t* out = buf_.data();
  for (size_t i = 0; i < block; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      const int32_t v = frame_.samples[c][i] >> shift;
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(v >> 8);
      out += 2;
    }
  }
  return Ok();
}

// ---- WAV images ----------------------------------------------------------------------

Result<wavInfo> readWAVHeader(io::ReadableFile& f) {
  if (auto at = f.Seek(0, io::Whence::kStart); !at) return at.error();
  auto size = f.Size();
  if (!size) return size.error();
  std::array<uint8_t, 12> riff;
  if (!ReadExact(f, riff, 0)) return ErrWAVUnreadable();
  ByteReader head(riff);
  if (!head.Peek("RIFF") || !head.Seek(8) || !head.Peek("WAVE")) return ErrWAVUnreadable();

  wavInfo info;
  int64_t pos = 12;
  for (;;) {
    std::array<uint8_t, 8> chunk;
    if (pos > *size - 8 || !ReadExact(f, chunk, pos)) return ErrWAVNoData();
    ByteReader cr(chunk, pos);
    auto id = cr.Text(4);
    auto len = cr.U32le();
    if (!id || !len) return ErrWAVNoData();
    const int64_t body = static_cast<int64_t>(*len);
    const int64_t padded = body + (body & 1);
    if (*id == "data") {
      if (info.rate == 0) return ErrWAVNoFormat();
      info.dataOffset = pos + 8;
      info.dataSize = body;
      return info;
    }
    if (*id == "fmt ") {
      // Only the first 16 bytes are read: a size field near 4 GiB must not
      // become an allocation. A chunk that runs past the file's end is as
      // unreadable as the short read of the whole chunk would be.
      std::array<uint8_t, kFmtBytes> fmt;
      if (body < static_cast<int64_t>(kFmtBytes) || pos + 8 + body > *size ||
          !ReadExact(f, fmt, pos + 8)) {
        return ErrWAVUnreadable();
      }
      ByteReader fr(fmt, pos + 8);
      if (!fr.Skip(2)) return ErrWAVUnreadable();
      auto channels = fr.U16le();
      auto rate = fr.U32le();
      if (!channels || !rate || !fr.Skip(6)) return ErrWAVUnreadable();
      auto bits = fr.U16le();
      if (!bits) return ErrWAVUnreadable();
      info.channels = *channels;
      info.rate = static_cast<int>(std::min<uint32_t>(*rate, INT32_MAX));
      info.bits = *bits;
    }
    pos += 8 + padded;
  }
}

// ---- cuePCM --------------------------------------------------------------------------

Result<cueBody> cuePCM(io::ReadableFile& f, const Track& t) {
  const std::string format = ToLowerASCII(t.format);
  const int64_t start = t.startFrame, end = t.endFrame;
  if (format == "bin") {
    const int64_t length = (end - start) * kRawFrameBytes;
    // A part that ends where it starts (or before) has nothing to serve.
    if (length <= 0 || start < 0) return ErrEmptyRange();
    cueBody b;
    b.body = std::make_unique<sectionBody>(f, start * kRawFrameBytes, length);
    b.size = length;
    b.format = pcmFormat{44100, 2, 16};
    return b;
  }
  if (format == "wav") {
    auto h = readWAVHeader(f);
    if (!h) return h.error();
    if (h->bits != 16) return ErrWAV16();
    const int64_t align = int64_t(h->channels) * 2;
    // Sample frames first, so that both ends fall on a frame.
    const int64_t from = h->dataOffset + (start * h->rate / kCDFramesPerSecond) * align;
    const int64_t to = std::min(h->dataOffset + h->dataSize,
                                h->dataOffset + (end * h->rate / kCDFramesPerSecond) * align);
    if (to <= from || from < h->dataOffset) return ErrEmptyRange();
    cueBody b;
    b.body = std::make_unique<sectionBody>(f, from, to - from);
    b.size = to - from;
    b.format = pcmFormat{h->rate, h->channels, 16};
    return b;
  }
  if (format == "flac") {
    auto dec = flac::Decoder::Open(f);
    if (!dec) return dec.error();
    const flac::StreamInfo info = (*dec)->Info;
    const int64_t first = int64_t(info.SampleRate) * start / kCDFramesPerSecond;
    const int64_t endSample = int64_t(info.SampleRate) * end / kCDFramesPerSecond;
    const int64_t last =
        info.TotalSamples > 0 && info.TotalSamples < endSample ? info.TotalSamples : endSample;
    if (first >= last || first < 0) return ErrEmptyRange();
    auto body = std::make_unique<flacBody>(std::move(*dec), first, last);
    cueBody b;
    b.format = body->format();
    b.size = body->Size();
    b.body = std::move(body);
    return b;
  }
  return msg::New("cue.formatUnsupported",
                  "format %@ : ce morceau ne peut pas encore être servi seul",
                  ToUpperASCII(t.format));
}

}  // namespace sumbra
