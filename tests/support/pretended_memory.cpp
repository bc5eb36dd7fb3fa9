// Preloaded into a tool (LD_PRELOAD), makes sysconf(_SC_PHYS_PAGES) answer
// the installed memory PRETENDED_MEMORY_BYTES names, so that the tools'
// memory checks can be tried on the machine the tests run on as on a
// smaller one. Every other question goes to the C library's own sysconf.
#include <cstdlib>
#include <unistd.h>

extern "C" long __sysconf(int name);

extern "C" long sysconf(int name) {
  const char* pretended = name == _SC_PHYS_PAGES ? std::getenv("PRETENDED_MEMORY_BYTES") : nullptr;
  if (pretended != nullptr) return std::atol(pretended) / __sysconf(_SC_PAGESIZE);
  return __sysconf(name);
}
