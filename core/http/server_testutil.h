// A server on a loopback port for the server's tests, and the small handlers
// they share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/http/client_testutil.h"
#include "core/http/server.h"

namespace sumbra::http::testing {

using namespace std::chrono_literals;

// How long a test waits for something that is bound to happen: only a broken
// server makes it wait that long, so it can be generous enough for a loaded
// machine.
constexpr auto kPatience = 60s;

// A server on a free loopback port, served on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler h, std::chrono::milliseconds header_timeout = 10s,
                      const std::function<void(ServerOptions&)>& tune = {}) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    o.read_header_timeout = header_timeout;
    o.max_header_bytes = 16 * 1024;
    if (tune) tune(o);
    server_ = std::make_unique<Server>(std::move(o));
    EXPECT_TRUE(server_->Listen());
    port_ = testing::PortOf(server_->Addr());
    thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    thread_.join();
  }
  Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  std::thread& thread() { return thread_; }
  Status serve_result() const { return serve_result_; }

  // One request on a fresh connection, read to the close.
  std::string Ask(std::string_view request) {
    RawConn c(port_);
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.ReadAll(kPatience);
  }

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  Status serve_result_;
};

inline std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

inline Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = ReadBody(r, 1 << 20);
    std::string out = r.method + " " + r.path + " q=" + r.raw_query;
    if (body) {
      out += " body=" + *body;
    } else {
      out += " err=" + body.error().Text();
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.WriteString(out);
  };
}

}  // namespace sumbra::http::testing
