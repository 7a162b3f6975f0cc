/*
 * Serves canned answers from one background thread, which takes connections one at a time, so a
 * delayed answer also holds up the connections behind it. The test's thread scripts answers and
 * reads counts while the loop runs, so both sides take mu_ for the maps and the last request. The
 * destructor shuts the listening socket down to make accept fail, which ends the loop.
 */
#include "tests/support/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback.h"
#include "tests/support/netns.h"

namespace sumbra::testutil {

ScriptedHost::ScriptedHost() {
  fd_ = ListenLoopback(&port_, 64);
  thread_ = std::thread([this] { Loop(); });
}

ScriptedHost::ScriptedHost(const NetNs& ns, const std::string& ip, int port)
    : ip_(ip), port_(port) {
  // A socket stays in the network namespace it was made in, so the accepting thread need not enter
  // ns.
  ns.Run([&] {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  });
  if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
}

ScriptedHost::~ScriptedHost() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void ScriptedHost::Answer(const std::string& path, std::string raw,
                          std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answers_[path] = {std::move(raw), delay};
}

void ScriptedHost::HTTP(const std::string& path, int status, const std::string& headers,
                        const std::string& body) {
  // The Content-Length line follows headers directly, so each header passed in must end with its
  // own CRLF.
  Answer(path, "HTTP/1.0 " + std::to_string(status) + " X\r\n" + headers +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

int ScriptedHost::Count(const std::string& path) {
  std::lock_guard lock(mu_);
  return seen_[path];
}

int ScriptedHost::Total() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [path, count] : seen_) n += count;
  return n;
}

std::string ScriptedHost::LastRequest() {
  std::lock_guard lock(mu_);
  return last_;
}

void ScriptedHost::Loop() {
  while (true) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req = ReadHead(c);
    std::string path;
    if (size_t sp = req.find(' '); sp != std::string::npos) {
      // "GET /a HTTP/1.0" has spaces at 3 and 6, which gives "/a".
      path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    }
    // Copied under the lock but sent without it, so the test can count requests during a delay.
    answer a;
    {
      std::lock_guard lock(mu_);
      ++seen_[path];
      last_ = req;
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::this_thread::sleep_for(a.delay);
    for (size_t at = 0; at < a.raw.size();) {
      ssize_t n = ::send(c, a.raw.data() + at, a.raw.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace sumbra::testutil
