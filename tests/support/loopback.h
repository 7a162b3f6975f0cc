// A listening socket for the fake servers of tests.
#pragma once

#include <string>

namespace sumbra::testutil {

// A TCP socket listening on 127.0.0.1 at a port the system chooses; the port
// goes to *port. -1 when it cannot be made.
int ListenLoopback(int* port, int backlog = 16);
// The same on an IPv4 address of the caller's namespace.
int ListenOn(const std::string& ip, int* port, int backlog = 16);

// Reads from a connection until a request head has come whole (its blank
// line) or the peer stops sending: everything read, the head and whatever
// came after it in the same reads.
std::string ReadHead(int fd);

}  // namespace sumbra::testutil
