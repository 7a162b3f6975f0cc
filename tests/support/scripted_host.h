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

class NetNs;

class ScriptedHost {
 public:
  // On 127.0.0.1 at a port the system chooses.
  ScriptedHost();
  // On ip:port inside the namespace ns.
  ScriptedHost(const NetNs& ns, const std::string& ip, int port);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // Whether it listens.
  bool ok() const { return fd_ >= 0; }
  std::string Addr() const { return ip_ + ":" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }

  // A path without an answer gets "HTTP/1.0 404 Not Found".
  void Answer(const std::string& path, std::string raw,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // An HTTP/1.0 answer of that status, headers and body, with its
  // Content-Length.
  void HTTP(const std::string& path, int status, const std::string& headers,
            const std::string& body);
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
  std::string ip_ = "127.0.0.1";
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, answer> answers_;
  std::map<std::string, int> seen_;
  std::string last_;
};

}  // namespace sumbra::testutil
