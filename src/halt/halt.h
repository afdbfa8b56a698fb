// The program's one stop, declared below every layer that may need it (a table that cannot be read,
// a write that fails, a missing file). The patcher and vt2tool each link their own form of it.
#pragma once
#include <cstdio>

// Prints the closing notice, flushes every stream and never returns. The patcher then idles until
// its window is closed; vt2tool exits with its I/O status instead.
[[noreturn]] void haltWithNotice();

// Where the image and apply layers print their texts: standard output, unless a tool that keeps
// standard output for its own report sends them elsewhere (vt2tool: standard error).
std::FILE* messageStream();
void setMessageStream(std::FILE* stream);
