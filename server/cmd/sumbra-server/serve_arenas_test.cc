// The program's allocator as it runs: the arenas glibc gives its threads
// are the ones the environment asks for, seen in the program's own memory
// map, not in what the program meant to set. One arena for all threads makes
// them queue for its lock; an administrator who wants fewer says so in the
// environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/client_testutil.h"
#include "server/cmd/sumbra-server/serving_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

using http::testing::RawConn;

// The heaps of glibc's arenas other than the main one in the memory map of
// the process `pid`. glibc maps each such heap on its own, anonymous and
// aligned to its largest size (64 MiB), readable and writable as far as it
// is used and inaccessible for the rest: a heap is a read-write anonymous
// mapping that starts at such a boundary and, with the inaccessible one
// that may follow it, fills up to the next. An arena has one heap until it
// outgrows 64 MiB; with one arena for all threads there is none.
int ArenaHeaps(pid_t pid) {
  constexpr uint64_t kHeap = uint64_t(64) << 20;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int heaps = 0;
  uint64_t rest_until = 0;  // the end of the heap just seen, when it may go on unused
  for (std::string line; std::getline(maps, line);) {
    uint64_t from = 0, to = 0, offset = 0, inode = 0;
    char perms[8] = {}, device[32] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %31s %" SCNu64 " %n",
                    &from, &to, perms, &offset, device, &inode, &path_at) < 6) {
      continue;
    }
    const bool anonymous = inode == 0 && line.find_first_not_of(' ', path_at) == std::string::npos;
    const std::string access = perms;
    const uint64_t until = rest_until;
    rest_until = 0;
    if (!anonymous) continue;
    if (access == "rw-p" && from % kHeap == 0 && to - from <= kHeap) {
      if (to - from == kHeap) {
        ++heaps;
      } else {
        rest_until = from + kHeap;
      }
    } else if (access == "---p" && until != 0 && to == until) {
      ++heaps;
    }
  }
  return heaps;
}

// The program started with `env` beside the plain environment (no allocator
// setting of the test's own), on a port of its own, its log in `dir`.
class ProgramWithEnv {
 public:
  ProgramWithEnv(const testutil::TempDir& dir,
                 const std::vector<std::pair<std::string, std::string>>& env)
      : port_(testing::FreePort()) {
    const std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    const std::string data = dir / "data";
    const std::string log = dir / "server.log";
    // Made before the fork: the child of a process with threads only execs.
    std::vector<std::string> vars = {"SUMBRA_BONJOUR=off"};
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var = *e;
      if (!var.starts_with("MALLOC_ARENA_MAX=") && !var.starts_with("GLIBC_TUNABLES=") &&
          !var.starts_with("SUMBRA_BONJOUR=")) {
        vars.emplace_back(var);
      }
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, "-addr", addr, "-data", data};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ProgramWithEnv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramWithEnv(const ProgramWithEnv&) = delete;
  ProgramWithEnv& operator=(const ProgramWithEnv&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

TEST(AllocatorProgramTest, ArenasAreTheEnvironments) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    int least, most;  // heaps of arenas other than the main one
  } cases[] = {
      {"glibc's own number", {}, 1, 1 << 20},
      {"one arena", {{"MALLOC_ARENA_MAX", "1"}}, 0, 0},
      {"two arenas", {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ProgramWithEnv program(dir, c.env);
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(testing::WaitForPort(program.port()));
    // Requests at once, each on a thread of the server's that allocates.
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        RawConn conn(program.port());
        conn.Send("GET /api/v1/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        (void)conn.ReadAll(testutil::kWaitLimit);
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_TRUE(testutil::WaitUntil([&] { return ArenaHeaps(program.pid()) >= c.least; }))
        << ArenaHeaps(program.pid()) << " heaps";
    EXPECT_LE(ArenaHeaps(program.pid()), c.most);
  }
}

// What the program asks of its allocator, seen by a preloaded library that
// writes down its mallopt calls: the thresholds the environment leaves to it,
// never a number of arenas, whatever the environment gives. This one runs in
// the sanitizer build too, whose allocator ignores the settings.
TEST(AllocatorProgramTest, AsksForNoNumberOfArenas) {
  const std::string shim = testutil::BuildDir() + "/tests/support/libsumbra_mallopt_record.so";
  ASSERT_TRUE(testutil::Exists(shim)) << shim;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer's runtime wants to come first; the shim must, to be asked
  // before it.
  const std::string asan_options = std::string(asan != nullptr ? asan : "") +
                                   (asan != nullptr && *asan ? ":" : "") +
                                   "verify_asan_link_order=0";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::set<int> params;  // the parameters set
  } cases[] = {
      {"glibc's own number", {}, {M_MMAP_THRESHOLD, M_TRIM_THRESHOLD}},
      {"two arenas", {{"MALLOC_ARENA_MAX", "2"}}, {M_MMAP_THRESHOLD, M_TRIM_THRESHOLD}},
      {"tunables",
       {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=0"}},
       {M_MMAP_THRESHOLD}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string record = dir / "mallopt";
    c.env.push_back({"LD_PRELOAD", shim});
    c.env.push_back({"ASAN_OPTIONS", asan_options});
    c.env.push_back({"SUMBRA_MALLOPT_RECORD", record});
    ProgramWithEnv program(dir, c.env);
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(testing::WaitForPort(program.port())) << testutil::ReadText(dir / "server.log");
    std::set<int> params;
    std::ifstream in(record);
    for (int param = 0, value = 0; in >> param >> value;) params.insert(param);
    EXPECT_EQ(params, c.params);
  }
}

}  // namespace
}  // namespace sumbra::server
