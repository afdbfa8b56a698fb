// The program's one stop, carrying its reason.
#include "halt/halt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

RunStop madeStop(ImageLeft left, StopKind kind, const char* format, std::va_list arguments) {
  RunStop stop;
  stop.kind = kind;
  stop.left = left;
  std::va_list again;
  // Measuring the text uses up `arguments`, so the second pass needs its own copy, taken before
  // the first.
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  // A negative length means the formatting failed, 0 that the text is empty; either way the
  // message stays empty.
  if (length > 0) {
    // vsnprintf also writes a closing null: a text of 5 characters needs 6 bytes, and the second
    // resize drops the sixth.
    stop.message.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(stop.message.data(), stop.message.size(), format, again);
    stop.message.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return stop;
}

}  // namespace

RunStop madeRunStop(StopKind kind, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  RunStop stop = madeStop(ImageLeft::asItWas, kind, format, arguments);
  va_end(arguments);
  return stop;
}

void stopRun(StopKind kind, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  RunStop stop = madeStop(ImageLeft::asItWas, kind, format, arguments);
  va_end(arguments);
  // The list is ended before the throw, as nothing after it would run.
  throw stop;
}

void stopRunLeaving(ImageLeft left, StopKind kind, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  RunStop stop = madeStop(left, kind, format, arguments);
  va_end(arguments);
  throw stop;
}

std::string readFailureCause(int error) {
  if (error == 0) return "the file ends before the bytes asked for";
  return std::strerror(error);
}
