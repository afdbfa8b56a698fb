// The platform on a POSIX system (Linux), also taken by the browser's build, whose emscripten runs
// the same calls over its own file system: all of platform.h but reading at an offset and the
// waits, which each build takes from its own file (platform_native_posix.cc and wait_posix.cc, or
// platform_browser.cc).
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "platform/file_path.h"

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required (_FILE_OFFSET_BITS=64)");

// --- Names and the console ---

std::FILE* openFile(const char* path, const char* mode) { return std::fopen(path, mode); }
bool renameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
bool removeFile(const char* path) { return std::remove(path) == 0; }
bool readInputLine(char* line, std::size_t size) {
  if (std::fgets(line, static_cast<int>(size), stdin)) return true;
  if (std::ferror(stdin)) line[0] = '\0';
  return false;
}
void prepareConsole() {}
void writeText(std::FILE* stream, std::string_view text) {
  if (stream && !text.empty()) std::fwrite(text.data(), text.size(), 1, stream);
}
void printText(std::FILE* stream, const char* format, ...) {
  if (!stream) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream, format, arguments);
  va_end(arguments);
}
bool terminalsPasteShellWords() { return true; }
std::string typedPathHome() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}
bool typedPathVariable(const std::string&, std::string*) { return false; }

// --- Positioning, syncing, reading and writing ---

bool seekFile64(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}
bool seekFileEnd64(std::FILE* stream) { return fseeko(stream, 0, SEEK_END) == 0; }
std::int64_t tellFile64(std::FILE* stream) { return ftello(stream); }
bool syncFile(std::FILE* stream) { return fsync(fileno(stream)) == 0; }
// readFileAt: platform_native_posix.cc, or platform_browser.cc in the browser.
// pwrite: one call, and no positioning of the stream. A stream without a descriptor (a test's
// logging stream) goes through the stream itself.
bool writeFileAt(std::FILE* stream, std::uint64_t offset, const void* bytes, std::size_t count) {
  int fd = fileno(stream);
  if (fd < 0)
    return count == 0 ||
           (seekFile64(stream, offset) && std::fwrite(bytes, count, 1, stream) == 1 && std::fflush(stream) == 0);
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    ssize_t put = pwrite(fd, at, count, static_cast<off_t>(offset));
    if (put <= 0) return false;
    at += put, offset += static_cast<std::uint64_t>(put), count -= static_cast<std::size_t>(put);
  }
  return true;
}
bool writeFilePiecesAt(std::FILE* stream, std::uint64_t offset, const FilePiece* pieces, std::size_t count) {
  int fd = fileno(stream);
  std::size_t total = 0;
  iovec vectors[64];
  if (fd < 0 || count > 64) {
    for (std::size_t k = 0; k < count; offset += pieces[k].count, ++k)
      if (!writeFileAt(stream, offset, pieces[k].bytes, pieces[k].count)) return false;
    return true;
  }
  for (std::size_t k = 0; k < count; ++k) {
    vectors[k] = {const_cast<void*>(pieces[k].bytes), pieces[k].count};
    total += pieces[k].count;
  }
  ssize_t put = pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(offset));
  if (put < 0) return false;
  if (static_cast<std::size_t>(put) == total) return true;
  // A short write: the rest piece by piece.
  std::size_t skip = static_cast<std::size_t>(put);
  for (std::size_t k = 0; k < count; offset += pieces[k].count, ++k) {
    if (skip >= pieces[k].count) {
      skip -= pieces[k].count;
      continue;
    }
    if (!writeFileAt(stream, offset + skip, static_cast<const unsigned char*>(pieces[k].bytes) + skip,
                     pieces[k].count - skip))
      return false;
    skip = 0;
  }
  return true;
}
bool setSparseFileSize(std::FILE* stream, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || std::fflush(stream) != 0) return false;
  return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
}
bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }
bool isRegularFile(std::FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}
bool syncFolderOf(const char* path) {
  std::string folder = path;
  std::size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// --- The lock, and names as the system compares them ---

FileLock lockFileExclusive(std::FILE* file, int* error) {
  if (flock(fileno(file), LOCK_EX | LOCK_NB) == 0) return FileLock::taken;
  if (errno == EWOULDBLOCK) return FileLock::heldByAnother;
  if (error) *error = errno;
  return FileLock::unsupported;
}

// A flock belongs to the open file: unlocking this descriptor never touches another's lock.
void unlockFile(std::FILE* file) { flock(fileno(file), LOCK_UN); }

bool resolvedPathOf(std::FILE* file, const char* path, std::string* resolved) {
  char* real = realpath(path, nullptr);
  if (!real) return false;
  // The name must still lead to the file that was opened.
  struct stat named, opened;
  bool same = stat(real, &named) == 0 && fstat(fileno(file), &opened) == 0 && named.st_dev == opened.st_dev &&
              named.st_ino == opened.st_ino;
  if (same) *resolved = real;
  std::free(real);
  return same;
}

bool resolvedPathOfName(const char* path, std::string* resolved) {
  std::string whole = path;
  std::size_t slash = whole.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return false;
  *resolved = real;
  std::free(real);
  if (resolved->back() != '/') *resolved += '/';
  *resolved += name;
  return true;
}

bool samePathName(const std::string& a, const std::string& b) { return a == b; }

static bool sameExistingFile(const char* a, const char* b) {
  struct stat first, second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool namesOneFile(const char* a, const char* b) {
  std::string first, second;
  if (resolvedPathOfName(a, &first) && resolvedPathOfName(b, &second) && samePathName(first, second)) return true;
  return sameExistingFile(a, b);
}

bool nameEndsWith(const char* path, std::string_view suffix) { return std::string_view(path).ends_with(suffix); }

bool nameIsTaken(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

// --- New files, the program's own files, and second names ---

std::FILE* createNewFile(const char* path, bool userOnly) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, userOnly ? 0600 : 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "w+b");
  if (!file) {
    int error = errno;
    close(fd);
    unlink(path);
    errno = error;
  }
  return file;
}

// A stream over a descriptor opened with O_NONBLOCK (so that a FIFO did not wait), reading as usual.
static std::FILE* readingStreamOf(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

std::FILE* openOwnFileForReading(const char* path, bool* missing) {
  *missing = false;
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then refused.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENAMETOOLONG;
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return nullptr;
  }
  return readingStreamOf(fd);
}

bool renameNoReplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  // A second name, then the first one removed: link never replaces what is there.
  if (link(from, to) == 0) {
    unlink(from);  // the file has its new name either way
    return true;
  }
  if (errno == EEXIST) return false;
  // A file system without links (FAT, exFAT): the name is looked at first.
  return !nameIsTaken(to) && std::rename(from, to) == 0;
}

bool linkFile(const char* from, const char* to) { return link(from, to) == 0; }

bool fileHasOneName(std::FILE* file) {
  struct stat status;
  return fstat(fileno(file), &status) == 0 && status.st_nlink == 1;
}

// --- Reading what the user names, and file-size limits ---

std::FILE* openRegularFileForReading(const char* path, bool* notRegular) {
  *notRegular = false;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *notRegular = true;
    close(fd);
    return nullptr;
  }
  return readingStreamOf(fd);
}
void ignoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

// --- std::filesystem paths (file_path.h) ---

// File names are bytes: no conversion, so that a name that is no valid UTF-8 still reaches its file.
std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }
std::string utf8FromPath(const std::filesystem::path& path) { return path.native(); }
