/*
 * Accepts connections on one thread and serves each on its own, sending the head and then
 * repeating the piece. The mutex guards the list of open sockets that Serve and the destructor
 * share. Stopping ends the accept loop first, so that no connection is added while the rest are
 * shut down and joined.
 */
#include "tests/support/endless_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/loopback.h"

namespace sumbra::testutil {

EndlessHost::EndlessHost(std::string head, std::string piece, std::chrono::milliseconds pace)
    : head_(std::move(head)), piece_(std::move(piece)), pace_(pace) {
  fd_ = ListenLoopback(&port_, 64);
  if (fd_ >= 0) accepting_ = std::thread([this] { Loop(); });
}

EndlessHost::~EndlessHost() {
  if (fd_ < 0) return;
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  accepting_.join();
  ::close(fd_);
  {
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  // Joined without the lock, which Serve needs to finish.
  for (std::thread& t : threads_) t.join();
}

void EndlessHost::Loop() {
  while (!stopping_) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    ++open_;
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void EndlessHost::Serve(int c) {
  (void)ReadHead(c);
  auto sendAll = [c](const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  if (sendAll(head_)) {
    if (piece_.empty()) {
      // The peer's going (or the stop's shutdown) ends the read.
      char buf[512];
      while (!stopping_ && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    while (!piece_.empty() && !stopping_ && sendAll(piece_)) {
      if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    }
  }
  {
    std::lock_guard lock(mu_);
    // Removal and close share one lock, so the destructor cannot shut down a descriptor number
    // already reused elsewhere.
    conns_.erase(std::find(conns_.begin(), conns_.end(), c));
    ::close(c);
  }
  --open_;
}

}  // namespace sumbra::testutil
