// The fakes of the three subtitle services on loopback, named by the
// deployment settings, and a Core that asks them: what the services are
// sent, and what becomes of their answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/msg/error.h"
#include "features/accounts/auth_testutil.h"
#include "features/api_testutil.h"
#include "features/core.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/online.h"
#include "features/online_testutil.h"
#include "features/playback/subtitles.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra::subtitle_testing {

using namespace std::chrono_literals;
// The answer of a call; testing::Answer also names the fakes' writer.
typedef struct testing::Answer Answer;
using testing::FakeService;

constexpr const char* kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
constexpr const char* kDeployKey = "DEPLOYKEY0123456789abcdefghijklm";

inline std::string Fixture(const std::string& name) {
  return testutil::ReadText(testutil::FixtureDir("subtitles") + "/" + name);
}

// A fake service that answers by path with what the test set, and keeps
// every request with its body.
class Service {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string type = "application/json";
    std::chrono::milliseconds delay{0};
    // Run before the answer goes out, on the request's thread.
    std::function<void()> before;
  };
  struct Request {
    std::string path;
    std::string query;
    http::Headers header;
    std::string body;
  };

  explicit Service(std::string addr = "127.0.0.1:0")
      : fake_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }, std::move(addr)) {
  }

  void On(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  // The answer of every path without one of its own.
  void Otherwise(Reply r) {
    std::lock_guard lock(mu_);
    otherwise_ = std::move(r);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    replies_.clear();
    otherwise_.reset();
    seen_.clear();
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::vector<Request> Seen(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const Request& r : seen_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string URL(const std::string& path = "") const { return fake_.URL(path); }
  std::string Addr() const { return fake_.Addr(); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadBody(r, size_t(1) << 20);
    Reply reply{.status = 404};
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, r.raw_query, r.header, body ? *body : ""});
      if (auto it = replies_.find(r.path); it != replies_.end()) {
        reply = it->second;
      } else if (otherwise_) {
        reply = *otherwise_;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.before) reply.before();
    testing::WriteAnswer(w, reply.status, reply.body, reply.type);
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::optional<Reply> otherwise_;
  std::vector<Request> seen_;
  FakeService fake_;  // last: it serves from the members above
};

// The OpenSubtitles hash computed here from its definition: the size plus
// the little-endian words of the first and last 64 KiB.
inline std::string ExpectedHash(const std::string& bytes) {
  uint64_t sum = bytes.size();
  auto words = [&](size_t from) {
    for (size_t i = from; i < from + 65536; i += 8) {
      uint64_t w = 0;
      for (int b = 7; b >= 0; --b) w = (w << 8) | static_cast<uint8_t>(bytes[i + size_t(b)]);
      sum += w;
    }
  };
  words(0);
  words(bytes.size() - 65536);
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(sum));
  return out;
}

class SubtitleServicesTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    online_.openSubtitlesAPI = os_.URL("/os");
    online_.subdlAPI = subdl_.URL("/subdl");
    online_.subdlDownload = subdl_.URL("/dl");
    online_.subsourceAPI = ss_.URL("/ss");
    online_.openSubtitlesKey = kDeployKey;
    LibraryFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    film_ = Film("Night.Harbour.1999.mkv", "Night Harbour", 1999, bytes);
    film_hash_ = ExpectedHash(bytes);
  }

  // A Core over the fakes again; `key` is the deployment's OpenSubtitles key.
  void Open(const std::string& mode, const std::string& key) {
    online_.openSubtitlesKey = key;
    OpenCore(mode);
  }

  int64_t Film(const std::string& name, const std::string& title, int year,
               const std::string& bytes) {
    std::string path = dir_ / ("music/" + name);
    testutil::WriteText(path, bytes);
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, year, media_type, "
        "content) VALUES (?, ?, ?, 0, 'mkv', ?, ?, 'video', 'music') RETURNING id",
        lib_, path, static_cast<int64_t>(bytes.size()), title, year);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int(0) : 0;
  }

  void Set(const std::map<std::string, std::string>& values) {
    auto s = core_->settings().Update(Ctx(), values);
    ASSERT_TRUE(s) << s.error().Text();
  }

  Answer Search(int64_t film, const std::string& query = "") {
    return Call("GET", "/api/v1/tracks/" + std::to_string(film) + "/subtitles/search" + query);
  }
  Answer Download(int64_t film, const Json& body) {
    return Call("POST", "/api/v1/tracks/" + std::to_string(film) + "/subtitles", body.dump());
  }
  std::string Store(const std::string& kind) {
    return dir_ / ("music/.sumbra/Night.Harbour.1999." + kind);
  }
  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  size_t Sent() { return os_.Seen().size() + subdl_.Seen().size() + ss_.Seen().size(); }

  // The SubSource answers for Night Harbour: a film, then its subtitles.
  void SubSourceFinds() {
    ss_.On("/ss/api/v1/movies/search",
           {.body = R"({"data":[{"movieId":7,"title":"Night Harbour","releaseYear":1999}]})"});
    ss_.On("/ss/api/v1/subtitles", {.body = R"({"data":[]})"});
  }

  Service os_, subdl_, ss_;
  int64_t film_ = 0;
  std::string film_hash_;
};

}  // namespace sumbra::subtitle_testing
