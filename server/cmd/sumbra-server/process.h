// Running an outside program without a shell, so that paths and names given
// as arguments can never change what runs.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::server {

struct ProgramOutput {
  int exit_code = -1;
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with the other arguments, standard input
// from /dev/null, and waits for it. Fails only when it cannot be started or
// was killed by a signal; a non-zero exit is in exit_code.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv);

// As RunProgram, and a non-zero exit becomes the error
// "<argv…> : exit status N : <output trimmed>".
Result<std::string> RunProgramChecked(const std::vector<std::string>& argv);

}  // namespace sumbra::server
