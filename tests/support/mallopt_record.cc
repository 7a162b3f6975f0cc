// A preloaded library that writes down every mallopt call of the program it
// is loaded into ("param value" lines, appended to the file that
// SUMBRA_MALLOPT_RECORD names) and passes the call on: the tests see what the
// program asks of its allocator in the sanitizer build too, where the
// sanitizer's allocator stands in for glibc's and ignores the settings.
// Built without the sanitizers: it runs before their runtime is set up.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int mallopt(int param, int value) {
  if (const char* path = std::getenv("SUMBRA_MALLOPT_RECORD"); path != nullptr) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[48];
      int n = std::snprintf(line, sizeof line, "%d %d\n", param, value);
      if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  using Fn = int (*)(int, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mallopt"));
  return real == nullptr ? 0 : real(param, value);
}
