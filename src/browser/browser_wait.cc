// The browser's waits: a page shows the patch information at once, and its stop never idles.
#include "platform/platform.h"

void sleepMilliseconds(std::uint32_t) {}

void idleForever() { __builtin_trap(); }
