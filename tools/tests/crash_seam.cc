// The commit hook of the tests' vt2tool: VT2_CRASH_AFTER_WRITE=N ends the process (status 78) right
// after the N-th write of its commits and undos, as a crash or a power cut would.
#include <unistd.h>

#include <cstdlib>

#include "write_hook.h"

void crashAfterChosenWrite() {
  static int seen = 0;
  static const char* setting = std::getenv("VT2_CRASH_AFTER_WRITE");
  static int crashAfter = setting ? std::atoi(setting) : 0;
  if (crashAfter > 0 && ++seen == crashAfter) _exit(78);
}
