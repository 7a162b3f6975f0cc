// An HTTP host on loopback for tests of clients: each path answers the raw
// text scripted for it (status line and headers included), after an optional
// delay, then the connection closes. Every request is counted by path, and
// the last one is kept whole.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sumbra::testutil {

class ScriptedHost {
 public:
  ScriptedHost();
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }

  // A path without an answer gets "HTTP/1.0 404 Not Found".
  void Answer(const std::string& path, std::string raw,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  int Count(const std::string& path);
  int Total();
  // The last request's head, as received.
  std::string LastRequest();

 private:
  struct answer {
    std::string raw = "HTTP/1.0 404 Not Found\r\n\r\n";
    std::chrono::milliseconds delay{0};
  };
  void Loop();

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, answer> answers_;
  std::map<std::string, int> seen_;
  std::string last_;
};

}  // namespace sumbra::testutil
