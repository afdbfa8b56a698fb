// The waits on Windows: the pause of the patch information and the endless idle after the closing
// notice, which the patcher hands to its dialogue, as on POSIX (wait_posix.cc).
#include "platform/platform.h"

#include <windows.h>

// --- Waits ---

void sleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

void idleForever() {
  for (;;) sleepMilliseconds(60 * 1000);
}
