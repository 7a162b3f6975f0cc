// Scripted HTTPS services for tests of clients that speak only https: a
// certificate authority made by the test, and fakes (tls_fake.py) whose
// answers the test sets per path and which log every request they get.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/testutil.h"

namespace sumbra::testutil {

// A certificate authority in `dir` (ca.pem) and one server certificate it
// signed (cert.pem, key.pem) for the names and addresses given ("rb1.test",
// "127.0.0.1"). Empty on success, else what openssl said.
std::string MakeTestCA(const std::string& dir, const std::vector<std::string>& names);

class TLSFake {
 public:
  // Starts the fake on `host` (any free port) with the certificate of the
  // test CA in `ca_dir`; `prefix` runs it elsewhere (a namespace's
  // `ip netns exec …`). ok() tells whether it listens.
  TLSFake(const std::string& ca_dir, const std::string& host = "127.0.0.1",
          const std::string& prefix = "");
  ~TLSFake();
  TLSFake(const TLSFake&) = delete;
  TLSFake& operator=(const TLSFake&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "host:port".
  std::string Addr() const { return host_ + ":" + std::to_string(port_); }

  // Answers requests of `path` (without query; "*" for every other path)
  // with that status and body.
  void Route(const std::string& path, int status, const std::string& body);
  // The same with a body of any bytes (a picture).
  void RouteBytes(const std::string& path, int status, const std::string& bytes);
  // Every request so far, in order: the path with its query, as sent.
  std::vector<std::string> Paths() const;
  // The value of a header of each request so far ("" when absent).
  std::vector<std::string> Headers(const std::string& name) const;
  void Forget();

 private:
  TempDir dir_;
  std::string host_;
  struct Answer {
    int status = 0;
    std::string body;
    bool base64 = false;
  };
  void Put(const std::string& path, Answer a);
  std::vector<std::pair<std::string, Answer>> routes_;
  int port_ = 0;
  long pid_ = 0;
};

}  // namespace sumbra::testutil
