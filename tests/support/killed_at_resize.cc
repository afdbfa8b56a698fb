// Loaded into a program under test with LD_PRELOAD (Linux only): the program is killed at its first
// change of a file's size, as by a power cut in the middle of writing that file.
#include <signal.h>
#include <sys/types.h>

extern "C" int ftruncate(int, off_t) noexcept {
  raise(SIGKILL);
  return -1;
}

extern "C" int ftruncate64(int, off64_t) noexcept {
  raise(SIGKILL);
  return -1;
}
