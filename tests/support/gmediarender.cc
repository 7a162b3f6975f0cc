#include "tests/support/gmediarender.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "tests/support/wait.h"

namespace sumbra::testutil {
namespace {

// The last n lines of a file, or "" when it is missing.
std::string Tail(const std::string& path, size_t n) {
  if (!Exists(path)) return "";
  std::istringstream in(ReadText(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += "  " + lines[i] + "\n";
  }
  return out;
}

}  // namespace

GMediaRender::GMediaRender(const TempDir& home, GMediaRenderOptions o)
    : home_(home), o_(std::move(o)) {}

std::string GMediaRender::Location() const {
  return "http://" + o_.ip + ":" + std::to_string(o_.port) + "/description.xml";
}

bool GMediaRender::Answers(const NetNs& probe_ns) const {
  const std::string soap =
      R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
      R"(<u:GetTransportInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">)"
      R"(<InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>)";
  CommandResult r = probe_ns.Exec(
      "curl -fs -m 5 -o /dev/null -H 'Content-Type: text/xml; charset=\"utf-8\"' "
      "-H 'SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"' "
      "--data-binary " +
      ShellQuote(soap) + " http://" + o_.ip + ":" + std::to_string(o_.port) + kTransportControl);
  return r.exit_code == 0;
}

std::string GMediaRender::Start(const NetNs& ns, const NetNs& probe_ns) {
  ns_ = &ns;
  probe_ns_ = &probe_ns;
  if (!HaveTool("gmediarender")) {
    return "gmediarender is not installed (scripts/install-deps.sh test)";
  }
  std::string run = "gmediarender -I " + o_.interface + " -f " + ShellQuote(o_.name) + " -u " +
                    o_.uuid + " -p " + std::to_string(o_.port) +
                    " --gstout-audiopipe 'fakesink sync=true'" +
                    (o_.debugLog ? " --logfile " + ShellQuote(home_ / "gm-debug.log") : "");
  // The shell that runs it writes down its process id, for Stop, and how it
  // ended, which a test that sees it go away prints.
  std::string script = run + " >" + ShellQuote(home_ / "gm.log") + " 2>&1 & echo $! >" +
                       ShellQuote(home_ / "gm.pid") + "; wait $!; echo $? >" +
                       ShellQuote(home_ / "gm.status");
  // Nothing of it may keep the command's output open, which RunCommand
  // reads to its end.
  std::string env = "env HOME=" + ShellQuote(home_.path());
  const std::string registry = FixtureDir("gstreamer") + "/registry.bin";
  if (Exists(registry)) env += " GST_REGISTRY=" + ShellQuote(registry);
  RunCommand(ns.Prefix() + env + " sh -c " + ShellQuote(script) + " >/dev/null 2>&1 &");
  // It answers actions as soon as its device is registered, but sets up
  // its services' event collectors only after that, and an action that
  // takes a service's lock across that moment makes it abort on its own
  // count of open transactions: it is ready once it says so.
  auto ready = [&] {
    return Exists(home_ / "gm.log") &&
           ReadText(home_ / "gm.log").find("Ready for rendering") != std::string::npos;
  };
  const bool up =
      WaitUntil([&] { return Exists(home_ / "gm.status") || (ready() && Answers(probe_ns)); },
                kWaitLimit, std::chrono::milliseconds(100));
  if (up && !Exists(home_ / "gm.status")) return "";
  return "gmediarender did not start:\n" + Diagnosis();
}

std::string GMediaRender::Diagnosis() const {
  std::string out;
  if (Exists(home_ / "gm.status")) {
    int status = std::atoi(ReadText(home_ / "gm.status").c_str());
    out = status > 128 ? "gmediarender was ended by signal " + std::to_string(status - 128) + " (" +
                             strsignal(status - 128) + ")\n"
                       : "gmediarender exited with status " + std::to_string(status) + "\n";
  } else {
    out = "gmediarender is still running\n";
  }
  out += "its output:\n" + Tail(home_ / "gm.log", 30);
  if (o_.debugLog) out += "its debug log:\n" + Tail(home_ / "gm-debug.log", 30);
  return out;
}

bool GMediaRender::Gone() const { return Exists(home_ / "gm.status"); }

void GMediaRender::Stop() const {
  if (!Exists(home_ / "gm.pid") || Gone()) return;
  pid_t pid = static_cast<pid_t>(std::atoi(ReadText(home_ / "gm.pid").c_str()));
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  if (!WaitUntil([&] { return Gone(); })) ::kill(pid, SIGKILL);
}

std::string GMediaRender::KnownAbort() const {
  // A test sees it gone before the shell that ran it has written how it
  // ended.
  WaitUntil([&] { return Exists(home_ / "gm.status"); }, std::chrono::seconds(3),
            std::chrono::milliseconds(50));
  if (!Exists(home_ / "gm.status")) return "";
  if (std::atoi(ReadText(home_ / "gm.status").c_str()) != 128 + SIGABRT) return "";
  const std::string said = ReadText(home_ / "gm.log");
  if (said.find("UPnPLastChangeCollector_finish: Assertion") == std::string::npos) return "";
  return Diagnosis();
}

std::string GMediaRender::Restart() {
  if (ns_ == nullptr) return "gmediarender was never started";
  if (!Exists(home_ / "gm.status")) return "gmediarender is still running";
  for (const char* f : {"gm.log", "gm.status", "gm-debug.log", "gm.pid"}) {
    if (Exists(home_ / f))
      std::rename((home_ / f).c_str(), (home_ / (std::string(f) + ".1")).c_str());
  }
  return Start(*ns_, *probe_ns_);
}

}  // namespace sumbra::testutil
