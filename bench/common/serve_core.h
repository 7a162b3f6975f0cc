// The tail of every benchmark server: the Core's API served on an address
// that the driving script reads from the first line of standard output.
#pragma once

#include <string>
#include <vector>

#include "core/msg/error.h"

namespace sumbra {

class Core;

namespace bench {

// Prints "program: text" on standard error; 1, for main to return.
int Fail(const char* program, const Error& err);

// "median (fastest-slowest)" of the figures of a bench's rounds, with
// `digits` decimals (bench/common/method.sh prints the same in the scripts).
std::string Spread(std::vector<double> v, int digits);

// Serves the Core's API on addr (port 0 for any free one), prints the bound
// address on its own line, serves until stopped and closes the Core. The
// exit status for main.
int ServeCore(const char* program, Core& core, const char* addr);

}  // namespace bench
}  // namespace sumbra
