#include "tools/sumbra-decode/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/io.h"

namespace sumbra::tool {
namespace {

int BytesPerValue(int bits) { return (bits + 7) / 8; }

// Appends values as little-endian integers of `width` bytes, each shifted
// left by `shift` bits first.
void Pack(std::span<const int32_t> values, int width, int shift, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + values.size() * size_t(width));
  uint8_t* p = out.data() + at;
  switch (width) {
    case 1:
      for (int32_t v : values) *p++ = uint8_t(uint32_t(v) << shift);
      break;
    case 2:
      for (int32_t v : values) {
        StoreU16le(p, uint16_t(uint32_t(v) << shift));
        p += 2;
      }
      break;
    case 3:
      for (int32_t v : values) {
        uint32_t u = uint32_t(v) << shift;
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        p[2] = uint8_t(u >> 16);
        p += 3;
      }
      break;
    default:
      for (int32_t v : values) {
        StoreU32le(p, uint32_t(v) << shift);
        p += 4;
      }
      break;
  }
}

constexpr size_t kFlushBytes = 1 << 20;

class RawSink final : public Sink {
 public:
  RawSink(const Format& f, int fd) : width_(BytesPerValue(f.bits)), fd_(fd) {}

  Status Write(std::span<const int32_t> values) override {
    Pack(values, width_, 0, buf_);
    if (buf_.size() >= kFlushBytes) return Flush();
    return Ok();
  }
  Status Finish() override { return Flush(); }

 private:
  Status Flush() {
    Status st = io::WriteAll(fd_, buf_, "standard output");
    buf_.clear();
    return st;
  }

  int width_;
  int fd_;
  std::vector<uint8_t> buf_;
};

constexpr size_t kWAVHeader = 44;

class WAVSink final : public Sink {
 public:
  WAVSink(const Format& f, std::string path, std::string tmp, io::UniqueFd fd)
      : format_(f),
        width_(BytesPerValue(f.bits)),
        // Values are right-justified; a WAV sample is left-justified in its
        // container.
        shift_(width_ * 8 - f.bits),
        path_(std::move(path)),
        tmp_(std::move(tmp)),
        fd_(std::move(fd)) {
    buf_.resize(kWAVHeader);
  }
  ~WAVSink() override {
    if (fd_.Valid()) ::unlink(tmp_.c_str());
  }

  Status Write(std::span<const int32_t> values) override {
    Pack(values, width_, shift_, buf_);
    data_bytes_ += values.size() * size_t(width_);
    if (buf_.size() >= kFlushBytes) return Flush();
    return Ok();
  }

  Status Finish() override {
    if (Status st = Flush(); !st) return st;
    uint8_t h[kWAVHeader];
    uint32_t data = data_bytes_ > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : uint32_t(data_bytes_);
    uint16_t align = uint16_t(format_.channels * width_);
    std::memcpy(h, "RIFF", 4);
    StoreU32le(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    StoreU32le(h + 16, 16);
    StoreU16le(h + 20, 1);  // integer PCM
    StoreU16le(h + 22, uint16_t(format_.channels));
    StoreU32le(h + 24, uint32_t(format_.rate));
    StoreU32le(h + 28, uint32_t(format_.rate) * align);
    StoreU16le(h + 32, align);
    StoreU16le(h + 34, uint16_t(width_ * 8));
    std::memcpy(h + 36, "data", 4);
    StoreU32le(h + 40, data);
    if (::pwrite(fd_.Get(), h, sizeof h, 0) != ssize_t(sizeof h)) {
      return Error::Sys("write", tmp_, errno);
    }
    int fd = fd_.Release();
    if (::close(fd) != 0) {
      ::unlink(tmp_.c_str());
      return Error::Sys("close", tmp_, errno);
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_.c_str());
      return Error::Sys("rename", tmp_, e);
    }
    return Ok();
  }

 private:
  Status Flush() {
    Status st = io::WriteAll(fd_.Get(), buf_, tmp_);
    buf_.clear();
    return st;
  }

  Format format_;
  int width_;
  int shift_;
  std::string path_;
  std::string tmp_;
  io::UniqueFd fd_;
  std::vector<uint8_t> buf_;
  uint64_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Sink> NewRawSink(const Format& f, int fd) {
  return std::make_unique<RawSink>(f, fd);
}

Result<std::unique_ptr<Sink>> NewWAVSink(const Format& f, const std::string& path) {
  std::string tmp = path + ".tmp-" + io::RandomHex(8);
  auto fd = io::CreateExclusive(tmp, 0644);
  if (!fd) return fd.error();
  return std::unique_ptr<Sink>(std::make_unique<WAVSink>(f, path, tmp, std::move(*fd)));
}

}  // namespace sumbra::tool
