// Inside the server: its shared state and one connection's service. Only
// server.cc and server_conn.cc include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/server.h"

struct sockaddr_storage;

namespace sumbra::http {

TCPAddr FromSockaddr(const sockaddr_storage& ss);
// The local end of a connected socket.
TCPAddr LocalAddr(int fd);

// A connection waiting on its client: since when (or from when on), and its id.
using WaitKey = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

struct ConnState {
  int fd = -1;
  std::string ip;    // the peer's address bytes, as counted in per_address
  bool idle = true;  // waiting for a request head
  std::chrono::steady_clock::time_point idle_since;  // since when, while idle
  // While a read of its request's body waits: when it falls behind the rate.
  std::optional<std::chrono::steady_clock::time_point> body_behind_at;
  bool evicted = false;              // shut down to make room for a newcomer
  std::optional<WaitKey> queued;     // its key in Impl::waiting while it is there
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
  // The connections waiting on their clients, for a request head or for a
  // body, by when they began to wait or fall behind the body's rate: at the
  // cap, the first whose time has come makes room for a newcomer.
  std::set<WaitKey> waiting;
  size_t evicting = 0;  // shut down to make room, their threads not ended yet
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
  // A read of the request's body waits and falls behind its rate at
  // `behind_at`, or has ended (none).
  void BodyWaits(uint64_t id, std::optional<std::chrono::steady_clock::time_point> behind_at);
  // Puts the connection in `waiting` or takes it out, as its state says
  // (under mu).
  void Requeue(uint64_t id, ConnState& c);
  // Shuts down the connection that has waited longest on its client; false
  // when there is none to take or too many are still ending (under mu).
  bool MakeRoom();
};

}  // namespace sumbra::http
