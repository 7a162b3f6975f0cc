// A listening socket for the fake servers of tests.
#pragma once

namespace sumbra::testutil {

// A TCP socket listening on 127.0.0.1 at a port the system chooses; the port
// goes to *port. -1 when it cannot be made.
int ListenLoopback(int* port, int backlog = 16);

}  // namespace sumbra::testutil
