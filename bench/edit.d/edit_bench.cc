// The safe tag edit against its floor, in process, for bench/edit: opens a
// Core in DATA over the library folder LIB (tagged audio files made by the
// script), scans it, then runs a round that warms up and ROUNDS rounds of
// two sides, the first side first in odd rounds and second in even ones:
//   - the floor: each file copied once into a new file beside it, synced and
//     renamed over it, the least that replacing every file safely costs;
//   - the edit: one change of title written into every file as MODE says:
//     "bulk" as PATCH /api/v1/tracks does for the first COUNT tracks,
//     "plan" as the tags action of an applied plan over the first COUNT.
// Each side starts from the same state of the disk (see Settle). Prints
// each round's seconds, wall and CPU, then the median and spread (fastest
// to slowest) of both sides and of their ratio edit/floor.
//
//   edit-bench DATA LIB MODE COUNT ROUNDS
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/serve_core.h"
#include "core/sqlite/sqlite.h"
#include "features/core.h"
#include "features/journal/journal.h"
#include "features/organize/edit.h"
#include "features/organize/plan.h"
#include "features/scan/scan.h"

using namespace sumbra;

namespace {

constexpr const char* kProgram = "edit-bench";

// The floor for one file: one copy, one sync, one rename.
Status CopyOver(const std::string& path) {
  const std::string tmp = path + ".floor";
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Sys("open", path, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return Error::Sys("stat", path, errno);
  }
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return Error::Sys("open", tmp, errno);
  }
  static std::vector<char> buf(256 * 1024);
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      result = Error::Sys("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
      result = Error::Sys("write", tmp, errno);
      break;
    }
  }
  if (result && ::fsync(out) != 0) result = Error::Sys("fsync", tmp, errno);
  ::close(out);
  ::close(in);
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = Error::Sys("rename", tmp, errno);
  if (!result) ::unlink(tmp.c_str());
  return result;
}

// Both sides replace every file, so each leaves as many inodes freed as it
// wrote. On ext4 without a journal the inode allocator passes over inodes
// freed in the last 5 seconds (10 while their table block is unwritten),
// testing each: a side started right after the other pays for the other's
// deletions, more the more files, and the figure is the order's rather
// than the side's. Writing everything out and waiting past that window
// gives both the same start.
void Settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(6));
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's CPU seconds so far, user and system: what a round costs
// whatever else the machine runs meanwhile, and whatever the disk's syncs
// wait for.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: edit-bench DATA LIB MODE COUNT ROUNDS\n");
    return 2;
  }
  const std::string data = argv[1], lib = argv[2], mode = argv[3];
  int count = 0, rounds = 0;
  std::string_view c = argv[4], r = argv[5];
  std::from_chars(c.data(), c.data() + c.size(), count);
  std::from_chars(r.data(), r.data() + r.size(), rounds);
  if ((mode != "bulk" && mode != "plan") || count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "%s: MODE is bulk or plan, COUNT and ROUNDS above 0\n", kProgram);
    return 2;
  }
  // Embedded mode: a server's fingerprint and image finders would work
  // through the new library beside the rounds, on the same CPUs, and the
  // figure would be theirs as much as the edit's.
  auto opened = Core::Open(data, kModeEmbedded, "bench", "");
  if (!opened) return bench::Fail(kProgram, opened.error());
  Core& core = **opened;
  auto added = core.libraries().AddLibrary(Ctx(), lib, "music");
  if (!added) return bench::Fail(kProgram, added.error());
  auto scanned = core.scanner().Scan(Ctx(), added->library.id);
  if (!scanned) return bench::Fail(kProgram, scanned.error());

  struct Row {
    int64_t id;
    std::string path;
  };
  auto rows = sqlite::Collect<Row>(
      core.Database().Query("SELECT id, path FROM tracks ORDER BY path LIMIT ?", count),
      [](const sqlite::Stmt& row) {
        return Row{row.Int(0), row.Text(1)};
      });
  if (!rows) return bench::Fail(kProgram, rows.error());
  if (static_cast<int>(rows->size()) < count) {
    std::fprintf(stderr, "%s: %zu tracks in %s, %d wanted\n", kProgram, rows->size(), lib.c_str(),
                 count);
    return 1;
  }
  std::vector<int64_t> ids;
  for (const Row& row : *rows) ids.push_back(row.id);

  auto floor = [&]() -> Status {
    for (const Row& row : *rows) {
      if (Status st = CopyOver(row.path); !st) return st;
    }
    return Ok();
  };
  auto edit = [&](int round) -> Status {
    const std::string title = "Titre " + std::to_string(round);
    if (mode == "bulk") {
      TrackChanges changes;
      changes.title = title;
      Ctx ctx =
          withBatch(Ctx(), core.journal(),
                    countTitle(msg::Make("journal.tagsEdited", "Tags modifiés"), count), "manual");
      auto res = core.editor().EditTracks(ctx, ids, changes);
      if (!res) return res.error();
      if (!res->errors.empty()) return Error::Plain(res->errors.front().error);
      return Ok();
    }
    PlanAction action;
    action.type = "tags";
    action.ids = ids;
    action.set = Json{{"title", title}};
    PlanResult res = core.plans().ApplyPlan(Ctx(), "bench", "assistant", {action}, {});
    if (!res.errors.empty()) return Error::Plain(DumpJSON(Json(res)));
    return Ok();
  };

  std::vector<double> floors, edits, ratios, floor_cpus, edit_cpus, cpu_ratios;
  std::printf("%-6s %12s %12s %8s %12s %12s %8s\n", "round", "floor s", mode.c_str(), "ratio",
              "floor cpu", "cpu", "ratio");
  // Round 0 warms the caches and lets the work that the scan started in the
  // background (the audio prints) run out; it is not counted.
  for (int i = 0; i <= rounds; ++i) {
    double f = 0, e = 0, fc = 0, ec = 0;
    for (int side = 0; side < 2; ++side) {
      Settle();
      auto start = std::chrono::steady_clock::now();
      const double cpu = CpuSeconds();
      if ((side + i) % 2 == 1) {
        if (Status st = floor(); !st) return bench::Fail(kProgram, st.error());
        f = Seconds(start);
        fc = CpuSeconds() - cpu;
      } else {
        if (Status st = edit(i); !st) return bench::Fail(kProgram, st.error());
        e = Seconds(start);
        ec = CpuSeconds() - cpu;
      }
    }
    std::printf("%-6d %12.3f %12.3f %8.2f %12.3f %12.3f %8.2f\n", i, f, e, e / f, fc, ec, ec / fc);
    if (i == 0) continue;
    floors.push_back(f);
    edits.push_back(e);
    ratios.push_back(e / f);
    floor_cpus.push_back(fc);
    edit_cpus.push_back(ec);
    cpu_ratios.push_back(ec / fc);
    std::fflush(stdout);
  }
  std::printf("%-6s %22s %22s %18s\n", "median", "floor s", mode.c_str(), "ratio");
  std::printf("%-6s %22s %22s %18s\n", "", bench::Spread(floors, 3).c_str(),
              bench::Spread(edits, 3).c_str(), bench::Spread(ratios, 2).c_str());
  std::printf("%-6s %22s %22s %18s\n", "cpu", bench::Spread(floor_cpus, 3).c_str(),
              bench::Spread(edit_cpus, 3).c_str(), bench::Spread(cpu_ratios, 2).c_str());
  (void)core.Close();
  return 0;
}
