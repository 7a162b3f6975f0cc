// The background fingerprint finder. Not built yet: nothing runs until the
// feature fills this class.
#pragma once

#include <memory>

namespace sumbra {

class Worker;

class PrintFinder {
 public:
  PrintFinder();
  ~PrintFinder();
  PrintFinder(const PrintFinder&) = delete;
  PrintFinder& operator=(const PrintFinder&) = delete;

  // Starts the finder's worker (server mode only).
  void Start();
  // Stops the worker and waits, without limit, until its loop has ended.
  void Stop();
  // Wakes the finder after a scan added or changed tracks; a kick already
  // pending absorbs another.
  void Kick() {}

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace sumbra
