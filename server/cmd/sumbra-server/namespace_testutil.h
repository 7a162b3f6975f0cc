// The program run inside a test namespace, as on one computer of a test LAN
// with stations beside it: started on 127.0.0.1:7744 without discovery, its
// log kept, asked with curl from inside the namespace.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/base/json.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {

// Why a test of the program beside a real station skips: "" when this
// machine has root, iproute2, icecast2, ffmpeg, ffprobe and curl.
inline std::string StationTestSkip() {
  if (testutil::CanMakeNetNs() && testutil::HaveTool("icecast2") && testutil::HaveTool("ffmpeg") &&
      testutil::HaveTool("ffprobe") && testutil::HaveTool("curl")) {
    return "";
  }
  return "needs root, iproute2, icecast2, ffmpeg and curl";
}

class NamespacedProgram {
 public:
  // Its data folder and log go to dir, which outlives it.
  explicit NamespacedProgram(const testutil::TempDir& dir) : dir_(dir) {}
  ~NamespacedProgram() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  NamespacedProgram(const NamespacedProgram&) = delete;
  NamespacedProgram& operator=(const NamespacedProgram&) = delete;

  // Starts it inside ns with `env` ("NAME=value …") in its environment and
  // `more` after its flags (more flags, a redirection of its input); true
  // once its health route answers.
  bool Start(const testutil::NetNs& ns, const std::string& env, const std::string& more) {
    ns_ = &ns;
    std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
    auto started = testutil::RunCommand(
        ns.Prefix() + "env SUMBRA_BONJOUR=off " + env + " " + testutil::ShellQuote(bin) +
        " -addr 127.0.0.1:7744 -data " + testutil::ShellQuote(dir_ / "data") + " " + more + " >" +
        testutil::ShellQuote(dir_ / "server.log") + " 2>&1 & echo $!");
    pid_ = std::atoi(started.out.c_str());
    if (pid_ <= 0) return false;
    // The sanitized program on a loaded machine may start slowly.
    auto up = [&] { return Curl("", "-o /dev/null -w '%{http_code}'", "/api/v1/health") == "200"; };
    testutil::WaitUntil(up, std::chrono::seconds(90));
    return up();
  }

  // curl against it, with the token when there is one; its output.
  std::string Curl(const std::string& token, const std::string& args,
                   const std::string& path) const {
    std::string auth =
        token.empty() ? "" : "-H " + testutil::ShellQuote("Authorization: Bearer " + token) + " ";
    return ns_
        ->Exec("curl -s -m 30 " + auth + args + " " +
               testutil::ShellQuote("http://127.0.0.1:7744" + path))
        .out;
  }

  // A JSON POST; its answer's body, and its status in *status.
  Json Post(const std::string& token, const std::string& path, const Json& body,
            int* status = nullptr) const {
    std::string out = Curl(token,
                           "-w '\\n%{http_code}' -H 'Content-Type: application/json' -d " +
                               testutil::ShellQuote(body.dump()),
                           path);
    size_t nl = out.rfind('\n');
    if (status != nullptr) *status = std::atoi(out.c_str() + nl + 1);
    auto j = ParseJSON(out.substr(0, nl));
    return j ? *j : Json();
  }

  std::string Log() const { return testutil::ReadText(dir_ / "server.log"); }

 private:
  const testutil::TempDir& dir_;
  const testutil::NetNs* ns_ = nullptr;
  int pid_ = -1;
};

}  // namespace sumbra::server
