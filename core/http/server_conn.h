// Inside the server: its shared state, its pool of workers and one
// connection's service. Only server.cc and server_conn.cc include this.
//
// A connection waiting for its next request holds no thread: it sits in the
// `ready` epoll until its client sends, and then one worker of the pool
// serves it, handler included, and puts it back. The handlers may block as
// long as they need: a worker that has been on one request for a while counts
// as blocked, and the monitor starts another so that as many as the CPUs
// allow keep taking requests. Under load a worker finds the next request
// ready when it comes back, so a request costs no wake-up of a sleeping
// thread.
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

// What a connection keeps between its requests (its socket, the bytes read
// past the last request); made and served in server_conn.cc.
struct ConnIO;
struct ConnIODelete {
  void operator()(ConnIO* c) const;
};
using ConnIOPtr = std::unique_ptr<ConnIO, ConnIODelete>;
// A new connection's, its socket set up; its first head is due by `now`
// plus the header time-out.
ConnIOPtr NewConnIO(uint64_t id, io::UniqueFd fd, TCPAddr remote, const ServerOptions& opts,
                    std::chrono::steady_clock::time_point now);
struct ConnState;
// Its id and its state in Impl::conns, once there.
void SetConnId(ConnIO& c, uint64_t id, ConnState* state);

// A worker of the pool. `state`: 0 while it waits for a connection, the
// steady clock's nanoseconds when it took the one it serves, kBlocked once
// the monitor has counted it as blocked.
struct Worker {
  static constexpr int64_t kBlocked = -1;
  std::atomic<int64_t> state{0};
  std::atomic<int> tid{0};  // its thread's id, once it runs
};

// A connection waiting on its client: since when (or from when on), and its id.
using WaitKey = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

// What the server holds of one address (see AddressKey), under the
// server's `mu`: its open connections and the keys of those that wait on it.
struct AddressConns {
  size_t held = 0;
  std::set<WaitKey> waiting;
};

// What the server holds of one network (see NetworkKey), under the server's
// `mu`: its addresses, the connections they hold and those that wait on them,
// its addresses with keys by how many (most last), and how far its newcomers
// have used their right to take the place that has waited longest (see
// MakeRoom). Keyed by the bytes as a string: GCC 12 warns (falsely) on the
// memcmp of a map keyed by byte vectors.
struct NetworkConns {
  std::map<std::string, AddressConns> addresses;
  size_t held = 0;
  size_t waiting = 0;
  std::set<std::pair<size_t, std::string>> by_waiting;
  std::chrono::steady_clock::time_point room_used{};
};

// What the server knows of one connection. `fd`, `address`, `network`, `of`
// and `net` are set once; the rest is read and written under `m`, which the connection's
// worker takes alone on its way through a request, and the server's `mu` is
// taken before it by those that look at many connections. `queued` and
// `in_waiting` change only under both.
struct ConnState {
  int fd = -1;
  std::string address;          // its address's key in its network's addresses
  std::string network;          // its network's key in Impl::networks
  AddressConns* of = nullptr;   // its address's entry
  NetworkConns* net = nullptr;  // its network's entry
  std::mutex m;
  bool idle = true;                                  // waiting for a request head
  std::chrono::steady_clock::time_point idle_since;  // since when, while idle
  // While a read of its request's body waits: when it falls behind the rate.
  std::optional<std::chrono::steady_clock::time_point> body_behind_at;
  // While a send of its answer waits on a client that takes nothing: since
  // when the client has taken no byte.
  std::optional<std::chrono::steady_clock::time_point> answer_stalled_since;
  bool evicted = false;  // shut down to make room for a newcomer
  bool expired = false;  // shut down: its request head did not come in time
  // Its key in its address's waiting keys while it is there, and in
  // Impl::waiting too when `in_waiting`: no later than when it began to
  // wait (see Impl::waiting).
  std::optional<WaitKey> queued;
  bool in_waiting = false;
  bool peer_gone = false;            // the peer closed or reset the connection
  std::shared_ptr<Canceler> cancel;  // the running request's, while one runs
  ConnIOPtr io;                      // freed with the connection
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;  // active fell to 0 while closing, or live changed
  io::UniqueFd listener;
  TCPAddr bound;
  io::UniqueFd wake;    // eventfd: wakes the accept loop and the monitor
  io::UniqueFd epoll;   // the connections, for the peer-gone watch, and the timer
  io::UniqueFd timer;   // timerfd: the monitor's next look at heads and workers
  io::UniqueFd ready;   // the connections waiting for their next request
  io::UniqueFd retire;  // eventfd in `ready`: set once the server is gone
  std::thread monitor;
  bool monitor_stop = false;
  std::atomic<bool> closing{false};  // written under mu
  std::atomic<bool> closed{false};   // Close was called (written under mu)
  // Carried by every request (Ctx::WithStop) and cancelled by EndWork: the
  // work that outlives its client's going still ends with the server.
  Ctx stop;
  Canceler stop_work;
  std::atomic<bool> ending{false};  // EndWork was called (written under mu)
  std::map<uint64_t, ConnState> conns;
  // The networks that hold connections, each with its addresses.
  std::map<std::string, NetworkConns> networks;
  // The networks with keys of their own, by how many (most last).
  std::set<std::pair<size_t, std::string>> by_waiting;
  // The connections waiting on their clients for a request head or for a
  // body, by when they began to wait or fall behind the body's rate: at the
  // cap, the first whose time has come makes room for a newcomer. Each
  // address's own waiting keys (AddressConns) hold these and those of its
  // answers it does not take, since when it took nothing. A request
  // that begins or ends leaves its connection's key as it is, so that a
  // request takes no lock of the whole server: a key may be older than the
  // connection's wait, or belong to one that no longer waits. Those who look
  // put the keys they pass right first (Fix); a key is never later than the
  // wait it stands for, so nothing is passed over, and the timer, armed for
  // the first key, never comes too late.
  std::set<WaitKey> waiting;
  size_t evicting = 0;  // shut down to make room, their threads not ended yet
  uint64_t next_id = 1;
  std::atomic<int> active{0};  // requests being served
  int live = 0;                // connections not ended yet

  // The pool (under mu, but for the workers' states).
  std::vector<std::shared_ptr<Worker>> workers;
  size_t blocked = 0;  // workers counted as blocked
  // Workers put aside when blocked ones came back, kept a while for the next
  // blocked one rather than ended and started anew; `wakes` of them are
  // called back.
  size_t spares = 0;
  size_t wakes = 0;
  std::condition_variable spare_cv;
  size_t runners = 2;                // workers that may run at once: the CPUs the process may use
  std::atomic<bool> ticking{false};  // the timer will look at the busy workers
  // More connections than workers to take them (but those put aside), so
  // that one may wait for a worker while the others are busy (written under
  // mu). Only then is a worker long on one request worth a look: otherwise
  // each connection has a worker free for it whatever the others do.
  std::atomic<bool> crowded{false};
  std::chrono::steady_clock::time_point timer_at = std::chrono::steady_clock::time_point::max();

  Status StartMonitor();
  void StopMonitor();
  void MonitorLoop();
  Status AcceptLoop();
  void BeginShutdown(bool hard);
  void WaitConnections(std::chrono::milliseconds timeout);

  void StartConnection(io::UniqueFd fd, TCPAddr remote);
  // Serves the requests the connection has, as long as it has them; false
  // when it has ended (and `c` is gone), true to wait for the next one.
  bool ServeConnection(ConnIO& c);
  // One request; false when the connection is to close.
  bool ServeRequest(ConnIO& c);
  void EndConnection(uint64_t id, int fd);
  // Marks the connection busy with a request; false when it was shut down to
  // make room.
  bool BeginRequest(ConnState& c, std::shared_ptr<Canceler> cancel, bool* peer_gone);
  // Marks it idle again, waiting since `now`; false when the server is
  // closing (no keep-alive).
  bool EndRequest(uint64_t id, ConnState& c, std::chrono::steady_clock::time_point now);
  // The connection waits for its next head from `now` on (after the rest of
  // a body was read and dropped).
  void Rested(uint64_t id, ConnState& c, std::chrono::steady_clock::time_point now);

  // The pool: one worker's life, starting workers until enough can run
  // (under mu), whether a worker with nothing to do ends or, with `park`,
  // waits as a spare until called back or its rest is over (under mu), and
  // the timer's look at heads past their time and at busy workers.
  void WorkerLoop(const std::shared_ptr<Worker>& w);
  void ServeReady(Worker& w, ConnIO* c);
  size_t WorkersWanted() const;
  void StartWorkers();
  // Sets `crowded` from the counts of connections and workers, and has the
  // timer look at the busy workers once it is (under mu).
  void Recount();
  bool Retire(const std::shared_ptr<Worker>& w, std::unique_lock<std::mutex>& lock, bool park);
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();
  // Puts a connection in `ready` (again), or ends it when that fails.
  void Park(ConnIO& c, bool first);
  // A read of the request's body waits and falls behind its rate at
  // `behind_at`, or has ended (none).
  void BodyWaits(uint64_t id, std::optional<std::chrono::steady_clock::time_point> behind_at);
  // A send of the answer waits on a client that has taken nothing since
  // `since`, or goes on (none).
  void AnswerWaits(uint64_t id, std::optional<std::chrono::steady_clock::time_point> since);
  // Puts the connection in `waiting` or takes it out, as its state says
  // (under mu and c.m).
  void Requeue(uint64_t id, ConnState& c);
  // Sets the connection's key in its address's waiting keys, and in
  // `waiting` when `in_waiting` (under mu and c.m).
  void SetKey(ConnState& c, std::optional<WaitKey> key, bool in_waiting);
  // The key the connection's state gives it now, if it waits (under c.m).
  static std::optional<WaitKey> KeyOf(uint64_t id, const ConnState& c);
  // Whether a key of `waiting` is right for its connection `c`; when not,
  // puts it right: later, or out (under mu and c.m).
  bool Fix(const WaitKey& key, ConnState& c);
  // Shuts down a connection waiting on its client for a newcomer from the
  // network `net` and the address `of` (none when they hold no connection):
  // one of the network with the most waiting, if it has far more than the
  // newcomer's holds; else one of the address of the newcomer's network with
  // the most waiting, if it has far more than the newcomer's address holds;
  // else the one that has waited longest. False when there is none to take,
  // too many are still ending, or the newcomer's network has taken too many
  // (under mu).
  bool MakeRoom(NetworkConns* net, AddressConns* of);
  // Shuts down the longest waiting connection of the addresses of `net`
  // that have at least `least` waiting, the most first (under mu).
  bool EvictHeaviest(NetworkConns& net, size_t least, size_t& looks);
  // Shuts down the first connection of `keys` (`waiting` or an address's)
  // that waits on its client, its key no later than `until`; false when
  // there is none among the `looks` it may look at, less those it looked at
  // (under mu). One whose request head has come but is not read yet waits
  // on the server and keeps its place.
  bool EvictFirst(std::set<WaitKey>& keys, std::chrono::steady_clock::time_point until,
                  size_t& looks);
  // Shuts it down to make room (under mu and c.m).
  void Evict(uint64_t id, ConnState& c);
};

}  // namespace sumbra::http
