// The HTTP/1.1 server: Boost.Beast parses requests, a pool of worker threads
// serves the connections whose next request has come (requests on one
// connection in turn), handlers block as long as they need. A request's
// headers must arrive within the header time-out; the time spent waiting for
// the next request of a kept-alive connection counts too. A body must arrive
// at a minimum rate, and a body being read or an answer being written that
// makes no progress for the idle time-out ends its connection. One address
// (see AddressKey) holds a bounded share of the connections; at the cap, a
// connection waiting on its client (for a head, for a body behind the rate,
// or for the client to take its answer) is closed to make room for a new
// one: one of the network (see NetworkKey) with the most such connections
// when the newcomer's holds far fewer, or of the address of its own network
// with the most when the newcomer's holds far fewer, else the one that has
// waited longest. A client that goes away cancels its request's Ctx.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/http/http.h"

namespace sumbra::http {

struct ServerOptions {
  // "host:port"; an empty host listens on every interface. The port may be a
  // number or a service name; 0 picks a free port (see Server::Addr).
  std::string addr;
  Handler handler;
  std::chrono::milliseconds read_header_timeout{10000};
  // Reading a body or writing an answer that stalls this long ends the
  // connection; a transfer that keeps moving is never cut.
  std::chrono::milliseconds idle_timeout{60000};
  // Larger request heads are answered 431.
  size_t max_header_bytes = size_t(1) << 20;
  // Connections beyond this many (or beyond what the descriptor limit leaves
  // room for: ConnectionCap) take the place of one waiting on its client
  // (see above); when every connection is serving a request, they are
  // refused at once rather than left waiting.
  size_t max_connections = 4096;
  // Connections from one address beyond this many are refused the same way
  // (a share lowered in proportion when the descriptor limit lowers the
  // cap): a client, however slow, can hold only part of the places, and the
  // others, its neighbours of one IPv6 /64 included, still get in.
  size_t max_connections_per_address = 256;
  // A request body arrives at this many bytes a second at least: the time its
  // reads wait, summed, may reach the header time-out plus one second per
  // this many bytes read, and a body slower than that fails (the handler's
  // own time between reads does not count). 0 for no minimum.
  size_t min_body_rate = 1024;
  // Where failures of connections and handlers are logged; the default
  // logger when null.
  log::Logger* logger = nullptr;
  // Tests only: called by the worker that has taken a connection whose
  // request has come, before it reads the request's head, so that a test can
  // hold a request that has arrived and is not read yet.
  std::function<void(const TCPAddr& remote)> before_read_for_tests;
};

// The parts of a "host:port" address (an IPv6 host in brackets), as the
// server reads ServerOptions::addr; neither part is checked further.
struct ListenAddr {
  std::string host;
  std::string port;
};
Result<ListenAddr> SplitHostPort(std::string_view addr);

// The address a peer's connections count for against its share, as bytes:
// an IPv4 address (a mapped one as IPv4) or one IPv6 address, so that no
// device's connections refuse its neighbours'.
std::string AddressKey(const TCPAddr& a);
// The network that weighs its addresses' connections together when places
// are taken at the cap, as bytes: an IPv4 address on its own, never its
// /24, where every device of a home lives; the /64 of an IPv6 address, in
// which one host takes as many addresses as it likes and so cannot outweigh
// the others by spreading over them.
std::string NetworkKey(const TCPAddr& a);

// The connections a server holds at most under a limit of `fd_limit` open
// descriptors (RLIM_INFINITY for none): `max_connections`, lowered so that
// each connection may hold a file beside its socket and a reserve stays for
// the database and the rest.
size_t ConnectionCap(size_t max_connections, uint64_t fd_limit);

// Raises the process's soft limit of open descriptors to its hard limit, so
// that many slow clients cannot use up the usual 1,024; the soft limit
// afterwards.
Result<uint64_t> RaiseOpenFileLimit();

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes what is still open and waits (a bounded time) for the
  // connections to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket.
  Status Listen();
  // The bound address ("127.0.0.1:43567"), after Listen.
  std::string Addr() const;
  // Accepts and serves until Shutdown or Close; then returns ServerClosed().
  // Listens first when Listen was not called.
  Status Serve();

  // Stops accepting at once, closes idle connections, and waits until the
  // running requests have finished or `timeout` has passed; false in the
  // latter case (those requests go on; Close ends them).
  bool Shutdown(std::chrono::milliseconds timeout);
  // Stops accepting as Shutdown does, then ends the work of the running
  // requests: cancels each one's context and
  // the stop that every request carries (Ctx::UntilStop), and leaves their
  // connections open so that each can still send its answer. Waits until
  // they have returned or `timeout` has passed; false in the latter case.
  bool EndWork(std::chrono::milliseconds timeout);
  // Closes every connection at once and cancels the running requests.
  void Close();
  // Waits until no request is being served or `timeout` has passed; false
  // in the latter case (a handler still runs, with whatever it uses).
  bool WaitRequests(std::chrono::milliseconds timeout);

  // The connections that have waited on their clients for a moment at
  // least, for a request head, for a body behind the minimum rate or for
  // the client to take some of its answer: those that give their places at
  // the cap.
  size_t WaitingOnClients() const;

  // "http: Server closed".
  static const Error& ServerClosed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sumbra::http
