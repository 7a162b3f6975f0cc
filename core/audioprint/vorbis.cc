// Ogg Vorbis through the platform's decoder (libvorbisfile), which decodes
// whole streams to float samples.
#include <cerrno>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "core/audioprint/decode.h"

namespace sumbra::audioprint {
namespace {

// Samples per channel asked of each read.
constexpr int kReadFrames = 4096;

// The file as the decoder reads it: as a stream, from its start, so that a
// file cut short is read up to the cut (a seekable open would first look for
// the end of every link).
struct source {
  io::ReadableFile* f;
  Error err;  // a read failure, which the decoder only sees as errno
};

size_t readSource(void* ptr, size_t size, size_t nmemb, void* datasource) {
  auto* s = static_cast<source*>(datasource);
  if (size == 0 || nmemb == 0) return 0;
  io::ReadResult r = s->f->Read(std::span(static_cast<uint8_t*>(ptr), size * nmemb));
  errno = 0;
  if (r.n == 0 && r.err && !Is(r.err, io::Eof())) {
    s->err = r.err;
    errno = EIO;
  }
  return r.n / size;
}

Error unreadable(const source& s, long code) {
  if (code == OV_EREAD && s.err) return s.err;
  return Error::Plain("audioprint: flux Ogg Vorbis illisible (" + std::to_string(code) + ")");
}

class vorbisFile {
 public:
  ~vorbisFile() {
    if (open_) ov_clear(&vf_);
  }
  OggVorbis_File* get() { return &vf_; }
  void opened() { open_ = true; }

 private:
  OggVorbis_File vf_{};
  bool open_ = false;
};

}  // namespace

Status decodeVorbis(io::ReadableFile& f, mixer& m) {
  source src{&f, Error()};
  ov_callbacks cb{readSource, nullptr, nullptr, nullptr};
  vorbisFile vf;
  if (int rc = ov_open_callbacks(&src, vf.get(), nullptr, 0, cb); rc != 0) {
    if (rc == OV_ENOTVORBIS) return errFormat();
    return unreadable(src, rc);
  }
  vf.opened();
  const vorbis_info* info = ov_info(vf.get(), -1);
  if (info == nullptr) return errFormat();
  const long rate = info->rate;
  const int channels = info->channels;
  if (Status st = m.start(rate); !st) return st;
  if (channels < 1) return errFormat();
  for (;;) {
    float** pcm = nullptr;
    int link = 0;
    long n = ov_read_float(vf.get(), &pcm, kReadFrames, &link);
    if (n == 0) return Ok();
    if (n == OV_HOLE) continue;  // a gap in the pages: decoding goes on after it
    if (n < 0) return unreadable(src, n);
    // A later link of a chained file in another layout ends the reading.
    info = ov_info(vf.get(), -1);
    if (info == nullptr || info->rate != rate || info->channels != channels) return Ok();
    for (long i = 0; i < n; ++i) {
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += double(pcm[c][i]);
      if (Status st = m.push(sum / double(channels)); !st) return st;
    }
  }
}

}  // namespace sumbra::audioprint
