#include "tests/support/scripted_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback.h"

namespace sumbra::testutil {

ScriptedHost::ScriptedHost() {
  fd_ = ListenLoopback(&port_, 64);
  thread_ = std::thread([this] { Loop(); });
}

ScriptedHost::~ScriptedHost() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void ScriptedHost::Answer(const std::string& path, std::string raw,
                          std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answers_[path] = {std::move(raw), delay};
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
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    if (size_t sp = req.find(' '); sp != std::string::npos) {
      path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    }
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
