// The walk's reader of audio files: readTrack and loadTrackTags for file
// after file of a folder tree.
#pragma once

#include <string>
#include <string_view>

#include "core/base/io_walk.h"
#include "core/base/result.h"
#include "features/library/library.h"

namespace sumbra {

namespace tags {
struct Loaded;
}

// Where a walk met a file: the descriptor of its folder and the file's name
// there, and whether that name is a link (followed only then). Without a
// descriptor (-1) the file is opened by its path.
struct FolderEntry {
  int dir = -1;
  const std::string* name = nullptr;
  bool link = false;
};

// Opens each file in its folder as the walk met it, and keeps the room of
// one file's reads for the next.
class TrackReader {
 public:
  // The file `path` met at `at`, opened as readTrack opens it; `found`, when
  // given, receives what the open found of it.
  static Result<io::SizedFile> Open(const std::string& path, const FolderEntry& at,
                                    io::FileInfo* found = nullptr);
  // readTrack and loadTrackTags (scan.h) of the file `path`, met at `at`.
  Result<Track> Read(const std::string& path, std::string_view ext, const FolderEntry& at = {});
  Result<tags::Loaded> Load(const std::string& path, const FolderEntry& at = {});
  // The same of a file opened already.
  Result<Track> Read(io::SizedFile opened, const std::string& path, std::string_view ext);
  Result<tags::Loaded> Load(io::SizedFile opened, const std::string& path);

 private:
  io::BlockPool blocks_{size_t(8) << 10};  // see Load
};

}  // namespace sumbra
