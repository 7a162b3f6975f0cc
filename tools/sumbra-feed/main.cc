// sumbra-feed: a test program that reads one podcast feed with our reader, or
// applies one of the feed value rules, so that the test suite and the
// benchmarks can check what it finds.
//
//   sumbra-feed FILE BASE          the feed as one JSON object, BASE as its final address:
//                                  {"podcast":{…},"episodes":[…]}
//   sumbra-feed -date TEXT         the date in RFC 3339 UTC, or an empty line
//   sumbra-feed -duration TEXT     the duration in seconds (at most 9 decimals)
//   sumbra-feed -size TEXT         the size in bytes
//   sumbra-feed -clean LIMIT TEXT  the text made plain, cut at LIMIT bytes
//   sumbra-feed -mime TYPE ADDRESS the media type, a tab, then true or false
//                                  (whether it is audio or video)
//
// A failure prints the error's text on standard error and exits 1.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/feeds/feeds.h"
#include "core/feeds/values.h"

namespace sumbra::tool {
namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sumbra-feed FILE BASE | -date TEXT | -duration TEXT | -size TEXT |"
               " -clean LIMIT TEXT | -mime TYPE ADDRESS\n");
  return 2;
}

int Fail(const Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

std::string Seconds(int64_t ns) {
  std::string out = std::to_string(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

// A file mapped whole and read-only: the kernel maps the pages it already
// caches instead of the program copying them into pages of its own.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Status Open(const std::string& path) {
    // The texts of io::ReadFile's errors. Nothing of io is linked: its
    // unit would bring in OpenSSL, whose loading the program would pay at
    // every start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::Sys("open", path, errno);
    Status st = Map(fd, path);
    ::close(fd);
    return st;
  }
  std::string_view Text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  static constexpr off_t kLimit = off_t(1) << 30;

  Status Map(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error::Plain("open " + path + ": not a regular file");
    if (st.st_size == 0) return Ok();
    if (st.st_size > kLimit) return Error::Plain("read " + path + ": file too large");
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return Error::Sys("mmap", path, errno);
    data_ = p;
    size_ = static_cast<size_t>(st.st_size);
    return Ok();
  }

  void* data_ = nullptr;
  size_t size_ = 0;
};

// Text kept until it can be written: in a small buffer that is reused, and
// beyond it in an anonymous in-memory file. Pages that the kernel fills for
// a file cost several times less than fresh pages of the program's own
// memory, which dominated the time of a large feed; the buffer alone holds
// everything when no such file can be made.
class Spool {
 public:
  // The buffer is made its full size at once: grown by doubling, each of
  // its sizes would be fresh memory.
  Spool() : fd_(::memfd_create("sumbra-feed", MFD_CLOEXEC)) { buf_.reserve(kChunk + kChunk / 2); }
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  std::string& Buffer() { return buf_; }
  bool Empty() const { return spooled_ == 0 && buf_.empty(); }

  // Moves a full buffer to the file.
  void Spill() {
    if (fd_ < 0 || buf_.size() < kChunk) return;
    if (!WriteAll(fd_, buf_)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    spooled_ += buf_.size();
    buf_.clear();
  }

  // Writes everything held to `out`, in order; false when a write fails.
  bool CopyTo(int out) {
    off_t at = 0;
    // The kernel moves the file's pages to `out` without a copy through the
    // program; an output that cannot take them is written the plain way.
    while (at < static_cast<off_t>(spooled_)) {
      ssize_t n = ::sendfile(out, fd_, &at, spooled_ - static_cast<size_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    while (at < static_cast<off_t>(spooled_)) {
      char chunk[kChunk];
      ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0 || !WriteAll(out, std::string_view(chunk, static_cast<size_t>(n)))) return false;
      at += n;
    }
    return WriteAll(out, buf_);
  }

  static bool WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static constexpr size_t kChunk = 1 << 15;
  int fd_;
  size_t spooled_ = 0;
  std::string buf_;
};

int Feed(const std::string& path, const std::string& base) {
  MappedFile file;
  if (Status st = file.Open(path); !st) return Fail(st.error());
  // The episodes are written as they are read, into text: the podcast that
  // comes first in the output is known only at the end of the feed.
  Spool episodes;
  auto info = feeds::parseFeed(file.Text(), base, [&](const feeds::Episode& e) {
    if (!episodes.Empty()) episodes.Buffer().push_back(',');
    feeds::AppendEpisodeJSON(episodes.Buffer(), e);
    episodes.Spill();
  });
  if (!info) return Fail(info.error());
  std::string out = "{\"podcast\":{";
  bool first = true;
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"title", &info->title},
                            {"author", &info->author},
                            {"description", &info->description},
                            {"image", &info->image},
                            {"link", &info->link},
                            {"language", &info->language},
                            {"newFeedUrl", &info->newFeedUrl}}) {
    out += first ? "\"" : ",\"";
    first = false;
    out += key;
    out += "\":";
    AppendJSONString(out, *value);
  }
  out += "},\"episodes\":[";
  episodes.Buffer() += "]}\n";
  if (!Spool::WriteAll(STDOUT_FILENO, out) || !episodes.CopyTo(STDOUT_FILENO)) {
    std::fprintf(stderr, "sumbra-feed: write: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace sumbra::tool

int main(int argc, char** argv) {
  using namespace sumbra;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "-date") {
    std::printf("%s\n", feeds::parseFeedDate(a[1]).c_str());
  } else if (a.size() == 2 && a[0] == "-duration") {
    std::printf("%s\n", tool::Seconds(feeds::parseDuration(a[1])).c_str());
  } else if (a.size() == 2 && a[0] == "-size") {
    std::printf("%lld\n", static_cast<long long>(feeds::parseSize(a[1])));
  } else if (a.size() == 3 && a[0] == "-clean") {
    char* end = nullptr;
    unsigned long long limit = std::strtoull(a[1].c_str(), &end, 10);
    if (a[1].empty() || *end != '\0') return tool::Usage();
    std::printf("%s\n", feeds::cleanText(a[2], limit).c_str());
  } else if (a.size() == 3 && a[0] == "-mime") {
    std::printf("%s\t%s\n", feeds::mediaTypeFor(a[1], a[2]).c_str(),
                feeds::isMediaType(a[1], a[2]) ? "true" : "false");
  } else if (a.size() == 2 && !a[0].starts_with("-")) {
    return tool::Feed(a[0], a[1]);
  } else {
    return tool::Usage();
  }
  return 0;
}
