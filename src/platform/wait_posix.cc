// The waits on a POSIX system: the pause of the patch information and the endless idle after the
// closing notice, which the patcher hands to its dialogue.
#include "platform/platform.h"

#include <ctime>

// --- Waits ---

void sleepMilliseconds(std::uint32_t milliseconds) {
  timespec wanted{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec left{};
  while (nanosleep(&wanted, &left) != 0) wanted = left;  // resumes after a signal handler ran
}

void idleForever() {
  for (;;) sleepMilliseconds(60 * 1000);
}
