// The stream the image and apply layers print to.
#include "halt/halt.h"

namespace {
std::FILE* messages = nullptr;
}  // namespace

std::FILE* messageStream() { return messages ? messages : stdout; }
void setMessageStream(std::FILE* stream) { messages = stream; }
