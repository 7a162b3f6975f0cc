// A preloaded library for the benches that compare one build of a server with
// itself under glibc's own allocator settings: it stands in for mallopt, so
// that the settings the program makes at start are not made.
// SUMBRA_BENCH_MALLOPT=none drops every one of them; =arenas drops only
// M_ARENA_MAX; anything else passes every call on. Built by the bench
// scripts (c++ -shared -fPIC), never linked into a program.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern "C" int mallopt(int param, int value) {
  const char* mode = std::getenv("SUMBRA_BENCH_MALLOPT");
  if (mode != nullptr && std::strcmp(mode, "none") == 0) return 1;
  if (mode != nullptr && std::strcmp(mode, "arenas") == 0 && param == M_ARENA_MAX) return 1;
  using Fn = int (*)(int, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mallopt"));
  return real == nullptr ? 0 : real(param, value);
}
