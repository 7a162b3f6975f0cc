// A real program a test runs against can die of a fault of its own that no
// request of ours causes or avoids (gmediarender's LastChange collector
// asserts on a count its threads share, now and then, under load). A test
// that meets exactly that end runs once more against a new one; every
// other failure, and that end a second time, fails it as usual.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/wait.h"

namespace sumbra::testutil {

struct PeerCrash {
  // What the program said when it died of its known fault, else "".
  std::function<std::string()> known;
  // Whether it has ended (for whatever reason): the first attempt's waits
  // end then rather than at their bounds.
  std::function<bool()> gone;
  // Starts a new one in its place: "" or why it did not start.
  std::function<std::string()> restart;
};

// Runs attempt, holding back its failures; when there were some and the
// peer died of its known fault, starts a new peer and runs attempt once
// more, reporting as usual, else reports the failures held back.
inline void RunPastKnownPeerCrash(const PeerCrash& peer, const std::function<void()>& attempt) {
  ::testing::TestPartResultArray held;
  {
    // Every thread: the tests make their requests from the namespaces'
    // threads too.
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &held);
    std::optional<WaitsEndWhen> early;
    if (peer.gone) early.emplace(peer.gone);
    attempt();
  }
  bool failed = false;
  for (int i = 0; i < held.size(); ++i) failed |= held.GetTestPartResult(i).failed();
  const std::string why = failed ? peer.known() : "";
  if (why.empty()) {
    for (int i = 0; i < held.size(); ++i) {
      const ::testing::TestPartResult& r = held.GetTestPartResult(i);
      if (!r.failed()) continue;
      ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "unknown file", r.line_number())
          << r.message();
    }
    return;
  }
  std::cout << "The peer died of its own known fault, which this test does not judge; a new one "
               "runs the test once more. What it said:\n"
            << why;
  const std::string up = peer.restart();
  ASSERT_TRUE(up.empty()) << up;
  attempt();
}

}  // namespace sumbra::testutil
