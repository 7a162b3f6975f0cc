// A real internet-radio server for the radio tests: icecast2 on
// 10.77.0.2:8000 inside a test namespace (whose loopback the caller gives
// that address), fed a 440 Hz MP3 tone on the mount /s1, named "Test One",
// by ffmpeg. Its administrator is admin / admin-pw. Both go with the
// namespace.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::testutil {

inline std::string IcecastConfig(const std::string& dir) {
  return R"(<icecast>
  <limits><clients>100</clients><sources>10</sources></limits>
  <authentication>
    <source-password>source-pw</source-password>
    <admin-user>admin</admin-user>
    <admin-password>admin-pw</admin-password>
  </authentication>
  <hostname>10.77.0.2</hostname>
  <listen-socket><port>8000</port><bind-address>10.77.0.2</bind-address></listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>)" +
         dir + R"(/logs</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog></logging>
  <security><chroot>0</chroot>
    <changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
)";
}

// What a failing radio test prints: how icecast2 ended when it did, its
// error log and the output of both programs.
inline std::string IcecastDiagnosis(const TempDir& dir) {
  std::string out;
  if (Exists(dir / "icecast.status")) {
    out += "icecast2 ended with status " + ReadText(dir / "icecast.status");
  } else {
    out += "icecast2 is still running\n";
  }
  for (const char* f : {"logs/error.log", "icecast.out", "ffmpeg.out"}) {
    if (Exists(dir / f)) out += std::string(f) + ":\n" + ReadText(dir / f) + "\n";
  }
  return out;
}

// Starts both in ns, with their configuration and output in dir
// ("icecast.out", "ffmpeg.out"), and waits until the mount serves the
// tone; "" or why not. The mount is asked for only once icecast2's
// statistics show ffmpeg's source on it: under load, icecast2 has died of a
// segmentation fault of its own as it came up, just after it refused a
// request for the mount (once in some hundreds of starts). One that dies of
// a signal all the same while it comes up is started again, twice at most,
// and its end is said in the test's output; one that dies once the mount
// serves fails the test as any other fault does. program stands in for
// icecast2 in the tests of these starts.
inline std::string StartIcecast(NetNs& ns, const TempDir& dir,
                                const std::string& program = "icecast2") {
  // icecast2 refuses to run as root and becomes nobody, who writes its logs.
  ::chmod(dir.path().c_str(), 0755);
  ::mkdir((dir / "logs").c_str(), 0777);
  ::chmod((dir / "logs").c_str(), 0777);
  WriteText(dir / "icecast.xml", IcecastConfig(dir.path()));
  const std::string status = dir / "icecast.status";
  auto launch = [&] {
    RunCommand(ns.Prefix() + "sh -c " +
               ShellQuote(ShellQuote(program) + " -c " + ShellQuote(dir / "icecast.xml") + " >" +
                          ShellQuote(dir / "icecast.out") + " 2>&1; echo $? >" +
                          ShellQuote(status + ".new") + "; mv " + ShellQuote(status + ".new") +
                          " " + ShellQuote(status)) +
               " >/dev/null 2>&1 &");
  };
  launch();
  // The source may be faster than icecast2's listening socket under load: it
  // tries again until the server takes it (the loop dies with the namespace).
  RunCommand(ns.Prefix() +
             "sh -c 'while ! ffmpeg -nostdin -loglevel error -re -f lavfi -i "
             "sine=frequency=440:sample_rate=44100 -c:a libmp3lame -b:a 128k "
             "-content_type audio/mpeg -ice_name \"Test One\" -f mp3 "
             "icecast://source:source-pw@10.77.0.2:8000/s1; do sleep 0.3; done' >" +
             ShellQuote(dir / "ffmpeg.out") + " 2>&1 &");
  auto sourceOn = [&] {
    return ns.Exec("curl -s -m 2 -u admin:admin-pw http://10.77.0.2:8000/admin/stats")
               .out.find("<source mount=\"/s1\">") != std::string::npos;
  };
  auto mountUp = [&] {
    return ns.Exec("curl -s -m 2 -o /dev/null -r 0-0 -w '%{http_code}' http://10.77.0.2:8000/s1")
               .out == "200";
  };
  constexpr int kStarts = 3;
  std::string ends;
  for (int start = 1;; ++start) {
    // Asked every 100 ms rather than at the default pace: no more requests
    // than needed meet it while it comes up.
    if (WaitUntil([&] { return Exists(status) || (sourceOn() && mountUp()); }, kWaitLimit,
                  std::chrono::milliseconds(100)) &&
        !Exists(status)) {
      return "";
    }
    if (!Exists(status)) return "the mount /s1 did not come up:\n" + ends + IcecastDiagnosis(dir);
    const std::string code = ReadText(status);
    const std::string end = "While it came up (start " + std::to_string(start) + " of " +
                            std::to_string(kStarts) + "), " + IcecastDiagnosis(dir);
    // A status of 129 or more is the shell's word for a signal: a fault of
    // the program's own, where an exit of its own is the test's.
    if (start == kStarts || std::atoi(code.c_str()) <= 128) return ends + end;
    std::cout << end << "It is started again.\n";
    ends += end;
    // What the next one writes is its own.
    const std::string n = "." + std::to_string(start);
    std::rename(status.c_str(), (status + n).c_str());
    std::rename((dir / "icecast.out").c_str(), (dir / ("icecast.out" + n)).c_str());
    std::rename((dir / "logs/error.log").c_str(), (dir / ("logs/error.log" + n)).c_str());
    launch();
  }
}

}  // namespace sumbra::testutil
