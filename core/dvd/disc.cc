// The disc: a VIDEO_TS folder or an ISO 9660 image (ECMA-119: primary volume
// descriptor at sector 16, directory records), its files and its VOB ranges.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/bytes.h"
#include "core/base/text.h"
#include "core/dvd/internal.h"

namespace sumbra::dvd {

const Error& ErrNotDVD() {
  static const Error e = msg::New("dvd.notDVD", "pas un DVD-Vidéo (dossier VIDEO_TS introuvable)");
  return e;
}

namespace {

constexpr int64_t kVolumeDescriptor = 16 * kSectorSize;

std::string baseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Error fileMissing(const std::string& name) {
  return msg::New("dvd.fileMissing", "%@ absent", name);
}

// The first entry of the VIDEO_TS directory with that exact name.
bool findEntry(io::ReadableFile& iso, int64_t sector, int64_t size, const std::string& name,
               extent* out) {
  bool found = false;
  Status st = listDir(iso, sector, size, [&](const std::string& n, int64_t off, int64_t sz) {
    if (!found && n == name) {
      found = true;
      *out = {off, sz};
    }
  });
  return st && found;
}

Status readISO9660(io::ReadableFile& iso, std::map<std::string, extent>& files) {
  uint8_t pvd[kSectorSize];
  io::ReadResult r = iso.ReadAt(pvd, kVolumeDescriptor);
  if (r.err) return r.err;
  if (pvd[0] != 1 || std::string_view(reinterpret_cast<const char*>(pvd + 1), 5) != "CD001") {
    return msg::New("dvd.noISO", "image sans système de fichiers ISO 9660");
  }
  // Only the primary tree is read: no Joliet or Rock Ridge names.
  const uint8_t* root = pvd + 156;
  extent videoTS;
  if (!findEntry(iso, LoadU32le(root + 2), LoadU32le(root + 10), "VIDEO_TS", &videoTS)) {
    return ErrNotDVD();
  }
  return listDir(iso, videoTS.offset / kSectorSize, videoTS.size,
                 [&](const std::string& name, int64_t off, int64_t size) {
                   auto it = files.find(name);
                   // A file stored in consecutive extents is listed once per extent.
                   if (it != files.end() && it->second.offset + it->second.size == off) {
                     it->second.size += size;
                   } else {
                     files[name] = {off, size};
                   }
                 });
}

}  // namespace

std::string findChild(const std::string& folder, std::string_view name) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return "";
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (EqualFoldASCII(n, name)) return join(folder, n);
  }
  return "";
}

Status listDir(io::ReadableFile& iso, int64_t sector, int64_t size, const DirVisitor& visit) {
  if (size <= 0 || size > kMaxISODir) return msg::New("dvd.badISODir", "dossier ISO 9660 invalide");
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  // A directory cut short by the end of the image reads as zeros there.
  io::ReadResult r = iso.ReadAt(buf, sector * kSectorSize);
  if (r.err && !Is(r.err, io::Eof())) return r.err;
  int64_t pos = 0;
  while (pos < size) {
    int64_t len = buf[static_cast<size_t>(pos)];
    if (len == 0) {
      // The rest of the sector is padding.
      pos = (pos / kSectorSize + 1) * kSectorSize;
      continue;
    }
    const uint8_t* rec = buf.data() + pos;
    pos += len;
    if (pos > size || len < 34) break;
    int nameLen = rec[32];
    if (nameLen + 33 > len) continue;
    if (nameLen == 1 && (rec[33] == 0 || rec[33] == 1)) continue;  // "." and ".."
    std::string name(reinterpret_cast<const char*>(rec + 33), static_cast<size_t>(nameLen));
    name = ToUpperASCII(name.substr(0, name.find(';')));
    visit(name, int64_t{LoadU32le(rec + 2)} * kSectorSize, int64_t{LoadU32le(rec + 10)});
  }
  return Ok();
}

Result<Disc> Disc::openImage(std::shared_ptr<io::ReadableFile> image, std::string path) {
  Disc d;
  d.Path = std::move(path);
  Status st = readISO9660(*image, d.files_);
  if (st && !d.files_.contains("VIDEO_TS.IFO")) st = ErrNotDVD();
  if (!st) {
    (void)image->Close();
    d.closed_ = true;
    return st.error();
  }
  d.iso_ = std::move(image);
  return d;
}

Result<Disc> Open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    std::string dir =
        EqualFoldASCII(baseName(path), "VIDEO_TS") ? path : findChild(path, "VIDEO_TS");
    if (dir.empty() || findChild(dir, "VIDEO_TS.IFO").empty()) return ErrNotDVD();
    Disc d;
    d.Path = path;
    d.dir_ = dir;
    return d;
  }
  // Opening a pipe or a socket could wait forever for a writer, and a
  // device is no image file. The open checks again on its descriptor, in
  // case the name was swapped since.
  if (!S_ISREG(st.st_mode)) return ErrNotDVD();
  auto f = io::Open(path);
  if (!f) return Is(f.error(), io::NotRegular()) ? ErrNotDVD() : f.error();
  return Disc::openImage(std::shared_ptr<io::ReadableFile>(std::move(*f)), path);
}

Disc::~Disc() {
  if (!closed_) (void)Close();
}

Status Disc::Close() {
  closed_ = true;
  for (auto& [name, f] : open_) (void)f->Close();
  open_.clear();
  if (iso_) {
    Status st = iso_->Close();
    iso_.reset();
    return st;
  }
  return Ok();
}

Result<std::vector<uint8_t>> Disc::ReadFile(std::string_view name) {
  std::string upper = ToUpperASCII(name);
  if (!dir_.empty()) {
    std::string p = findChild(dir_, upper);
    if (p.empty()) return fileMissing(upper);
    // Read whole, within the same limit as a file of an image.
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Error::Sys("stat", p, errno);
    if (st.st_size > kMaxIFOSize) return msg::New("dvd.fileTooLarge", "%@ trop grand", upper);
    return io::ReadFile(p, static_cast<size_t>(kMaxIFOSize));
  }
  if (!iso_) return io::Closed();
  auto it = files_.find(upper);
  if (it == files_.end()) return fileMissing(upper);
  const extent& e = it->second;
  if (e.size > kMaxIFOSize) return msg::New("dvd.fileTooLarge", "%@ trop grand", upper);
  // An extent that runs past the end of the image fails before its buffer
  // is allocated, as its read would.
  auto imageSize = iso_->Size();
  if (!imageSize) return imageSize.error();
  if (e.offset > *imageSize || e.size > *imageSize - e.offset) {
    return io::UnexpectedEOF().At(*imageSize);
  }
  std::vector<uint8_t> out(static_cast<size_t>(e.size));
  io::ReadResult r = iso_->ReadAt(out, e.offset);
  if (r.err) return r.err;
  return out;
}

Result<TitleSet> Disc::VOBs(int titleSet) {
  TitleSet ts;
  for (int part = 1; part <= 9; ++part) {
    char name[32];
    std::snprintf(name, sizeof name, "VTS_%02d_%d.VOB", titleSet, part);
    vobPart p;
    if (!dir_.empty()) {
      auto it = open_.find(name);
      if (it == open_.end()) {
        std::string path = findChild(dir_, name);
        if (path.empty()) break;
        auto f = io::Open(path);
        if (!f) return f.error();
        it = open_.emplace(name, std::shared_ptr<io::ReadableFile>(std::move(*f))).first;
      }
      auto size = it->second->Size();
      if (!size) return size.error();
      p = {it->second, 0, ts.Size, *size};
    } else {
      auto it = files_.find(name);
      if (it == files_.end() || !iso_) break;
      p = {iso_, it->second.offset, ts.Size, it->second.size};
    }
    ts.Size += p.size;
    ts.parts.push_back(std::move(p));
  }
  if (ts.parts.empty()) {
    return msg::New("dvd.noVOB", "VOB du jeu de titres %lld absents", int64_t{titleSet});
  }
  return ts;
}

io::ReadResult TitleSet::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return {0, Error::Plain("dvd: position négative")};
  if (off >= Size) return {0, io::Eof()};
  auto it = std::upper_bound(parts.begin(), parts.end(), off,
                             [](int64_t o, const vobPart& p) { return o < p.start + p.size; });
  size_t done = 0;
  for (; it != parts.end() && done < buf.size(); ++it) {
    int64_t pos = off + static_cast<int64_t>(done) - it->start;
    int64_t want = std::min<int64_t>(it->size - pos, static_cast<int64_t>(buf.size() - done));
    if (want <= 0) continue;
    io::ReadResult r =
        it->r->ReadAt(buf.subspan(done, static_cast<size_t>(want)), it->offset + pos);
    done += r.n;
    if (r.err && !Is(r.err, io::Eof())) return {done, r.err};
    if (static_cast<int64_t>(r.n) < want) return {done, io::UnexpectedEOF()};
  }
  if (done < buf.size()) return {done, io::Eof()};
  return {done, Error()};
}

TitleSet testTitleSet(std::vector<vobPart> parts) {
  TitleSet ts;
  for (auto& p : parts) {
    p.start = ts.Size;
    ts.Size += p.size;
  }
  ts.parts = std::move(parts);
  return ts;
}

Result<std::vector<Title>> Disc::Titles() {
  return titlesFrom([this](const std::string& name) { return ReadFile(name); });
}

Result<std::vector<int64_t>> Disc::VOBUs(int titleSet) {
  return vobusFrom([this](const std::string& name) { return ReadFile(name); }, titleSet);
}

}  // namespace sumbra::dvd
