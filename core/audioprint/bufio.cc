/*
 * Serves reads from a window of unconsumed bytes in a fixed buffer and refills it from the file
 * when it runs short. Every refill goes through fill(), which keeps the first error for good,
 * while bytes already buffered are still handed out before that error shows. A refill may move the
 * buffered bytes, so a span from Peek or Buffered holds only until the next call that reads.
 */
#include "core/audioprint/bufio.h"

#include <algorithm>

namespace sumbra::audioprint {

bool bufReader::fill(Error* err) {
  if (err_) {
    if (err) *err = err_;
    return false;
  }
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == buf_.size()) return true;
  io::ReadResult r = f_->Read(std::span(buf_).subspan(end_));
  // Bytes that arrive together with an error are kept and count as success; the error is reported
  // by the next call that needs more.
  end_ += r.n;
  if (r.err) err_ = r.err;
  if (r.n == 0) {
    if (!err_) err_ = Error::Plain("audioprint: lecture vide");  // a file that never ends
    if (err) *err = err_;
    return false;
  }
  return true;
}

Status bufReader::readSlow(std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    if (beg_ == end_) {
      Error err;
      if (!fill(&err)) {
        if (!Is(err, io::Eof())) return err;
        return got == 0 ? io::Eof() : io::UnexpectedEOF();
      }
    }
    size_t n = std::min(dst.size() - got, end_ - beg_);
    std::memcpy(dst.data() + got, buf_.data() + beg_, n);
    beg_ += n;
    got += n;
  }
  return Ok();
}

std::span<const uint8_t> bufReader::Peek(size_t n, Error* err) {
  // A larger n could never be met: fill() returns true on a full buffer without reading, and the
  // loop would not end.
  n = std::min(n, buf_.size());
  while (end_ - beg_ < n) {
    if (!fill(err)) break;
  }
  return std::span<const uint8_t>(buf_).subspan(beg_, std::min(n, end_ - beg_));
}

std::span<const uint8_t> bufReader::Buffered(Error* err) {
  if (beg_ == end_) (void)fill(err);
  return std::span<const uint8_t>(buf_).subspan(beg_, end_ - beg_);
}

Status bufReader::Discard(uint64_t n) {
  uint64_t dropped = std::min<uint64_t>(n, end_ - beg_);
  beg_ += size_t(dropped);
  // A long stretch (pictures, a chunk size taken from damaged bytes) is
  // passed over by seeking rather than read through the small buffer.
  if (n - dropped > buf_.size() && !err_) {
    Result<int64_t> pos = f_->Seek(0, io::Whence::kCurrent);
    Result<int64_t> size = pos ? f_->Size() : Result<int64_t>(pos.error());
    if (!size) return size.error();
    const uint64_t left = *size > *pos ? uint64_t(*size - *pos) : 0;
    // Limited to what is left, so a too large n is reported as the end of the file: with 5000
    // bytes left and 9000 to drop, 5000 are skipped and the result is an error.
    const uint64_t skip = std::min(n - dropped, left);
    if (Result<int64_t> r = f_->Seek(int64_t(skip), io::Whence::kCurrent); !r) return r.error();
    dropped += skip;
    if (dropped < n) {
      err_ = io::Eof();
      return dropped == 0 ? io::Eof() : io::UnexpectedEOF();
    }
    return Ok();
  }
  while (dropped < n) {
    if (beg_ == end_) {
      Error err;
      if (!fill(&err)) {
        if (!Is(err, io::Eof())) return err;
        return dropped == 0 ? io::Eof() : io::UnexpectedEOF();
      }
    }
    size_t k = size_t(std::min<uint64_t>(n - dropped, end_ - beg_));
    beg_ += k;
    dropped += k;
  }
  return Ok();
}

}  // namespace sumbra::audioprint
