// The response writer of one connection's request: the head and a small
// answer leave in one send with a Content-Length, a larger or flushed one
// goes out chunked (or with the length the handler declared), and file
// ranges are sent with sendfile. Only server_conn.cc and conn_writer.cc
// include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/http/conn_socket.h"
#include "core/http/http.h"

namespace sumbra::http {

class ConnWriter final : public ResponseWriter {
 public:
  // `closing` tells whether the server is shutting down, so that the
  // answer says the connection will close; `watch` hears of the sends that
  // wait on a client which takes nothing.
  ConnWriter(SockStream& s, int fd, const Request& req, bool keep_alive,
             const std::atomic<bool>& closing, SendWatch* watch = nullptr)
      : s_(s),
        fd_(fd),
        head_request_(req.method == "HEAD"),
        version_(req.version),
        keep_alive_(keep_alive),
        closing_(closing),
        watch_(watch) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override;
  Status Write(std::span<const uint8_t> data) override;
  Status Flush() override;
  Status SendFile(int fd, int64_t offset, int64_t length) override;

  // Ends the answer after the handler returned.
  void Finish();

  // A failed write: the client is gone or the answer is cut.
  bool Failed() const { return static_cast<bool>(err_); }
  bool CloseAfter() const { return close_ || static_cast<bool>(err_); }
  bool HeadSent() const { return head_sent_; }
  int StatusCode() const { return status_; }

 private:
  static const Error& BodyNotAllowed();
  static const Error& TooLong();
  Status Count(size_t n);
  Status Fail(Status st);

  // Sends the status line and the headers, with whatever the body buffer
  // holds. `final`: the handler has ended, so the whole body is known;
  // `more`: file bytes follow at once.
  Status SendHead(bool final, bool more = false);
  Status SendBody(std::span<const uint8_t> data);

  SockStream& s_;
  int fd_;
  bool head_request_;
  int version_;
  bool keep_alive_;
  const std::atomic<bool>& closing_;
  SendWatch* watch_;
  Headers header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  int64_t declared_ = -1;  // Content-Length of the answer, when known
  int64_t written_ = 0;    // body bytes the handler wrote
  size_t held_ = 0;        // bytes written to a HEAD answer before its head
  std::string buf_;        // body bytes not sent yet (head not sent)
  Error err_;
};

}  // namespace sumbra::http
