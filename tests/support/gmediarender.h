// gmediarender, the real UPnP renderer of the LAN tests, playing into a null
// sink inside a test namespace. It counts as started only once it says it is
// ready and answers a control action, and whoever finds it gone can say why:
// its own log and how it ended are kept in its home folder.
#pragma once

#include <string>

#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace sumbra::testutil {

struct GMediaRenderOptions {
  std::string name = "Salon GM";
  std::string uuid;
  std::string interface = "eth1";
  std::string ip;  // the interface's address, where it answers
  int port = 0;
  // Its debug log in home/gm-debug.log, for the tests that read it.
  bool debugLog = false;
};

class GMediaRender {
 public:
  // The control path gmediarender serves its AVTransport actions on.
  static constexpr const char* kTransportControl = "/upnp/control/rendertransport1";

  // Its files go to home (which the caller keeps while it runs).
  GMediaRender(const TempDir& home, GMediaRenderOptions o);

  // Starts it in ns and waits until GetTransportInfo, asked from probe_ns,
  // answers; "" or why not, with its log.
  std::string Start(const NetNs& ns, const NetNs& probe_ns);

  // How it ended (its exit status or the signal that ended it) when it did,
  // and the last lines of its output and debug log: what a failing test
  // prints.
  std::string Diagnosis() const;

  // Whether it has ended, and the shell that ran it said how.
  bool Gone() const;
  // Ends it, if it runs, and waits until it has gone.
  void Stop() const;

  // Its diagnosis when it died of its own known fault: the assertion of its
  // LastChange collector ("open_transactions >= 1"), whose count its action
  // threads and its pipeline's callbacks share; else "".
  std::string KnownAbort() const;

  // Starts a new one where the last one ended (in the namespaces of
  // Start), the old one's files kept beside with ".1" added; "" or why not.
  std::string Restart();

  std::string Location() const;

 private:
  bool Answers(const NetNs& probe_ns) const;

  const TempDir& home_;
  GMediaRenderOptions o_;
  const NetNs* ns_ = nullptr;
  const NetNs* probe_ns_ = nullptr;
};

}  // namespace sumbra::testutil
