#include "core/decode/decode.h"

#include <algorithm>

#include "core/base/path.h"
#include "core/base/text.h"

namespace sumbra::decode {

const Error& errUnsupported() {
  static const Error e = Error::Plain("decode: format non pris en charge");
  return e;
}

namespace {

const opener* Choose(std::span<const opener> table, std::span<const uint8_t> head,
                     const std::string& path) {
  for (const opener& o : table) {
    if (o.sniff != nullptr && o.sniff(head)) return &o;
  }
  std::string ext = LowerExtName(path, kAnySlash);
  if (ext.empty()) return nullptr;
  for (const opener& o : table) {
    if (std::find(o.exts.begin(), o.exts.end(), ext) != o.exts.end()) return &o;
  }
  return nullptr;
}

// Closes a file that a failed open leaves behind; the failure that led here
// is what the caller reports, so a close error is dropped.
void Discard(std::unique_ptr<io::ReadableFile>& file) {
  if (file) (void)file->Close();
  file.reset();
}

}  // namespace

Result<std::unique_ptr<Decoder>> OpenFileWith(std::span<const opener> table,
                                              std::unique_ptr<io::ReadableFile> file,
                                              const std::string& path) {
  // A short file or a read error only makes the head shorter.
  std::vector<uint8_t> head(kSniffBytes);
  size_t got = 0;
  while (got < head.size()) {
    io::ReadResult r = file->Read(std::span(head).subspan(got));
    got += r.n;
    if (r.err || r.n == 0) break;
  }
  head.resize(got);

  const opener* o = Choose(table, head, path);
  if (o == nullptr || o->open == nullptr) {
    Discard(file);
    return errUnsupported();
  }
  if (auto pos = file->Seek(0, io::Whence::kStart); !pos) {
    Discard(file);
    return pos.error();
  }
  auto dec = o->open(file);
  if (!dec) {
    Discard(file);
    return dec.error();
  }
  return dec;
}

Result<std::unique_ptr<Decoder>> OpenWith(std::span<const opener> table, const std::string& path) {
  auto file = io::Open(path);
  if (!file) return file.error();
  return OpenFileWith(table, std::move(*file), path);
}

bool SupportedBy(std::span<const opener> table, std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string want = ToLowerASCII(ext);
  if (want.empty()) return false;
  for (const opener& o : table) {
    if (std::find(o.exts.begin(), o.exts.end(), want) != o.exts.end()) return true;
  }
  return false;
}

}  // namespace sumbra::decode
