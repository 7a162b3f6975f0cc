// File access for a reader of file after file of a folder tree (the library
// scan): files opened by their names in their folder's descriptor, and the
// room of one file's block cache kept for the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::io {

// A descriptor of the folder `path`, through which its files are opened by
// their names. `follow`: the folder may be reached through a link at its own
// name (otherwise such a link is refused).
Result<UniqueFd> OpenFolder(const std::string& path, bool follow);

// As OpenSized, for the file `name` of the folder open as `dir`, whose full
// path is `path` (the file's Name(), and what errors name): the kernel looks
// up one name rather than every folder of the path again. A link at `name`
// is followed only when `follow`; otherwise opening one fails (ELOOP), so
// that a file swapped for a link since its folder was listed is not read
// through it. A `dir` of -1 opens `name` as a path of its own, as OpenSized
// does. `found`, when given, receives what the open found of the file
// (the link's target for a link): a walk that has not looked at the file yet
// need not look again.
Result<SizedFile> OpenSizedAt(int dir, const std::string& name, const std::string& path,
                              bool follow, FileInfo* found = nullptr);

// Room for the blocks of one block cache after another: a cache made with
// it takes its blocks here and hands them back when it is closed or
// destroyed, so that a file costs no allocation of its blocks. It keeps as
// many as its caches held at once. Used by one thread; it outlives the
// caches made with it.
class BlockPool {
 public:
  explicit BlockPool(size_t block) : block_(std::max<size_t>(block, 1)) {}
  size_t Block() const { return block_; }
  // A block's room, its bytes left as they are.
  std::unique_ptr<uint8_t[]> Take();
  void Give(std::unique_ptr<uint8_t[]> room) { free_.push_back(std::move(room)); }

 private:
  size_t block_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// ReadAhead with blocks of the pool's size, taken from it.
std::unique_ptr<ReadableFile> ReadAhead(std::unique_ptr<ReadableFile> f, BlockPool& pool,
                                        size_t blocks, std::optional<int64_t> size = std::nullopt);

}  // namespace sumbra::io
