// The Matroska/WebM reader (RFC 9559): `Open` reads a file's structure into
// a File of the media model, and matroskaReader walks its clusters and hands
// out frames (unlaced, with header stripping undone and zlib inflated).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/hls/ebml.h"
#include "core/hls/media.h"

namespace sumbra::hls {

// Element IDs, marker bits included, as the Matroska element table writes them.
inline constexpr uint32_t kEBMLHeader = 0x1A45DFA3;
inline constexpr uint32_t kDocType = 0x4282;
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kSeekID = 0x53AB;
inline constexpr uint32_t kSeekPosition = 0x53AC;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kTimestampScale = 0x2AD7B1;
inline constexpr uint32_t kDuration = 0x4489;
inline constexpr uint32_t kTracks = 0x1654AE6B;
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackType = 0x83;
inline constexpr uint32_t kFlagEnabled = 0xB9;
inline constexpr uint32_t kFlagDefault = 0x88;
inline constexpr uint32_t kFlagForced = 0x55AA;
inline constexpr uint32_t kDefaultDuration = 0x23E383;
inline constexpr uint32_t kName = 0x536E;
inline constexpr uint32_t kLanguage = 0x22B59C;
inline constexpr uint32_t kLanguageBCP47 = 0x22B59D;
inline constexpr uint32_t kCodecID = 0x86;
inline constexpr uint32_t kCodecPrivate = 0x63A2;
inline constexpr uint32_t kVideo = 0xE0;
inline constexpr uint32_t kPixelWidth = 0xB0;
inline constexpr uint32_t kPixelHeight = 0xBA;
inline constexpr uint32_t kAudio = 0xE1;
inline constexpr uint32_t kSamplingFrequency = 0xB5;
inline constexpr uint32_t kChannels = 0x9F;
inline constexpr uint32_t kContentEncodings = 0x6D80;
inline constexpr uint32_t kContentEncoding = 0x6240;
inline constexpr uint32_t kContentEncodingScope = 0x5032;
inline constexpr uint32_t kContentCompression = 0x5034;
inline constexpr uint32_t kContentCompAlgo = 0x4254;
inline constexpr uint32_t kContentCompSettings = 0x4255;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kCuePoint = 0xBB;
inline constexpr uint32_t kCueTime = 0xB3;
inline constexpr uint32_t kCueTrackPositions = 0xB7;
inline constexpr uint32_t kCueTrack = 0xF7;
inline constexpr uint32_t kCueClusterPosition = 0xF1;
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kTimestamp = 0xE7;
inline constexpr uint32_t kSimpleBlock = 0xA3;
inline constexpr uint32_t kBlockGroup = 0xA0;
inline constexpr uint32_t kBlock = 0xA1;
inline constexpr uint32_t kBlockDuration = 0x9B;
inline constexpr uint32_t kReferenceBlock = 0xFB;

// Limits of what is loaded into memory at once.
inline constexpr int64_t kMaxEBMLHeader = int64_t(64) << 10;
inline constexpr int64_t kMaxMetadata = int64_t(64) << 20;  // SeekHead, Info, Tracks, Cues
inline constexpr int64_t kMaxCluster = int64_t(256) << 20;  // a cluster read whole
inline constexpr int64_t kIndexRead = int64_t(1) << 20;     // read of a cluster to index it
inline constexpr int64_t kFirstFramesRead = int64_t(64) << 20;
inline constexpr size_t kMaxFrameInflate = size_t(64) << 20;
inline constexpr size_t kMaxPrivateInflate = size_t(16) << 20;

// Reads the structure of a Matroska or WebM file. Failures of the structure
// come as "colon" with the path; failures to open or stat the file unchanged.
// The file is closed again before it returns.
Result<File> Open(const std::string& path);

// Fills f (whose Size is set) from the file h.
Status parse(io::ReadableFile& h, File& f);
// The Cues position that a SeekHead gives (absolute), or 0.
int64_t parseSeekHead(bytes body, const File& f);
void parseInfo(bytes body, File& f);
void parseTracks(bytes body, File& f);
void parseCues(bytes body, File& f);
// Sorts by time (not stably) and keeps a point only when its time is above
// and its position differs from the last one kept.
void sortCues(std::vector<cuePoint>& cues);
// Cue points from the clusters themselves, for files without usable cues.
Status indexClusters(io::ReadableFile& h, File& f);
// Sets firstPTS and firstFrame of the video and audio tracks.
void readFirstFrames(io::ReadableFile& h, File& f);

// The cluster walk from `pos` behind matroskaReader::readFrom. It ends
// without error at the end of the file as f holds it or at bytes that are no
// element; the file ending sooner ("mkv.fileCut") and a failed read are
// errors.
Status readClusters(io::ReadableFile& h, const File& f, int64_t pos, const FrameFn& onFrame,
                    const ClusterFn& onCluster);
// The frames of one cluster body; false when onFrame asked to stop.
bool parseCluster(bytes body, const File& f, const std::function<void(int64_t)>& onTime,
                  const FrameFn& onFrame);
// The frames of one (Simple)Block; false when onFrame asked to stop.
bool parseBlock(bytes block, const File& f, int64_t clusterTime, bool simple, int64_t duration,
                bool key, const FrameFn& onFrame);
// The frames of a block's data under its lacing (0 none, 1 Xiph, 2 fixed,
// 3 EBML); nothing for a lacing that does not fit the data.
std::optional<std::vector<bytes>> unlace(bytes data, int lacing);
// Cuts data into frames of the given sizes, which fit it.
std::vector<bytes> split(bytes data, const std::vector<int64_t>& sizes);
// A whole zlib stream (RFC 1950, no preset dictionary), at most `limit`
// bytes once inflated.
Result<std::vector<uint8_t>> inflate(bytes b, size_t limit = kMaxFrameInflate);

// The frame source of a Matroska File over a handle opened for one read.
class matroskaReader : public frameSource {
 public:
  matroskaReader(const File& f, io::ReadableFile& h) : f_(f), h_(h) {}
  Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) override;

 private:
  const File& f_;
  io::ReadableFile& h_;
};

}  // namespace sumbra::hls
