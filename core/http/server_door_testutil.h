// The door's tests: clients bent on keeping their places, and what must still
// get in beside them, from loopback addresses or from the addresses of a
// test's network namespace.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/content.h"
#include "core/http/server_testutil.h"
#include "tests/support/wait.h"

namespace sumbra::http::testing {

// Where a client of `from` (an IP text) reaches the server: 127.0.0.1 from
// IPv4, `v6_server` from IPv6.
inline std::string ServerFor(const std::string& from, const std::string& v6_server) {
  return from.find(':') == std::string::npos ? "127.0.0.1" : v6_server;
}

// Clients bent on keeping their places: `each` connections from each address
// of `from`, each sending `opening` and no more, and another opened at once
// whenever the server ends, refuses or resets one. With `reads_nothing` they
// never read what comes.
class Reopeners {
 public:
  Reopeners(uint16_t port, const std::vector<std::string>& from, int each, std::string v6_server,
            std::string opening, bool reads_nothing)
      : port_(port),
        v6_server_(std::move(v6_server)),
        opening_(std::move(opening)),
        reads_nothing_(reads_nothing) {
    for (const std::string& a : from) {
      for (int i = 0; i < each; ++i) conns_.push_back({a, {}});
    }
    for (auto& c : conns_) Open(c);
    thread_ = std::thread([this] { Run(); });
  }
  ~Reopeners() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  struct Conn {
    std::string from;
    std::unique_ptr<RawConn> raw;
  };
  void Open(Conn& c) {
    c.raw = std::make_unique<RawConn>(ServerFor(c.from, v6_server_), port_, c.from);
    if (c.raw->ok()) c.raw->Send(opening_);
  }
  void Run() {
    const short events = static_cast<short>(reads_nothing_ ? POLLRDHUP : POLLIN | POLLRDHUP);
    std::vector<pollfd> fds(conns_.size());
    while (!stop_) {
      // One that could not connect (the server's backlog full) is tried again.
      for (auto& c : conns_) {
        if (!c.raw->ok()) Open(c);
      }
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = {conns_[i].raw->fd(), events, 0};
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Open(conns_[i]);
        ++reopened_;
      }
    }
  }

  uint16_t port_;
  std::string v6_server_;
  std::string opening_;
  bool reads_nothing_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// What the reopening clients of a door test send.
struct Crowd {
  const char* name;
  std::string opening;
  bool reads_nothing;
};
inline const Crowd kDrippedHeads{"dripped heads", "GET / HTTP/1.1\r\nHo", false};
inline const Crowd kDrippedBodies{
    "dripped bodies", "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx", false};
inline const Crowd kUnreadAnswers{"unread answers", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
                                  true};

// A door test: a server of `cap` places, `share` for one address, and the
// addresses (IP texts) of its clients. With `v6_server` (an address of the
// test's namespace) the server listens on every address of the namespace.
struct DoorCase {
  Crowd crowd;
  std::vector<std::string> crowd_from;
  int each = 0;
  size_t cap = 0;
  size_t share = 0;
  std::vector<std::string> probes_from;
  std::string uploader_from;
  std::string v6_server;
};

// The crowd, reopening at once whatever the server takes from it, keeps out
// no request sent whole from any of the probes' addresses, nor a steady
// upload.
inline void ExpectWholeRequestsGetIn(const DoorCase& d) {
  SCOPED_TRACE(d.crowd.name);
  std::atomic<size_t> inside{0};
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/body") {
      ++inside;
      auto body = ReadBody(r, 1 << 20);
      --inside;
      (void)w.WriteString(body ? "read " + std::to_string(body->size()) : "failed");
      return;
    }
    if (r.path == "/stream") {
      ++inside;
      const std::string piece(64 * 1024, 's');
      for (int i = 0; i < 4096 && w.WriteString(piece) && w.Flush(); ++i) {
      }
      --inside;
      return;
    }
    (void)w.WriteString("ok");
  };
  // The usual time-outs: a body within its grace, an answer within the idle
  // time-out, are not yet the server's to end.
  TestServer s(h, 10s, [&](ServerOptions& o) {
    if (!d.v6_server.empty()) o.addr = ":0";
    o.max_connections = d.cap;
    o.max_connections_per_address = d.share;
  });
  Reopeners clients(s.port(), d.crowd_from, d.each, d.v6_server, d.crowd.opening,
                    d.crowd.reads_nothing);
  const size_t held =
      std::min(d.cap, d.crowd_from.size() * std::min(static_cast<size_t>(d.each), d.share));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return d.crowd.opening.starts_with("POST") ? inside == held
                                               : s.server().WaitingOnClients() == held;
  }));

  // 300 KiB at about 200 KiB a second.
  std::string uploaded;
  std::thread upload([&] {
    RawConn up(ServerFor(d.uploader_from, d.v6_server), s.port(), d.uploader_from);
    up.Send(
        "POST /body HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 307200\r\n\r\n");
    for (int i = 0; i < 15 && up.Send(std::string(20 * 1024, 'u')); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    uploaded = up.ReadAll(kPatience);
  });
  // Fewer than the places: each probe takes the place of an unread answer,
  // which its client opens again at once, and an answer is known to be
  // unread only once its sends have waited a while.
  for (size_t i = 0; i < 12; ++i) {
    const std::string& from = d.probes_from[i % d.probes_from.size()];
    RawConn probe(ServerFor(from, d.v6_server), s.port(), from);
    probe.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string answer = probe.ReadAll(kPatience);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << from << " " << i << ": " << answer;
  }
  upload.join();
  EXPECT_TRUE(uploaded.starts_with("HTTP/1.1 200 ")) << uploaded;
  EXPECT_EQ(BodyOf(uploaded), "read 307200");
  EXPECT_GT(clients.reopened(), 0);
}

}  // namespace sumbra::http::testing
