// Tests of the program itself: a port to serve on, and the program started
// on loopback with a local token and without discovery, as a person would
// run it, then stopped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "core/http/client_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server::testing {

using namespace std::chrono_literals;
using http::testing::RawConn;

// A port that was free a moment ago. It is drawn below the kernel's range of
// ephemeral ports, which every bind to port 0 and every outgoing connection
// of the tests running beside this one draw from: one of those cannot take
// it before the program binds it.
inline uint16_t FreePort() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  static std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; low > 11000 && attempt < 100; ++attempt) {
    auto port =
        static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(10000, low - 1)(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // No room below the range: any port the kernel gives.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port that this test holds, listening, until it goes: the port
// a program under test finds taken.
class TakenPort {
 public:
  TakenPort() : port_(FreePort()), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  bool held() const { return held_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int fd_;
  bool held_ = false;
};

// Whether something takes connections on the port within a minute (the
// program, built with the sanitizers, may start slowly on a loaded machine).
inline bool WaitForPort(uint16_t port) {
  return testutil::WaitUntil([&] { return RawConn(port).ok(); }, 60s, 10ms);
}

// The program itself, as a person would use it with curl.
class ServingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
    Start();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program on a port of its own, the data folder the same.
  void Start() {
    port_ = FreePort();
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::string data = dir_ / "data";
    const std::string log = Log();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      // The program's log, for the tests that read it.
      if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
        ::dup2(fd, 2);
      }
      ::close(in[0]);
      ::close(in[1]);
      ::setenv("SUMBRA_BONJOUR", "off", 1);
      ::execl(bin.c_str(), bin.c_str(), "-addr", addr.c_str(), "-data", data.c_str(),
              "-local-token-stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    std::string line = token_ + "\n";
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
    ASSERT_TRUE(WaitForPort(port_));
  }

  // curl -si with extra arguments; the answer with headers.
  std::string Curl(const std::string& args, const std::string& path) {
    return testutil::RunCommand(
               "curl -si --path-as-is " + args + " " +
               testutil::ShellQuote("http://127.0.0.1:" + std::to_string(port_) + path))
        .out;
  }

  // Where the program's standard error (its log) goes.
  std::string Log() const { return dir_ / "server.log"; }

  // Stops the program with SIGINT; its exit code.
  int Interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testutil::TempDir dir_;
  std::string token_ = std::string(40, 'k');
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sumbra::server::testing
