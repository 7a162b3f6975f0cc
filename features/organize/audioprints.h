// The fingerprint store and the background fingerprint finder. One print is
// kept per track in the audioprints table while the file's size and mtime
// stay the same; the finder computes them ahead of time for the tracks that
// have a look-alike, and the last-copy rule asks for missing ones on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audioprint/audioprint.h"
#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace log {
class Logger;
}
namespace sqlite {
class DB;
}
class Worker;

// A track as the store sees it, as stored in its tracks row.
struct PrintCandidate {
  int64_t id = 0;
  std::string path;
  std::string file;  // the image of a CUE part (or the disc of a title): never printed
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds

  bool operator==(const PrintCandidate&) const = default;
};

// The point after which no missing print is computed; the zero time point
// means no limit.
using PrintDeadline = Clock::TimePoint;

// The answer of the fingerprint test: `known` only when both prints were had,
// and then `same` when they are of one recording.
struct SameRecording {
  bool same = false;
  bool known = false;

  bool operator==(const SameRecording&) const = default;
};

// Two prints at least this similar are of one recording.
inline constexpr double kSameRecordingSimilarity = 0.7;

// The stored form of a print: the version byte, then each value and its weak
// mask as unsigned 32-bit little-endian words.
std::vector<uint8_t> printBytes(const audioprint::Print& p);

// A Go-style duration rounded to the second ("0s", "42s", "3m5s", "1h0m2s").
std::string roundedSeconds(std::chrono::nanoseconds d);

class PrintFinder {
 public:
  struct Options {
    // Computes the print of a file; the fingerprint module by default.
    std::function<Result<std::optional<audioprint::Print>>(const std::string&)> compute;
    Clock* clock = nullptr;         // the real clock when null
    log::Logger* logger = nullptr;  // the default logger when null
  };

  inline static constexpr std::chrono::seconds kFirstPass{120};
  inline static constexpr std::chrono::seconds kBetweenPasses{6 * 3600};
  inline static constexpr std::chrono::seconds kAfterKick{30};

  explicit PrintFinder(sqlite::DB& db);
  PrintFinder(sqlite::DB& db, Options o);
  ~PrintFinder();
  PrintFinder(const PrintFinder&) = delete;
  PrintFinder& operator=(const PrintFinder&) = delete;

  // Starts the finder's worker (server mode only).
  void Start();
  // Stops the worker and waits, without limit, until its loop has ended.
  void Stop();
  // Wakes the finder after a scan added or changed tracks; a kick already
  // pending absorbs another. Never waits.
  void Kick();

  // The track's print: the stored one while the file is unchanged, else a
  // fresh one, stored (also a failure, which is not tried again until the
  // file changes). None for CUE parts, formats the fingerprint module does
  // not read, failures, and missing prints once `deadline` has passed.
  std::optional<audioprint::Print> trackPrint(const Ctx& ctx, PrintDeadline deadline,
                                              const PrintCandidate& t);
  // Whether two tracks are one recording; A's print is fetched first, B's
  // only when A has one.
  SameRecording sameRecording(const Ctx& ctx, PrintDeadline deadline, const PrintCandidate& a,
                              const PrintCandidate& b);
  // The tracks worth a print: printable audio tracks with a look-alike (same
  // title and artist keys, durations chained within 3000 ms) whose stored
  // print or failure is stale or missing, by key then duration.
  Result<std::vector<PrintCandidate>> printsToCompute(const Ctx& ctx);
  // One pass: orphaned prints deleted, then every candidate printed until the
  // context ends; logs what it did unless there was nothing to do.
  void findPrintsPass(const Ctx& ctx);
  // The loop of the worker: the first pass kFirstPass after the start, then
  // one every kBetweenPasses, and one kAfterKick after a kick; returns when
  // the context ends.
  void loop(const Ctx& ctx);

 private:
  log::Logger& logger();

  sqlite::DB& db_;
  Options o_;
  Clock& clock_;
  Wakeup kick_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace sumbra
