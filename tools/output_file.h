// Writing an output file so that it appears whole or not at all: the bytes go to a temporary file
// in the same folder, reach the disc, and only then is it renamed over the target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

// What became of a new file: none is left; it has its name; it has its name, whole and synced, but
// its folder could not be synced, so a crash before the system writes the folder may lose the name.
enum class NewFile { notWritten, named, nameUnsynced };
// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`; then puts the
// name on the disc with `syncFolder`. `error` says what failed when it is not `named`; after
// notWritten the target is as it was and no temporary is left.
NewFile writeFileReplacing(const std::string& path, const unsigned char* bytes, std::size_t count, std::string* error,
                           bool (*syncFolder)(const char* path) = syncFolderOf);
// Writes a new file through `fill` (which writes at offsets into the stream it is given, and gives
// the file's whole size), then syncs it and gives it its name, which nothing may have yet: it is
// never replaced. Then `syncFolder` (the platform's syncFolderOf) puts the name on the disc.
// `error` says what failed when it is not `named`. A stop in `fill` (RunStop, its message printed)
// is a failed write: notWritten, and no temporary is left.
NewFile writeNewFileThrough(const std::string& path, bool (*fill)(void* context, std::FILE* file, std::uint64_t* size),
                            void* context, std::string* error, bool (*syncFolder)(const char* path) = syncFolderOf);
// Whether two paths reach the same file as the system takes names (so writing one would destroy the other).
bool sameFile(const std::string& a, const std::string& b);
