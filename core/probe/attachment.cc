// The cover picture of a Matroska file, from its Attachments element, found
// before the first Cluster or through a SeekHead entry when the attachments
// were written after the clusters.
#include <algorithm>

#include "core/base/text.h"
#include "core/probe/readers.h"

namespace sumbra::probe {
namespace {

// IDs keep the length marker bits of their EBML coding, so kSeek fills two bytes in the file and
// kSeekHead four.
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kSeek = 0x4DBB;
constexpr uint32_t kSeekID = 0x53AB;
constexpr uint32_t kSeekPosition = 0x53AC;
constexpr uint32_t kAttachments = 0x1941A469;
constexpr uint32_t kAttachedFile = 0x61A7;
constexpr uint32_t kFileName = 0x466E;
constexpr uint32_t kFileMimeType = 0x4660;
constexpr uint32_t kFileData = 0x465C;

// Pictures above this are not covers worth reading whole.
constexpr int64_t kMaxCoverSize = 16 << 20;

// An attachment as listed, with name and mime in lower case. The picture stays in the file, at
// `off` for `size` bytes, until one candidate is chosen.
struct file {
  std::string name;
  std::string mime;
  int64_t off = 0;
  int64_t size = 0;
};

}  // namespace

// A lower rank is a better cover, and `name` must already be in lower case. The prefix test comes
// first, so "cover.land.png" ranks 0 while "cover_land.jpg" ranks 2. "small" only demotes names
// with "cover": "small_poster.jpg" stays at 1.
int coverRank(std::string_view name) {
  auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
  if (name.starts_with("cover.")) return 0;
  if (has("poster") || (has("cover") && !has("land") && !has("small"))) return 1;
  if (has("cover")) return 2;
  return 3;
}

// Works in three steps: locate the Attachments element, list its acceptable images, then read only
// the best one. `size` is the length of the file and bounds every range taken from it.
Result<Cover> matroskaCover(io::ReadableFile& f, int64_t size) {
  ebmlReader r(f, size);
  auto head = r.element(0);
  if (!head || head->id != kEBMLHeader)
    return msg::New("mkv.notMatroska", "pas un fichier Matroska");
  auto seg = r.element(head->data + head->size);
  if (!seg || seg->id != kSegment) return msg::New("mkv.segmentMissing", "segment Matroska absent");
  // A negative size marks a segment of unknown length, which is taken to run to the end of the
  // file.
  int64_t segEnd = seg->size < 0 ? size : rangeEnd(seg->data, seg->size, size);

  // Errors of the walks below only end the walk that met them: the search
  // goes on with what was found.
  int64_t seekPos = -1;
  bool found = false;
  int64_t attData = 0, attSize = 0;
  (void)r.children(seg->data, segEnd, [&](uint32_t id, int64_t data, int64_t sz) -> Result<bool> {
    if (id == kSeekHead) {
      int64_t end = rangeEnd(data, sz, segEnd);
      (void)r.children(data, end, [&](uint32_t sid, int64_t sd, int64_t sn) -> Result<bool> {
        if (sid != kSeek) return false;
        uint64_t seekID = 0;
        int64_t pos = -1;
        (void)r.children(
            sd, rangeEnd(sd, sn, end), [&](uint32_t cid, int64_t cd, int64_t cn) -> Result<bool> {
              auto v = r.uinteger(cd, cn);
              if (!v) return v.error();
              // The sought ID is stored as raw bytes; read as a big-endian integer, it compares
              // directly with kAttachments.
              if (cid == kSeekID) seekID = *v;
              if (cid == kSeekPosition)
                pos = *v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(*v);
              return false;
            });
        // Both children of the Seek must have been read, in either order, and the first usable
        // entry wins over later ones.
        if (seekID == kAttachments && pos >= 0 && seekPos < 0) {
          // Positions count from the segment's data, not from the start of the file. The sum
          // saturates because a huge stored position would overflow int64_t.
          seekPos = pos > INT64_MAX - seg->data ? INT64_MAX : seg->data + pos;
        }
        return false;
      });
      return false;
    }
    if (id == kAttachments) {
      found = true;
      attData = data;
      attSize = sz;
      // Ends the walk: an element met directly is used even if a SeekHead entry was seen earlier.
      return true;
    }
    // Stopping at the first Cluster spares a walk through the media data; attachments behind it
    // are reached through seekPos only.
    return id == kCluster;
  });

  if (!found) {
    if (seekPos < 0) return msg::New("mkv.noAttachment", "aucune pièce jointe");
    auto e = r.element(seekPos);
    // The entry may point anywhere, so the element there must prove to be Attachments, and of
    // known size.
    if (!e || e->id != kAttachments || e->size < 0) {
      return msg::New("mkv.badAttachments", "pièces jointes illisibles");
    }
    attData = e->data;
    attSize = e->size;
  }

  std::vector<file> candidates;
  int64_t attEnd = rangeEnd(attData, attSize, size);
  (void)r.children(attData, attEnd, [&](uint32_t id, int64_t data, int64_t sz) -> Result<bool> {
    if (id != kAttachedFile) return false;
    file c;
    // Without a FileData child the size stays -1 and the attachment is dropped below, as an empty
    // picture is.
    c.size = -1;
    (void)r.children(data, rangeEnd(data, sz, attEnd),
                     [&](uint32_t cid, int64_t cd, int64_t cn) -> Result<bool> {
                       if (cid == kFileName || cid == kFileMimeType) {
                         auto t = r.text(cd, cn);
                         if (!t) return t.error();
                         (cid == kFileName ? c.name : c.mime) = ToLowerASCII(*t);
                       } else if (cid == kFileData) {
                         c.off = cd;
                         c.size = cn;
                       }
                       return false;
                     });
    if (c.mime.starts_with("image/") && c.size >= 1 && c.size <= kMaxCoverSize) {
      candidates.push_back(std::move(c));
    }
    return false;
  });

  const file* best = nullptr;
  // One above the worst rank, so even an unnamed image is taken. The strict comparison keeps the
  // first of equals.
  int bestRank = 4;
  for (const file& c : candidates) {
    int rank = coverRank(c.name);
    if (rank < bestRank) {
      best = &c;
      bestRank = rank;
    }
  }
  if (best == nullptr) return msg::New("mkv.noAttachedImage", "aucune image jointe");

  // A picture that runs past the end of the file fails as its read would,
  // before its buffer is allocated.
  if (best->size > size - std::min(best->off, size)) {
    // An offset beyond the end leaves room for 0 bytes, and since a candidate has at least 1 it is
    // refused here too.
    return io::UnexpectedEOF().At(size);
  }
  Cover out;
  out.data.resize(static_cast<size_t>(best->size));
  if (Status st = readRecord(f, best->off, out.data); !st) return st.error();
  out.mime = best->mime;
  return out;
}

Result<Cover> MatroskaCover(const std::string& path) {
  return withFile<Cover>(path, matroskaCover);
}

}  // namespace sumbra::probe
