// Unencrypted DVD-Video discs kept as a VIDEO_TS folder or as an ISO 9660
// image: the disc's files, its titles read from the IFO files, and the VOB
// files of a title set read as one range of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::dvd {

// "dvd.notDVD": the path holds no DVD-Video in any form. Compared by identity
// (through any wrapping) by callers that ignore such paths.
const Error& ErrNotDVD();

// DVD sectors and the byte ranges they address.
inline constexpr int64_t kSectorSize = 2048;

// A cell as a range of sectors of the title set's VOB range (both ends
// inclusive), with its place in the title's playing time.
struct Cell {
  int64_t First = 0;
  int64_t Last = 0;
  double Start = 0;     // seconds from the title's start
  double Duration = 0;  // seconds
  bool operator==(const Cell&) const = default;
};

struct AudioStream {
  int ID = -1;           // 0x80+n AC-3, 0x88+n DTS, 0xA0+n LPCM, 0xC0+n MPEG; -1 unknown
  std::string Codec;     // "ac3", "dts", "lpcm", "mpeg" or "?"
  std::string Language;  // two lower-case letters, or empty
  int Channels = 0;
  int Extra = 0;  // code extension (3 and 4: commentary)
};

struct SubtitleStream {
  int ID = 0;  // 0x20 + the sub-picture stream number
  std::string Language;
  int Extra = 0;  // code extension (9: forced)
};

struct Title {
  int Number = 0;  // 1-based place in the disc's title table
  int TitleSet = 0;
  double Duration = 0;           // seconds
  std::vector<double> Chapters;  // start times in seconds, ascending
  std::vector<Cell> Cells;
  std::vector<AudioStream> Audio;
  std::vector<SubtitleStream> Subtitles;
  std::array<uint32_t, 16> Palette{};  // 0x00YYCrCb
  int Width = 0;
  int Height = 0;
  bool Wide = false;  // 16:9
  bool PAL = false;
};

struct vobPart {
  std::shared_ptr<io::ReadableFile> r;  // the image or the VOB file
  int64_t offset = 0;                   // of the part's first byte in r
  int64_t start = 0;                    // of the part's first byte in the title set's range
  int64_t size = 0;
};

// The VOB files of one title set read as one range. It reads through files
// that its Disc opened: after the Disc is closed its reads fail.
class TitleSet {
 public:
  int64_t Size = 0;

  // A positional read: fewer bytes than asked always come with an error,
  // io::Eof() when the range ends first.
  io::ReadResult ReadAt(std::span<uint8_t> buf, int64_t off) const;

 private:
  friend class Disc;
  friend TitleSet testTitleSet(std::vector<vobPart> parts);
  std::vector<vobPart> parts;
};

struct extent {
  int64_t offset = 0;
  int64_t size = 0;
};

class Disc {
 public:
  Disc(Disc&&) = default;
  Disc& operator=(Disc&&) = default;
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;
  ~Disc();

  // The path given to Open.
  std::string Path;

  Status Close();
  // A file of the VIDEO_TS directory, named in any case.
  Result<std::vector<uint8_t>> ReadFile(std::string_view name);
  // VTS_nn_1.VOB to VTS_nn_9.VOB as far as they follow one another. Call it
  // from one thread at a time.
  Result<TitleSet> VOBs(int titleSet);
  // The titles in the order of the disc's title table.
  Result<std::vector<Title>> Titles();
  // The VOBU start sectors of a title set, in the order of its address map.
  Result<std::vector<int64_t>> VOBUs(int titleSet);

  // An image already opened (tests and fuzzers hand one over in memory).
  static Result<Disc> openImage(std::shared_ptr<io::ReadableFile> image, std::string path);

 private:
  Disc() = default;
  friend Result<Disc> Open(const std::string& path);

  std::shared_ptr<io::ReadableFile> iso_;
  std::string dir_;
  std::map<std::string, extent> files_;
  std::map<std::string, std::shared_ptr<io::ReadableFile>> open_;
  bool closed_ = false;
};

// Opens a VIDEO_TS folder (the folder itself or the one above it) or an ISO
// 9660 image file.
Result<Disc> Open(const std::string& path);

struct MainTitleChoice {
  std::vector<Title> main;    // the film, or the episodes in number order
  std::vector<Title> extras;  // titles of 10 s or more that are not main titles
};

// Picks the film or the episodes among a disc's titles; never fails.
MainTitleChoice MainTitles(const std::vector<Title>& titles);

}  // namespace sumbra::dvd
