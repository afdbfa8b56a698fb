// The program's one stop, carrying its reason.
#include "halt/halt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void stopRun(StopKind kind, const char* format, ...) {
  RunStop stop;
  stop.kind = kind;
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    stop.message.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(stop.message.data(), stop.message.size(), format, again);
    stop.message.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  throw stop;
}

std::string readFailureCause(int error) {
  if (error == 0) return "the file ends before the bytes asked for";
  return std::strerror(error);
}
