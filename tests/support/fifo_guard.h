// Runs code that must not block on a FIFO, without letting a test hang when
// it does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace sumbra::testutil {

// Runs fn on a thread of its own and waits up to `limit` for it. When fn has
// not returned by then, it is taken to be stuck opening or reading one of
// `fifos`: each is opened for writing and closed again, which lets a reader
// waiting on it go on with an end of file, until fn returns. The answer is
// whether fn returned within the limit, so that the caller fails its test
// rather than blocking the suite.
inline bool FinishesWithin(const std::function<void()>& fn, const std::vector<std::string>& fifos,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::string& f : fifos) {
      // Succeeds only while a reader waits on the FIFO.
      int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  t.join();
  return in_time;
}

}  // namespace sumbra::testutil
