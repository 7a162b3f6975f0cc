/*
 * Gives tests their folders, scratch space, log capture, shell commands, file access and loopback
 * sockets. Folder lookups start from two environment variables with built-in defaults, and the
 * other paths, temporary folders included, are built from them. File and command helpers report
 * failure through what they return or leave empty, while a missing fixture set ends the whole
 * process and a temporary folder that cannot be made throws. The log capture works by replacing
 * the process-wide default logger.
 */
#include "tests/support/testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "core/base/log.h"
#include "tests/support/loopback.h"
#include "tests/support/real_world.h"

namespace sumbra::testutil {

namespace {
// A variable set to the empty string counts as unset, so def applies then too.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}
}  // namespace

std::string SourceDir() { return Env("SUMBRA_SOURCE_DIR", SUMBRA_SOURCE_DIR_DEFAULT); }
std::string BuildDir() { return Env("SUMBRA_BUILD_DIR", SUMBRA_BUILD_DIR_DEFAULT); }
std::string FixtureDir(const std::string& name) {
  std::string dir = BuildDir() + "/fixtures/" + name;
  // A set is complete once make-fixtures.sh has stamped it. Reading a
  // missing set would only fail later, as an empty file or a crash: stop at
  // once and say which set, and how to make it.
  struct stat st;
  if (::stat((dir + "/.stamp").c_str(), &st) != 0) {
    std::fprintf(stderr,
                 "\nThe fixture set \"%s\" is missing (no %s/.stamp).\n"
                 "Run the tests through CTest, which makes the sets first, or make it with:\n"
                 "  ctest --test-dir %s -R '^fixtures_%s$'\n"
                 "and name the set in TEST_FIXTURES for the test file that uses it.\n",
                 name.c_str(), dir.c_str(), BuildDir().c_str(), name.c_str());
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush stdio, hence the flush
    // before it.
    std::_Exit(1);
  }
  return dir;
}

namespace {
// The folder of the real-world files, as `make test`'s last line names it.
std::string RealWorldDir() { return SourceDir() + "/../shared/fixtures/taglib"; }
}  // namespace

std::string SharedFixtures() {
  if (!RealWorldFilesIn(RealWorldDir(), SourceDir() + "/tests/real-world-files.sha256")) return "";
  std::error_code ec;
  // With ec given, a path that cannot be resolved comes back empty instead of throwing, which
  // callers read as absent.
  return std::filesystem::canonical(SourceDir() + "/../shared/fixtures", ec).string();
}

std::string RealWorldAbsent() {
  std::error_code ec;
  const std::string dir = RealWorldDir();
  // Unlike canonical, this also resolves a path whose last parts do not exist, the usual case
  // here; the raw path stands in on an error.
  const std::filesystem::path shown = std::filesystem::weakly_canonical(dir, ec);
  return "the real-world files of " + (ec ? dir : shown.string()) + " are absent";
}

TempDir::TempDir() {
  std::string base = BuildDir() + "/tmp";
  std::filesystem::create_directories(base);
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and tmpl then holds
  // the real name.
  std::string tmpl = base + "/t-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // Tests may leave read-only folders behind; make them writable, then try
  // again. Only then: walking a large tree twice costs seconds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator yields a folder before it descends into it, so the new mode is in place when
    // the next step opens it. Links are left out because chmod would follow them and change a
    // folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

struct LogCapture::Lines {
  mutable std::mutex mu;
  std::string text;
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()) {
  // The sink holds its own reference to the lines, so a thread still logging through this logger
  // after the capture is gone writes to live memory.
  log::SetDefault(std::make_shared<log::Logger>(
      [lines = lines_](std::string_view line) {
        std::lock_guard lock(lines->mu);
        lines->text += line;
      },
      log::Level::kInfo));
}

LogCapture::~LogCapture() { log::SetDefault(log::ToStream(stderr)); }

std::string LogCapture::Text() const {
  std::lock_guard lock(lines_->mu);
  return lines_->text;
}

// Reads to end of file before pclose, so a command with much output never blocks on a full pipe.
// That also means a background process that keeps standard output open holds up the return. "exit
// 3" gives 3; a command shell ended by a signal, or a failed popen, gives -1.
CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name) + " >/dev/null 2>&1").exit_code == 0;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened reads as empty; use Exists to tell the two apart.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int ListenLoopback(int* port, int backlog) { return ListenOn("127.0.0.1", port, backlog); }

// The port in the address stays 0, so the system picks a free one and getsockname reads it back.
// On failure the result is -1 and *port is left as it was.
int ListenOn(const std::string& ip, int* port, int backlog) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads until the blank line that ends the head. The result can hold the start of a body that came
// in the same read, or a partial head when the peer closes early or the read fails.
std::string ReadHead(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

int OpenSockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // Socket links read "socket:[inode]". The descriptor opendir itself uses points to a folder,
    // so it is not counted.
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace sumbra::testutil
