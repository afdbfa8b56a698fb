// The program's one stop, declared below every layer that may need it (a table that cannot be read,
// a write that fails, a missing file), and the stream those layers print to.
#pragma once
#include <cstdio>

// A stop, thrown by stopRun once the code that stops has printed its message, and caught at each
// front end's one entry: the patcher's dialogue (closing notice, idle), each vt2tool command (its
// exit status) and the browser's calls (the page learns the run stopped).
struct RunStop {};

// Ends the run in progress: throws RunStop. Whatever the run holds is released as it unwinds.
[[noreturn]] void stopRun();

// Where the image and apply layers print their texts: standard output, unless a tool that keeps
// standard output for its own report sends them elsewhere (vt2tool: standard error).
std::FILE* messageStream();
void setMessageStream(std::FILE* stream);
