// Writing an output file so that it appears whole or not at all: the bytes go to a temporary file
// in the same folder, reach the disc, and only then is it given its name; and the check of that name
// before anything is written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

// What became of a new file: none is left; it has its name; it has its name, whole and synced, but
// its folder could not be synced, so a crash before the system writes the folder may lose the name.
enum class NewFile { notWritten, named, nameUnsynced };
// How a written file takes its name: only one that nothing has (never replaced, also when something
// takes it meanwhile), or over what has it (the output's --force).
enum class Naming { newName, replacing };

// A file that an output may never reach, force or not (the files a command reads, an image's
// journal), and the refusal to print when it does.
struct KeptFile {
  std::string path;
  std::string refusal;  // a whole line, without its line end
};
// Whether a command may not write its output `what` (a word for the refusal: "patch", "output") at
// `path`: it reaches one of `kept` (writing it would destroy that file), or something has the name
// already and `force` (the command's -f, --force) was not given. True, with the refusal printed on
// standard error, when it is refused.
bool outputRefused(const char* what, const std::string& path, bool force, const std::vector<KeptFile>& kept);
// The name a run on the image at `imagePath` gives its undo journal (beside the real file when the
// path is a symlink).
std::string journalNameOf(const std::string& imagePath);

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`; then puts the
// name on the disc with `syncFolder`. `error` says what failed when it is not `named`; after
// notWritten the target is as it was and no temporary is left.
NewFile writeFileReplacing(const std::string& path, const unsigned char* bytes, std::size_t count, std::string* error,
                           bool (*syncFolder)(const char* path) = syncFolderOf);
// The same, named as `naming` says.
NewFile writeFileBytes(const std::string& path, Naming naming, const unsigned char* bytes, std::size_t count,
                       std::string* error, bool (*syncFolder)(const char* path) = syncFolderOf);
// Writes a file through `fill` (which writes at offsets into the stream it is given, and gives the
// file's whole size), then syncs it and gives it its name as `naming` says. Then `syncFolder` (the
// platform's syncFolderOf) puts the name on the disc. `error` says what failed when it is not
// `named`. A stop in `fill` (RunStop, its message printed) is a failed write: notWritten, and no
// temporary is left; what had the name is as it was.
NewFile writeFileThrough(const std::string& path, Naming naming,
                         bool (*fill)(void* context, std::FILE* file, std::uint64_t* size), void* context,
                         std::string* error, bool (*syncFolder)(const char* path) = syncFolderOf);
// writeFileThrough to a name that nothing may have yet: it is never replaced.
NewFile writeNewFileThrough(const std::string& path, bool (*fill)(void* context, std::FILE* file, std::uint64_t* size),
                            void* context, std::string* error, bool (*syncFolder)(const char* path) = syncFolderOf);
// Whether two paths reach the same file as the system takes names (so writing one would destroy the other).
bool sameFile(const std::string& a, const std::string& b);
