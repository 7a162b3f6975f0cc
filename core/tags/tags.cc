#include "core/tags/tags.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>

#include "core/base/charset.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"

namespace sumbra::tags {

const Error& ErrUnrecognized() {
  static const Error e = Error::Plain("fichier audio non reconnu");
  return e;
}

const Error& ErrWriteUnsupported() {
  static const Error e = Error::Plain("écriture des tags non prise en charge pour ce format");
  return e;
}

namespace {

constexpr size_t kHeadSize = 64;

// Upper-cases a key code point by code point (keys may hold any letter).
std::string UpperKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    int32_t start = i;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {  // invalid byte: kept as it is
      out.append(s.substr(start, i - start));
      continue;
    }
    charset::AppendUTF8(out, static_cast<char32_t>(u_toupper(c)));
  }
  return out;
}

}  // namespace

void Register(Registry& reg, Format f, std::initializer_list<std::string_view> exts, SniffFn test) {
  reg.owned.push_back(std::make_unique<Format>(std::move(f)));
  const Format* p = reg.owned.back().get();
  for (auto e : exts) reg.formatsByExt[ToLowerASCII(e)] = p;
  if (test) reg.sniffers.emplace_back(test, p);
}

const Registry& Formats() {
  static const Registry reg = [] {
    Registry r;
    RegisterMonkeysAudio(r);
    RegisterWavPack(r);
    RegisterMusepack(r);
    InstallApeHooks(r.hooks);
    InstallFlacId3Hooks(r.hooks);
    RegisterDsf(r);
    RegisterMpeg(r);
    RegisterWav(r);
    RegisterAiff(r);
    RegisterMp4(r);
    RegisterFlacOgg(r);
    return r;
  }();
  return reg;
}

ExtClass Id3ExtOwner(std::string_view name) {
  std::string ext = LowerPathExt(name, kAnySlash);
  if (ext == ".mp3" || ext == ".mp2" || ext == ".aac") return ExtClass::kMpeg;
  if (ext == ".wav") return ExtClass::kWav;
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc" || ext == ".afc") return ExtClass::kAiff;
  return ExtClass::kNone;
}

const Format* DetectHead(io::ReadableFile& f, std::span<const uint8_t> head) {
  for (const auto& [test, format] : Formats().sniffers) {
    bool yes = test(f, head);
    // A test may have moved the cursor; one that cannot be put back leaves
    // the decision to the extension.
    if (!f.Seek(0, io::Whence::kStart)) return nullptr;
    if (yes) return format;
  }
  return nullptr;
}

Result<const Format*> Detect(io::ReadableFile& f, const std::string& path) {
  uint8_t buf[kHeadSize];
  // A short read or a read error only makes the head shorter.
  size_t n = f.ReadAt(std::span<uint8_t>(buf, kHeadSize), 0).n;
  auto pos = f.Seek(0, io::Whence::kStart);
  if (!pos) return pos.error();
  if (const Format* format = DetectHead(f, std::span<const uint8_t>(buf, n))) return format;
  const auto& byExt = Formats().formatsByExt;
  auto it = byExt.find(LowerPathExt(path, kAnySlash));
  if (it != byExt.end()) return it->second;
  return ErrUnrecognized();
}

Result<Loaded> LoadFile(io::ReadableFile& f, const std::string& path, PictureRead pictures) {
  auto size = f.Size();
  if (!size) return size.error();
  auto format = Detect(f, path);
  if (!format) return format.error();
  auto info = (*format)->read(f, *size, pictures);
  if (!info) {
    if (Is(info.error(), io::Eof()) || Is(info.error(), io::UnexpectedEOF())) {
      return ErrUnrecognized();
    }
    return info.error();
  }
  Loaded out{std::move(*info), *format};
  if (!out.info.tags) out.info.tags.emplace();
  out.info.props.Images = static_cast<int64_t>(out.info.pictures.size());
  return out;
}

Result<Loaded> Load(const std::string& path) {
  auto f = io::Open(path);
  // A folder, a FIFO or a device is no audio file of any format.
  if (!f) return Is(f.error(), io::NotRegular()) ? ErrUnrecognized() : f.error();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return ErrUnrecognized();
  auto out = LoadFile(**f, path);
  (void)(*f)->Close();
  return out;
}

Result<TagMap> ReadTags(const std::string& path) {
  auto l = Load(path);
  if (!l) return l.error();
  return std::move(*l->info.tags);
}

Result<Properties> ReadProperties(const std::string& path) {
  auto l = Load(path);
  if (!l) return l.error();
  return l->info.props;
}

Result<std::vector<uint8_t>> ReadImage(const std::string& path) {
  auto l = Load(path);
  if (!l) return l.error();
  auto& pics = l->info.pictures;
  for (auto& p : pics) {
    if (p.Type == 3 && !p.Data.empty()) return std::move(p.Data);
  }
  for (auto& p : pics) {
    if (!p.Data.empty()) return std::move(p.Data);
  }
  return std::vector<uint8_t>{};
}

Status WriteTags(const std::string& path, const TagMap& tags, bool replace) {
  return WriteTagsTo(path, tags, replace, InPlace(path));
}

Status WriteImage(const std::string& path, std::span<const uint8_t> image) {
  return WriteImageTo(path, image, InPlace(path));
}

namespace {

Edit TagsEdit(Loaded& l, const TagMap& tags, bool replace) {
  Edit e;
  if (!replace) e.tags = std::move(*l.info.tags);
  for (const auto& [rawKey, values] : tags) {
    std::string key = UpperKey(TrimSpace(rawKey));
    if (key.empty()) continue;
    std::vector<std::string> kept;
    for (const auto& v : values) {
      if (!v.empty()) kept.push_back(v);
    }
    if (kept.empty()) {
      e.tags.erase(key);
    } else {
      e.tags[key] = std::move(kept);
    }
  }
  e.pictures = std::move(l.info.pictures);
  e.setPictures = false;
  return e;
}

Edit ImageEdit(Loaded& l, std::span<const uint8_t> image) {
  Edit e;
  e.tags = std::move(*l.info.tags);
  if (!image.empty()) {
    Picture p;
    p.Type = 3;
    p.MIME = ImageMIME(image);
    p.Data.assign(image.begin(), image.end());
    e.pictures.push_back(std::move(p));
  }
  e.setPictures = true;
  return e;
}

// Loads the file at `path` and runs its format's writer with the edit that
// `plan` makes of the load, over the same open file: the load, the writer's
// own parse and its copies share one descriptor, and their many small reads
// around the head and the tail one block cache. Refusals are Load's.
Status LoadAndWrite(const std::string& path, const RewriteTo& to,
                    const std::function<Edit(Loaded&)>& plan) {
  auto opened = io::OpenSized(path);
  // A folder, a FIFO or a device is no audio file of any format.
  if (!opened) return Is(opened.error(), io::NotRegular()) ? ErrUnrecognized() : opened.error();
  std::unique_ptr<io::ReadableFile> f =
      io::ReadAhead(std::move(opened->file), size_t(32) << 10, 16, opened->size);
  Status st = [&]() -> Status {
    auto l = LoadFile(*f, path);
    if (!l) return l.error();
    if (!l->format->write) return ErrWriteUnsupported();
    const Edit e = plan(*l);
    // The writer parses the file from its start, as a fresh open gives it.
    if (auto at = f->Seek(0, io::Whence::kStart); !at) return at.error();
    return l->format->write(WriteSource{*f, opened->size, opened->mode, path}, e, to);
  }();
  (void)f->Close();
  return st;
}

}  // namespace

Status WriteTagsTo(const std::string& path, const TagMap& tags, bool replace, const RewriteTo& to) {
  return LoadAndWrite(path, to, [&](Loaded& loaded) { return TagsEdit(loaded, tags, replace); });
}

Status WriteImageTo(const std::string& path, std::span<const uint8_t> image, const RewriteTo& to) {
  return LoadAndWrite(path, to, [&](Loaded& loaded) { return ImageEdit(loaded, image); });
}

std::string ImageMIME(std::span<const uint8_t> d) {
  auto at = [&](size_t off, std::string_view sig) {
    return d.size() >= off + sig.size() &&
           std::string_view(reinterpret_cast<const char*>(d.data()) + off, sig.size()) == sig;
  };
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "\x89PNG")) return "image/png";
  if (at(0, "GIF8")) return "image/gif";
  if (at(0, "BM")) return "image/bmp";
  if (d.size() > 12 && at(8, "WEBP")) return "image/webp";
  return "image/jpeg";
}

}  // namespace sumbra::tags
