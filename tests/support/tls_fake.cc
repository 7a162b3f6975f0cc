/*
 * Makes throwaway certificates with openssl and drives a Python HTTPS server as a separate
 * process. The two sides talk only through files in a temporary folder: the test writes the
 * routes, and the server's port and request log are read back from there. The certificates must
 * exist before a fake is started with them. Each query reads the log afresh, so it reflects the
 * requests logged by that moment.
 */
#include "tests/support/tls_fake.h"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "tests/support/wait.h"

namespace sumbra::testutil {

std::string MakeTestCA(const std::string& dir, const std::vector<std::string>& names) {
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != n.npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  WriteText(dir + "/ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n");
  std::string d = ShellQuote(dir);
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // Three steps joined by &&: a self-signed authority, a key with its signing request, then the
  // signed certificate. The names come in through ext.cnf at the signing step. Standard error is
  // merged so that r.out can say what failed.
  CommandResult r = RunCommand(
      "cd " + d + " && openssl req -x509" + ec +
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Sumbra test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "2>&1 && openssl req" +
      ec + "-keyout key.pem -out req.csr -subj '/CN=fake' 2>&1 && " +
      "openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
      "-days 2 -extfile ext.cnf 2>&1");
  return r.exit_code == 0 ? "" : r.out;
}

TLSFake::TLSFake(const std::string& ca_dir, const std::string& host, const std::string& prefix)
    : host_(host) {
  // Writes routes.json before the server starts, so the file is there from the beginning.
  Route("*", 404, "not found");
  std::string script = SourceDir() + "/tests/support/tls_fake.py";
  // The server's output goes to a file because RunCommand reads until its pipe closes; otherwise
  // it would wait as long as the server runs. The echo then leaves just the background process's
  // id to parse.
  std::string cmd = prefix + "python3 " + ShellQuote(script) + " " +
                    ShellQuote(ca_dir + "/cert.pem") + " " + ShellQuote(ca_dir + "/key.pem") + " " +
                    ShellQuote(host) + " " + ShellQuote(dir_ / "routes.json") + " " +
                    ShellQuote(dir_ / "log") + " " + ShellQuote(dir_ / "port") + " > " +
                    ShellQuote(dir_ / "out") + " 2>&1 & echo $!";
  pid_ = std::strtol(RunCommand(cmd).out.c_str(), nullptr, 10);
  // Python starts slowly on a loaded machine; a fake that died stops the wait.
  WaitUntil(
      [&] {
        // Signal 0 delivers nothing and only checks that the process exists. An id of 0 means no
        // number was printed.
        return Exists(dir_ / "port") || pid_ <= 0 || ::kill(static_cast<pid_t>(pid_), 0) != 0;
      },
      kWaitLimit, std::chrono::milliseconds(25));
  if (Exists(dir_ / "port")) port_ = std::atoi(ReadText(dir_ / "port").c_str());
}

TLSFake::~TLSFake() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

void TLSFake::Route(const std::string& path, int status, const std::string& body) {
  Put(path, {status, body, false});
}

void TLSFake::RouteBytes(const std::string& path, int status, const std::string& bytes) {
  Put(path, {status, Base64Encode(AsBytes(bytes)), true});
}

// Replaces the answer of a known path or appends a new one, then writes the whole table again. The
// rename swaps the file in one step, so a reader finds the old table or the new one, never half of
// it.
void TLSFake::Put(const std::string& path, Answer a) {
  bool found = false;
  for (auto& [p, answer] : routes_) {
    if (p == path) {
      answer = a;
      found = true;
    }
  }
  if (!found) routes_.push_back({path, std::move(a)});
  Json j = Json::object();
  for (const auto& [p, answer] : routes_) {
    j[p] = Json::array({answer.status, answer.body});
    // The third element marks a body to decode; JSON strings hold text, so arbitrary bytes cannot
    // go in as they are.
    if (answer.base64) j[p].push_back("base64");
  }
  WriteText(dir_ / "routes.tmp", DumpJSON(j));
  ::rename((dir_ / "routes.tmp").c_str(), (dir_ / "routes.json").c_str());
}

namespace {
// No log yet means no requests, and a line that does not parse, such as one half written, is
// skipped.
std::vector<Json> Lines(const std::string& path) {
  std::vector<Json> out;
  if (!Exists(path)) return out;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    if (auto j = ParseJSON(line); j) out.push_back(std::move(*j));
  }
  return out;
}
}  // namespace

std::vector<std::string> TLSFake::Paths() const {
  std::vector<std::string> out;
  for (const Json& j : Lines(dir_ / "log")) out.push_back(j.value("path", ""));
  return out;
}

std::vector<std::string> TLSFake::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const Json& j : Lines(dir_ / "log")) {
    std::string v;
    for (const auto& [k, val] : j["headers"].items()) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0 && val.is_string()) v = val.get<std::string>();
    }
    // Added even when empty, so entry i here belongs to the same request as entry i of Paths.
    out.push_back(v);
  }
  return out;
}

void TLSFake::Forget() { ::unlink((dir_ / "log").c_str()); }

}  // namespace sumbra::testutil
