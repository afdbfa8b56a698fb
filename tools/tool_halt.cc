// vt2tool's definition of the stop that the shared image code calls after printing its message
// (for instance a table that cannot be read): no closing notice and no idle, just the I/O status.
#include <cstdio>
#include <cstdlib>

#include "halt/halt.h"
#include "tool.h"

void (*toolStopHandler)() = nullptr;

void haltWithNotice() {
  std::fflush(nullptr);
  if (toolStopHandler) toolStopHandler();
  std::exit(TOOL_IO_FAILURE);
}
