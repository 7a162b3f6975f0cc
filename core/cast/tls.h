// A TLS client connection over a connected TCP socket, read by one thread
// while others write. OpenSSL's connection object may not be used by two
// threads at once, so every OpenSSL call runs under one lock on a
// non-blocking socket, and the waits for the socket happen outside it: a
// read that waits for data never holds up a write.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/base/ctx.h"
#include "core/base/io.h"
#include "core/cast/message.h"

struct ssl_st;
struct ssl_ctx_st;

namespace sumbra::cast {

class TLSConn : public Transport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The handshake, ended by the deadline or by ctx. The server's certificate
  // is not verified: a Cast device presents a certificate of its own making
  // that no public authority has signed.
  static Result<std::unique_ptr<TLSConn>> Client(io::UniqueFd fd, const Ctx& ctx,
                                                 TimePoint deadline);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Reads have no deadline; Close ends a waiting one.
  Result<void> ReadFull(std::span<uint8_t> buf) override;
  // Fails once the write deadline (SetWriteDeadline) has passed.
  Result<void> Write(std::span<const uint8_t> data) override;
  void SetWriteDeadline(TimePoint when);

  // Shuts the socket down and wakes every waiting call; later calls fail
  // with io::Closed(). The descriptor is released with the object.
  Result<void> Close();

 private:
  TLSConn() = default;
  enum class Op { kHandshake, kRead, kWrite };
  // One OpenSSL call, retried until it makes progress; the bytes moved.
  Result<size_t> Drive(Op op, std::span<uint8_t> rbuf, std::span<const uint8_t> wbuf,
                       std::optional<TimePoint> deadline, const Ctx* ctx);

  io::UniqueFd fd_;
  io::UniqueFd wake_;  // an eventfd made readable by Close
  ssl_ctx_st* sslctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::mutex ssl_mu_;    // around every OpenSSL call on ssl_
  std::mutex write_mu_;  // held through a write; guards the two below
  TimePoint write_deadline_{};
  Error write_err_;
  std::atomic<bool> closed_{false};
};

}  // namespace sumbra::cast
