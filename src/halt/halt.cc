// The program's one stop, and the stream the image and apply layers print to.
#include "halt/halt.h"

namespace {
std::FILE* messages = nullptr;
}  // namespace

void stopRun() { throw RunStop{}; }

std::FILE* messageStream() { return messages ? messages : stdout; }
void setMessageStream(std::FILE* stream) { messages = stream; }
