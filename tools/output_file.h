// Writing an output file so that it appears whole or not at all: the bytes go to a temporary file
// in the same folder, reach the disc, and only then is it renamed over the target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// False with `error` set when any step fails; then the target is as it was and no temporary is left.
bool writeFileReplacing(const std::string& path, const unsigned char* bytes, std::size_t count, std::string* error);
// Writes a new file through `fill` (which writes at offsets into the stream it is given, and gives
// the file's whole size), then syncs it and gives it its name, which nothing may have yet: it is
// never replaced. False with `error` set when any step fails; then no file is left.
bool writeNewFileThrough(const std::string& path, bool (*fill)(void* context, std::FILE* file, std::uint64_t* size),
                         void* context, std::string* error);
// Whether two paths name the same existing file (so writing one would destroy the other).
bool sameFile(const std::string& a, const std::string& b);
