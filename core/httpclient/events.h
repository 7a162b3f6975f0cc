// Runs a transfer as curl_easy_perform does, but tells libcurl which socket
// woke it: curl_easy_perform cannot, so libcurl asks the kernel again before
// each read, one system call in four for a stream that comes a small piece
// at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/base/ctx.h"

namespace sumbra::httpclient {

// What the last action on a socket read, head and body, and how much body
// of it was handed on: counted by the transfer's callbacks.
struct ReadCounts {
  size_t received = 0;
  size_t delivered = 0;
};

struct EventLoop {
  const Ctx& ctx;  // its end ends a gathering wait at once
  ReadCounts& reads;
  // Asked when a second passes with nothing to do, as libcurl's progress
  // callback would be: true ends the transfer.
  std::function<bool()> stopped;
  // With `gather`, a read that brought body but less than `buffer` makes the
  // next one wait (Request::gather).
  std::chrono::milliseconds gather{0};
  size_t buffer = 0;
  // Called after each action of libcurl that handed body on, once libcurl
  // is done with it: false ends the transfer.
  std::function<bool()> caught_up;
};

CURLcode PerformOnEvents(CURL* e, const EventLoop& l);

}  // namespace sumbra::httpclient
