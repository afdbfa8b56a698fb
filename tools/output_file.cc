// Temporary file, sync, rename: a failed or interrupted write never leaves a half file in place; and
// the names an output may not take.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "commit/commit.h"
#include "halt/halt.h"
#include "platform/file_path.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A new file beside the target, created exclusively (never through a symlink or over another
// file); a random part keeps two runs apart.
std::FILE* createTemporaryBeside(const fs::path& target, fs::path* temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
    *temporary = target;
    *temporary += suffix;
    std::FILE* file = createNewFile(utf8FromPath(*temporary).c_str(), false);
    if (file || errno != EEXIST) return file;
  }
  return nullptr;
}

bool fail(std::string* error, const std::string& what, const fs::path& path, const std::string& reason) {
  *error = what + " " + utf8FromPath(path) + ": " + reason;
  return false;
}

// The file is whole under its name; only its folder on the disc keeps the name through a crash.
// Taking the name away again when the sync fails would not be surer of the folder.
NewFile nameOnTheDisc(const std::string& path, std::string* error, bool (*syncFolder)(const char* path)) {
  errno = 0;
  if (syncFolder(path.c_str())) return NewFile::named;
  fail(error, "Unable to sync the folder of", pathFromUtf8(path), std::strerror(errno ? errno : EIO));
  return NewFile::nameUnsynced;
}

}  // namespace

NewFile writeFileThrough(const std::string& path, Naming naming,
                         bool (*fill)(void* context, std::FILE* file, std::uint64_t* size), void* context,
                         std::string* error, bool (*syncFolder)(const char* path)) {
  const fs::path target = pathFromUtf8(path);
  fs::path temporary;
  std::FILE* file = createTemporaryBeside(target, &temporary);
  if (!file) {
    fail(error, "Unable to create", temporary, std::strerror(errno));
    return NewFile::notWritten;
  }
  errno = 0;
  std::uint64_t size = 0;
  // Stretches of zeros that `fill` skips read as zeros once the size is set (holes, where the file
  // system has them); the data must be on the disc before the name is.
  bool filled = false;
  try {
    filled = fill(context, file, &size);
  } catch (const RunStop& stop) {
    // The stop's message goes first; the temporary goes as for any failed write.
    writeText(stderr, stop.message);
    errno = EIO;
  }
  bool written = filled && setSparseFileSize(file, size) && std::fflush(file) == 0 && syncFile(file);
  int failure = written ? 0 : (errno ? errno : EIO);
  if (std::fclose(file) != 0 && !failure) failure = errno ? errno : EIO;
  std::error_code ignored;
  if (failure) {
    fs::remove(temporary, ignored);
    fail(error, "Unable to write", temporary, std::strerror(failure));
    return NewFile::notWritten;
  }
  if (naming == Naming::replacing) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
      fs::remove(temporary, ignored);
      fail(error, "Unable to replace", target, ec.message());
      return NewFile::notWritten;
    }
  } else if (!renameNoReplace(utf8FromPath(temporary).c_str(), path.c_str())) {
    fs::remove(temporary, ignored);
    fail(error, "Unable to name", target, "the name is taken, or the folder refuses it");
    return NewFile::notWritten;
  }
  return nameOnTheDisc(path, error, syncFolder);
}

NewFile writeNewFileThrough(const std::string& path, bool (*fill)(void* context, std::FILE* file, std::uint64_t* size),
                            void* context, std::string* error, bool (*syncFolder)(const char* path)) {
  return writeFileThrough(path, Naming::newName, fill, context, error, syncFolder);
}

NewFile writeFileBytes(const std::string& path, Naming naming, const unsigned char* bytes, std::size_t count,
                       std::string* error, bool (*syncFolder)(const char* path)) {
  struct Bytes {
    const unsigned char* data;
    std::size_t count;
  } whole{bytes, count};
  auto fill = [](void* context, std::FILE* file, std::uint64_t* size) {
    const Bytes& b = *static_cast<const Bytes*>(context);
    *size = b.count;
    return b.count == 0 || writeFileAt(file, 0, b.data, b.count);
  };
  return writeFileThrough(path, naming, fill, &whole, error, syncFolder);
}

NewFile writeFileReplacing(const std::string& path, const unsigned char* bytes, std::size_t count, std::string* error,
                           bool (*syncFolder)(const char* path)) {
  return writeFileBytes(path, Naming::replacing, bytes, count, error, syncFolder);
}

bool outputRefused(const char* what, const std::string& path, bool force, const std::vector<KeptFile>& kept) {
  for (const KeptFile& file : kept) {
    if (!file.path.empty() && sameFile(path, file.path)) {
      printText(stderr, "%s\n", file.refusal.c_str());
      return true;
    }
  }
  if (force || !nameIsTaken(path.c_str())) return false;
  printText(stderr, "The %s %s exists already; name a new file, or give --force (-f) to write over it\n", what,
            path.c_str());
  return true;
}

std::string journalNameOf(const std::string& imagePath) {
  std::error_code ec;
  fs::path real = fs::canonical(pathFromUtf8(imagePath), ec);
  return (ec ? imagePath : utf8FromPath(real)) + JOURNAL_SUFFIX;
}

bool sameFile(const std::string& a, const std::string& b) { return namesOneFile(a.c_str(), b.c_str()); }
