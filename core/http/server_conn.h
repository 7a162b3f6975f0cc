// Inside the server: its shared state and one connection's service. Only
// server.cc and server_conn.cc include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.h"

struct sockaddr_storage;

namespace sumbra::http {

TCPAddr FromSockaddr(const sockaddr_storage& ss);
// The local end of a connected socket.
TCPAddr LocalAddr(int fd);

struct ConnState {
  int fd = -1;
  std::string ip;                    // the peer's address bytes, as counted in per_address
  bool idle = true;                  // waiting for a request head
  bool peer_gone = false;            // the peer closed or reset the connection
  std::shared_ptr<Canceler> cancel;  // the running request's, while one runs
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;  // active or threads changed
  io::UniqueFd listener;
  TCPAddr bound;
  io::UniqueFd wake;   // eventfd: wakes the accept loop and the monitor
  io::UniqueFd epoll;  // the connections, for the peer-gone watch
  std::thread monitor;
  bool monitor_stop = false;
  std::atomic<bool> closing{false};  // written under mu
  bool closed = false;               // Close was called
  std::map<uint64_t, ConnState> conns;
  // Open connections by peer address. Keyed by the bytes as a string: GCC 12
  // warns (falsely) on the memcmp of a map keyed by byte vectors.
  std::map<std::string, size_t> per_address;
  uint64_t next_id = 1;
  int active = 0;   // requests being served
  int threads = 0;  // connection threads alive

  Status StartMonitor();
  void StopMonitor();
  void MonitorLoop();
  Status AcceptLoop();
  void BeginShutdown(bool hard);
  void WaitConnections(std::chrono::milliseconds timeout);

  void StartConnection(io::UniqueFd fd, TCPAddr remote);
  void ServeConnection(uint64_t id, io::UniqueFd fd, TCPAddr remote);
  void ServeRequests(uint64_t id, int fd, const TCPAddr& remote);
  void EndConnection(uint64_t id, int fd);
  // Marks the connection busy with a request; false when it is gone.
  bool BeginRequest(uint64_t id, std::shared_ptr<Canceler> cancel, bool* peer_gone);
  // Marks it idle again; false when the server is closing (no keep-alive).
  bool EndRequest(uint64_t id);
};

}  // namespace sumbra::http
