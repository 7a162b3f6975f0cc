#include "server/cmd/sumbra-server/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/io.h"
#include "core/base/text.h"

extern char** environ;

namespace sumbra::server {
namespace {

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::Plain("aucun programme à lancer");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  io::UniqueFd rd(fds[0]);
  io::UniqueFd wr(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.Get(), 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  wr.Reset();
  if (err != 0) return Error::Sys("exec", argv[0], err);

  ProgramOutput out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.Get(), buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Sys("wait", argv[0], errno);
  }
  if (WIFSIGNALED(status)) {
    return Error::Plain(Joined(argv) + " : tué par le signal " + std::to_string(WTERMSIG(status)));
  }
  out.exit_code = WEXITSTATUS(status);
  return out;
}

Result<std::string> RunProgramChecked(const std::vector<std::string>& argv) {
  auto r = RunProgram(argv);
  if (!r) return r.error();
  if (r->exit_code != 0) {
    std::string text = Joined(argv) + " : exit status " + std::to_string(r->exit_code);
    std::string_view more = TrimSpace(r->output);
    if (!more.empty()) text += " : " + std::string(more);
    return Error::Plain(text);
  }
  return std::move(r->output);
}

}  // namespace sumbra::server
