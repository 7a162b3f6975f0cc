#include "core/subtitles/pick.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/subtitles/parse.h"
#include "core/subtitles/text.h"

namespace sumbra::subtitles {
namespace {

constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::string_view kSeparators = " -._[]()";
constexpr int64_t kHashChunk = 65536;

std::set<std::string> tokens(std::string_view s) {
  std::set<std::string> out;
  std::string lower = ToLowerASCII(s);
  size_t at = 0;
  while (at <= lower.size()) {
    size_t end = lower.find_first_of(kSeparators, at);
    if (end == std::string::npos) end = lower.size();
    if (end - at >= 2) out.insert(lower.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool isSubtitleExt(const std::string& ext) {
  return ext == ".srt" || ext == ".vtt" || ext == ".ass" || ext == ".ssa";
}

Error zipError(zip_error_t* err) {
  return msg::New("subtitles.badArchive", "archive illisible : %@",
                  Error::Plain(zip_error_strerror(err)));
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<PickedSubtitle> fromArchive(const std::vector<uint8_t>& bytes, std::string_view video) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    Error e = zipError(&err);
    zip_error_fini(&err);
    return e;
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive) {
    zip_source_free(src);
    Error e = zipError(&err);
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  zip_int64_t best = -1;
  int best_score = 0;
  std::string best_ext;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) continue;
    std::string ext = LowerPathExt(st.name);
    if (!isSubtitleExt(ext) || st.size > zip_uint64_t(kMaxSubtitleEntry)) continue;
    int score = releaseScore(st.name, video) + (ext == ".srt" ? 1 : 0);
    if (best < 0 || score > best_score) {
      best = i;
      best_score = score;
      best_ext = ext;
    }
  }
  if (best < 0) {
    return msg::New("subtitles.emptyArchive", "l'archive ne contient pas de sous-titres");
  }

  std::unique_ptr<zip_file_t, EntryCloser> entry(
      zip_fopen_index(archive.get(), zip_uint64_t(best), 0));
  if (!entry) return zipError(zip_get_error(archive.get()));
  PickedSubtitle out;
  out.ext = best_ext == ".ssa" ? ".ass" : best_ext;
  // The declared size may lie: one byte past the bound is read to know.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) return zipError(zip_file_get_error(entry.get()));
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + n);
    if (int64_t(out.bytes.size()) > kMaxSubtitleEntry) {
      return msg::New("subtitles.entryTooLarge", "le sous-titre de l'archive dépasse 10 Mio");
    }
  }
  return out;
}

}  // namespace

int releaseScore(std::string_view release, std::string_view name) {
  std::set<std::string> in_name = tokens(name);
  int score = 0;
  for (const std::string& t : tokens(release)) score += in_name.contains(t) ? 1 : 0;
  return score;
}

Result<PickedSubtitle> pickSubtitle(std::vector<uint8_t> bytes, std::string_view video_name) {
  std::string_view text = AsText(bytes);
  if (text.starts_with(kZipSignature)) return fromArchive(bytes, video_name);
  std::string format = subtitleFormat(toUTF8(text));
  if (format.empty()) {
    return msg::New("subtitles.unknownFormat", "format de sous-titres non reconnu");
  }
  return PickedSubtitle{std::move(bytes), "." + format};
}

Result<std::string> movieHash(io::ReadableFile& f) {
  auto size = f.Size();
  if (!size) return size.error();
  if (*size < kHashChunk) return msg::New("subtitles.tooSmall", "fichier trop petit");
  uint64_t sum = uint64_t(*size);
  std::vector<uint8_t> chunk(kHashChunk);
  for (int64_t off : {int64_t(0), *size - kHashChunk}) {
    io::ReadResult r = f.ReadAt(chunk, off);
    if (r.n < chunk.size()) return r.err ? r.err : io::UnexpectedEOF();
    for (size_t i = 0; i < chunk.size(); i += 8) sum += LoadU64le(&chunk[i]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, sum >>= 4) out[size_t(i)] = kHex[sum & 0xF];
  return out;
}

}  // namespace sumbra::subtitles
