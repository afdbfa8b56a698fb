// Waiting: the pause of the patch information and the endless idle of the program's stop.
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

void sleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

#else
#include <ctime>

void sleepMilliseconds(std::uint32_t milliseconds) {
  timespec wanted{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec left{};
  while (nanosleep(&wanted, &left) != 0) wanted = left;  // resumes after a signal handler ran
}
#endif

void idleForever() {
  for (;;) sleepMilliseconds(60 * 1000);
}
