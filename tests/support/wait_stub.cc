// Stand-in waits for in-process tests: the info pause leaves "<<pause N>>" in standard output
// where it falls, and the idle ends the process with IDLE_EXIT_CODE without flushing anything, so
// a test sees only what the program flushed itself before idling.
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "support/halt_capture.h"

void sleepMilliseconds(std::uint32_t milliseconds) { std::printf("<<pause %u>>", static_cast<unsigned>(milliseconds)); }

void idleForever() { _exit(IDLE_EXIT_CODE); }
