// The event loop of a streamed transfer: libcurl's multi interface driven by
// poll on the sockets libcurl names, as curl_easy_perform would drive it.
#include "core/httpclient/events.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace sumbra::httpclient {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Waits {
  std::vector<std::pair<curl_socket_t, int>> sockets;
  std::optional<std::chrono::steady_clock::time_point> due;
};

int OnSocket(CURL*, curl_socket_t s, int what, void* arg, void*) {
  auto& sockets = static_cast<Waits*>(arg)->sockets;
  auto it =
      std::find_if(sockets.begin(), sockets.end(), [s](const auto& w) { return w.first == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) sockets.erase(it);
  } else if (it != sockets.end()) {
    it->second = what;
  } else {
    sockets.emplace_back(s, what);
  }
  return 0;
}

int OnTimer(CURLM*, long ms, void* arg) {
  auto& due = static_cast<Waits*>(arg)->due;
  if (ms < 0) {
    due.reset();
  } else {
    due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

}  // namespace

CURLcode PerformOnEvents(CURL* e, const EventLoop& l) {
  std::unique_ptr<CURLM, MultiDeleter> owner(curl_multi_init());
  if (!owner) return CURLE_OUT_OF_MEMORY;
  CURLM* m = owner.get();
  Waits waits;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &waits);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &waits);
  if (curl_multi_add_handle(m, e) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Added {
    CURLM* m;
    CURL* e;
    ~Added() { curl_multi_remove_handle(m, e); }
  } added{m, e};

  using steady = std::chrono::steady_clock;
  int running = 1;
  // Set when the caller, told that it has all that came, asks to end.
  bool ended = false;
  auto caughtUp = [&] {
    if (l.reads.delivered > 0 && l.caught_up && !l.caught_up()) ended = true;
  };
  // libcurl's timer fires once: running it clears it here, and libcurl sets
  // a new one if it wants one. It does not say when it wants none after a
  // time-out run (that run makes it forget what it last told), so a timer
  // kept here would stay due for ever: the loop would run it again and
  // again, never waiting for the socket nor looking at the caller's end. A
  // stream meets that once its last timer, the limit of the connection's
  // set-up, has run this way.
  auto runTimer = [&] {
    waits.due.reset();
    l.reads = {};
    CURLMcode code = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    caughtUp();
    return code;
  };
  CURLMcode mc = runTimer();
  // When the next read may take place, after a small one.
  std::optional<steady::time_point> gathering;
  auto act = [&](curl_socket_t s, int mask) {
    l.reads = {};
    mc = curl_multi_socket_action(m, s, mask, &running);
    caughtUp();
    if (l.gather.count() > 0 && l.reads.delivered > 0 && l.reads.received < l.buffer) {
      gathering = steady::now() + l.gather;
    }
  };
  auto due = [&] { return waits.due && steady::now() >= *waits.due; };
  std::vector<pollfd> fds;
  while (mc == CURLM_OK && running > 0 && !ended) {
    // A timer that is due runs before any wait, a gathering one included.
    if (due()) {
      mc = runTimer();
      continue;
    }
    if (gathering) {
      auto until = waits.due ? std::min(*gathering, *waits.due) : *gathering;
      if (!l.ctx.Sleep(until - steady::now())) return CURLE_ABORTED_BY_CALLBACK;
      if (steady::now() < *gathering) continue;  // a timer came first
      gathering.reset();
      // What came meanwhile is read without a poll; only a read that finds
      // nothing leads to a wait for the socket.
      auto reading = std::find_if(waits.sockets.begin(), waits.sockets.end(),
                                  [](const auto& w) { return (w.second & CURL_POLL_IN) != 0; });
      if (reading != waits.sockets.end()) {
        act(reading->first, CURL_CSELECT_IN);
        if (l.reads.received > 0) continue;
      }
      if (mc != CURLM_OK || running == 0 || ended) break;
    }
    fds.clear();
    for (auto [s, what] : waits.sockets) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({s, events, 0});
    }
    // At least once a second, as curl_easy_perform: the progress callback,
    // which watches the caller's end and the header time-out, runs only when
    // libcurl acts.
    auto wait = std::chrono::milliseconds(1000);
    if (waits.due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*waits.due - steady::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return CURLE_RECV_ERROR;
    if (n > 0) {
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        int mask = 0;
        if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
        act(p.fd, mask);
        if (mc != CURLM_OK || running == 0 || ended) break;
      }
    } else if (l.stopped()) {
      return CURLE_ABORTED_BY_CALLBACK;
    }
  }
  if (mc != CURLM_OK) return CURLE_FAILED_INIT;
  if (ended) return CURLE_ABORTED_BY_CALLBACK;
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  return rc;
}

}  // namespace sumbra::httpclient
