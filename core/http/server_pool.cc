// The workers that serve the connections whose next request has come, and
// the monitor beside them: it cancels the requests of peers that left, ends
// request heads that come too slowly, and starts a worker in the place of
// one that blocks.
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "core/http/server.h"
#include "core/http/server_conn.h"

namespace sumbra::http {

namespace {

using Clock = std::chrono::steady_clock;

// The monitor's timer in its epoll (connection ids start at 1, the wake is 0).
constexpr uint64_t kTimerId = std::numeric_limits<uint64_t>::max();
// A worker on one request this long counts as blocked when its thread
// waits (on a disk, a lock, a slow client), and another takes its place; the
// monitor looks that often while workers are busy. Most answers take far
// less. One that is only waiting for a CPU is left alone up to kBusyLimit:
// on a loaded machine, another thread would only wait beside it.
constexpr std::chrono::milliseconds kBlockedAfter{2};
constexpr std::chrono::milliseconds kBusyLimit{50};
// A worker with nothing to do this long ends, when the others are enough.
constexpr int kRestMs = 10000;

int64_t SteadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether the thread runs or waits for a CPU, rather than sleeping.
bool Runnable(int tid) {
  if (tid == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  io::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buf[256];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'R';
}

// The CPUs this process may run on (at least two workers run at once).
size_t Runners() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::max(2, CPU_COUNT(&set));
}

}  // namespace

Status Server::Impl::StartMonitor() {
  std::lock_guard lock(mu);
  if (monitor.joinable()) return Ok();
  epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid()) return Error::Sys("epoll_create1", "", errno);
  wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Error::Sys("eventfd", "", errno);
  timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.Valid()) return Error::Sys("timerfd_create", "", errno);
  ready.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ready.Valid()) return Error::Sys("epoll_create1", "", errno);
  retire.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!retire.Valid()) return Error::Sys("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev);
  ev.data.u64 = kTimerId;
  ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, timer.Get(), &ev);
  // Never read: once set, every worker that waits sees it and ends.
  ev.data.ptr = nullptr;
  ::epoll_ctl(ready.Get(), EPOLL_CTL_ADD, retire.Get(), &ev);
  runners = Runners();
  if (closing) {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  }
  monitor = std::thread([this] { MonitorLoop(); });
  return Ok();
}

void Server::Impl::StopMonitor() {
  {
    std::lock_guard lock(mu);
    monitor_stop = true;
    uint64_t one = 1;
    if (wake.Valid()) (void)!::write(wake.Get(), &one, sizeof one);
    // The workers end too, each once it has no request.
    if (retire.Valid()) (void)!::write(retire.Get(), &one, sizeof one);
    spare_cv.notify_all();
  }
  if (monitor.joinable()) monitor.join();
}

// Cancels the request of a connection whose peer has gone (closed or reset),
// and looks at the heads and the workers when the timer says.
void Server::Impl::MonitorLoop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll.Get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kTimerId) {
        uint64_t expirations;
        (void)!::read(timer.Get(), &expirations, sizeof expirations);
        OnTimer();
        continue;
      }
      std::shared_ptr<Canceler> cancel;
      {
        std::lock_guard lock(mu);
        if (id == 0) {
          if (monitor_stop) return;
          continue;
        }
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        std::lock_guard conn_lock(it->second.m);
        it->second.peer_gone = true;
        cancel = it->second.cancel;
      }
      if (cancel) cancel->Cancel();
    }
  }
}

// ---- The pool ------------------------------------------------------------------

size_t Server::Impl::WorkersWanted() const {
  // No more than the connections that are not held by a blocked worker.
  size_t open = conns.size() > blocked ? conns.size() - blocked : 0;
  return std::min(runners, open);
}

void Server::Impl::StartWorkers() {
  while (workers.size() - blocked - spares < WorkersWanted()) {
    if (spares > 0) {
      --spares;
      ++wakes;
      spare_cv.notify_one();
      continue;
    }
    auto w = std::make_shared<Worker>();
    workers.push_back(w);
    try {
      std::thread([self = shared_from_this(), w] { self->WorkerLoop(w); }).detach();
    } catch (const std::system_error& e) {
      workers.pop_back();
      opts.logger->Error("http: thread", {{"err", e.what()}});
      break;
    }
  }
  Recount();
}

void Server::Impl::Recount() {
  // The blocked workers hold connections of their own; the others leave one
  // free for each connection left while they are no fewer than those.
  const bool was = crowded.exchange(conns.size() + spares > workers.size());
  // The workers already busy when it turns are looked at too; from then on
  // the workers and the timer keep the looks going while any is busy.
  if (crowded && !was && !ticking.exchange(true)) ArmTimer(Clock::now() + kBlockedAfter);
}

bool Server::Impl::Retire(const std::shared_ptr<Worker>& w, std::unique_lock<std::mutex>& lock,
                          bool park) {
  if (workers.size() - blocked - spares <= WorkersWanted()) return false;
  if (park && !monitor_stop) {
    ++spares;
    Recount();
    spare_cv.wait_for(lock, std::chrono::milliseconds(kRestMs),
                      [&] { return wakes > 0 || monitor_stop; });
    if (wakes > 0) {
      --wakes;  // StartWorkers counted it back already
      return false;
    }
    --spares;
  }
  std::erase(workers, w);
  Recount();
  return true;
}

void Server::Impl::WorkerLoop(const std::shared_ptr<Worker>& w) {
  w->tid = static_cast<int>(::gettid());
  epoll_event ev{};
  for (;;) {
    int n = ::epoll_wait(ready.Get(), &ev, 1, kRestMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::unique_lock lock(mu);
      if (Retire(w, lock, false)) return;
      continue;
    }
    if (n < 0 || ev.data.ptr == nullptr) {  // the server is gone
      std::lock_guard lock(mu);
      std::erase(workers, w);
      Recount();
      return;
    }
    ServeReady(*w, static_cast<ConnIO*>(ev.data.ptr));
    if (w->state.exchange(0) == Worker::kBlocked) {
      // Another may have taken its place meanwhile: this one waits aside for
      // the next blocked one.
      std::unique_lock lock(mu);
      --blocked;
      if (Retire(w, lock, true)) return;
    }
  }
}

void Server::Impl::ServeReady(Worker& w, ConnIO* c) {
  const auto now = Clock::now();
  w.state.store(std::max<int64_t>(1, SteadyNanos(now)));
  // The timer looks at the busy workers once one is busy while a connection
  // may wait for a worker; the monitor clears `ticking` before it looks, so
  // either it sees this worker or this worker sees it cleared. A connection
  // that has a worker free whatever happens costs no look: one request at a
  // time on one connection wakes no monitor every few milliseconds.
  if (crowded.load() && !ticking.load()) {
    std::lock_guard lock(mu);
    if (!ticking.exchange(true)) ArmTimer(now + kBlockedAfter);
  }
  if (ServeConnection(*c)) Park(*c, false);
}

void Server::Impl::ArmTimer(Clock::time_point at) {
  if (at >= timer_at || !timer.Valid()) return;
  timer_at = at;
  auto ns = std::max<int64_t>(1, SteadyNanos(at));  // zero would disarm it
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(timer.Get(), TFD_TIMER_ABSTIME, &its, nullptr);
}

void Server::Impl::OnTimer() {
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  timer_at = Clock::time_point::max();
  // Connections whose request head did not come in time: a worker reading
  // one ends it at its deadline, and one still waiting for its first byte
  // is shut down here, which hands it to a worker that finds it closed.
  std::optional<Clock::time_point> next;
  for (auto it = waiting.begin(); it != waiting.end();) {
    const WaitKey key = *it;
    const auto due = key.first + opts.read_header_timeout;
    if (due > now) {
      // No wait is earlier than its key: none of the rest is due either.
      next = due;
      break;
    }
    ConnState& c = conns.at(key.second);
    std::lock_guard conn_lock(c.m);
    if (!Fix(key, c)) {
      it = waiting.lower_bound(key);
      continue;
    }
    ++it;
    if (!c.idle) continue;  // a body behind its rate: its reads have their deadline
    ::shutdown(c.fd, SHUT_RDWR);
    c.expired = true;
    Requeue(key.second, c);
  }
  // Workers long on one request count as blocked, and others start.
  ticking = false;
  bool busy = false;
  const int64_t late = SteadyNanos(now - kBlockedAfter);
  const int64_t too_late = SteadyNanos(now - kBusyLimit);
  for (auto& w : workers) {
    int64_t state = w->state.load();
    if (state <= 0) continue;
    if (state <= late && (state <= too_late || !Runnable(w->tid.load())) &&
        w->state.compare_exchange_strong(state, Worker::kBlocked)) {
      ++blocked;
    } else {
      busy = true;
    }
  }
  StartWorkers();
  if (busy && crowded) {
    ticking = true;
    ArmTimer(now + kBlockedAfter);
  }
  if (next) ArmTimer(*next);
}

}  // namespace sumbra::http
