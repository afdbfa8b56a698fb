// Loaded into a program under test with LD_PRELOAD (Linux only): every flock fails with ENOLCK, as
// on a file system that has no locks (some network shares).
#include <sys/file.h>

#include <cerrno>

extern "C" int flock(int, int) noexcept {
  errno = ENOLCK;
  return -1;
}
