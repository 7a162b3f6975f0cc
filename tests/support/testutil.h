// Helpers for test programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sumbra::testutil {

// The project's source and build folders (from the environment CTest sets,
// else the configured ones).
std::string SourceDir();
std::string BuildDir();
// Generated test media of one fixture set: BuildDir()/fixtures/<name>.
std::string FixtureDir(const std::string& name);
// The folder beside the project whose taglib/ holds the real-world files;
// "" unless every one of them is there (tests/real-world-files.sha256).
std::string SharedFixtures();
// The skip message of a test that needs those files when they are absent:
// "the real-world files of <folder> are absent", the words by which `make
// test` counts such tests (scripts/report-real-world.sh).
std::string RealWorldAbsent();

// A fresh folder removed with its content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Takes every line logged through the default logger while it lives (from
// the info level up), so that a test can look for what must never be
// logged; the default goes back to standard error when it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The lines taken so far.
  std::string Text() const;

 private:
  struct Lines;
  // Shared with the logger, which outlives the capture.
  std::shared_ptr<Lines> lines_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
};
// Runs a shell command; standard error is left alone unless the command redirects it.
CommandResult RunCommand(const std::string& command);
// Whether a program is on PATH.
bool HaveTool(const std::string& name);
// Quotes a path for the shell.
std::string ShellQuote(const std::string& s);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

// The sockets this process holds open (socket pairs included); -1 when
// /proc/self/fd cannot be read.
int OpenSockets();

}  // namespace sumbra::testutil
