// Fakes of online services for tests: the project's own HTTP server on
// 127.0.0.1 (a free port; or another loopback address) that answers with a
// test's handler and remembers every request it received. Nothing leaves the
// machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/http/http.h"
#include "core/http/server.h"

namespace sumbra::testing {

class FakeService {
 public:
  struct Seen {
    std::string path;   // unescaped
    std::string query;  // raw
    http::Headers header;

    std::string Query(std::string_view key) const { return http::Query::Parse(query).Get(key); }
    bool HasQuery(std::string_view key) const { return http::Query::Parse(query).Has(key); }
  };

  // `addr` is another loopback address when a test needs a second host.
  explicit FakeService(http::Handler h, std::string addr = "127.0.0.1:0")
      : handler_(std::move(h)),
        server_(http::ServerOptions{.addr = std::move(addr),
                                    .handler = [this](http::ResponseWriter& w, http::Request& r) {
                                      {
                                        std::lock_guard lock(mu_);
                                        seen_.push_back(Seen{r.path, r.raw_query, r.header});
                                      }
                                      handler_(w, r);
                                    }}) {
    EXPECT_TRUE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeService() {
    server_.Shutdown(std::chrono::seconds(5));
    server_.Close();
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(const std::string& path = "") const { return "http://" + server_.Addr() + path; }
  std::string Addr() const { return server_.Addr(); }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  http::Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  http::Server server_;
  std::thread thread_;
};

// A steady clock that jumps to any time waited for, and remembers each wait:
// a paced search's pauses take no real time and can be read off it.
class JumpClock : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 protected:
  void Block(Waiter& w, const Ctx&) override {
    std::lock_guard lock(mu_);
    waits_.push_back(w.when - now_);
    if (now_ < w.when) now_ = w.when;
  }

 private:
  std::mutex mu_;
  TimePoint now_ = ManualClock::kStart;
  std::vector<Duration> waits_;
};

// Writes a whole answer.
inline void WriteAnswer(http::ResponseWriter& w, int status, std::string_view body,
                        std::string_view type = "application/json") {
  w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  (void)w.WriteString(body);
}

}  // namespace sumbra::testing
