// Windows and POSIX forms of opening, positioning and syncing files, and of the console.
#include "platform/platform.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace {

std::wstring wide(std::string_view utf8) {
  std::u16string units = utf16FromUtf8(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string fromAnsiCodePage(std::string_view bytes) {
  int count = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string units(count > 0 ? count : 0, u'\0');
  if (count > 0)
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(units.data()),
                        count);
  return utf8FromUtf16(units);
}

UINT consoleOutputBefore = 0;
void restoreConsole() { SetConsoleOutputCP(consoleOutputBefore); }

}  // namespace

std::FILE* openFile(const char* path, const char* mode) {
  if (!isValidUtf8(path)) return std::fopen(path, mode);
  return _wfopen(wide(path).c_str(), wide(mode).c_str());
}
bool renameFile(const char* from, const char* to) {
  if (!isValidUtf8(from) || !isValidUtf8(to)) return std::rename(from, to) == 0;
  return _wrename(wide(from).c_str(), wide(to).c_str()) == 0;
}
bool removeFile(const char* path) {
  if (!isValidUtf8(path)) return std::remove(path) == 0;
  return _wremove(wide(path).c_str()) == 0;
}

bool readInputLine(char* line, std::size_t size) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) {
    // The console's own characters, whatever its code page: the line as typed, "\r\n" included.
    std::vector<wchar_t> typed(size);
    DWORD got = 0;
    if (!ReadConsoleW(input, typed.data(), static_cast<DWORD>(size - 1), &got, nullptr)) {
      line[0] = '\0';
      return false;
    }
    copyLineCut(utf8FromUtf16(std::u16string(typed.begin(), typed.begin() + got)), line, size);
    return got > 0;
  }
  if (!std::fgets(line, static_cast<int>(size), stdin)) {
    if (std::ferror(stdin)) line[0] = '\0';
    return false;
  }
  copyLineCut(utf8FromTypedBytes(line, fromAnsiCodePage), line, size);
  return true;
}

void prepareConsole() {
  consoleOutputBefore = GetConsoleOutputCP();
  if (consoleOutputBefore != 0 && SetConsoleOutputCP(CP_UTF8)) std::atexit(restoreConsole);
}

bool seekFile64(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}
bool seekFileEnd64(std::FILE* stream) { return _fseeki64(stream, 0, SEEK_END) == 0; }
std::int64_t tellFile64(std::FILE* stream) { return _ftelli64(stream); }
bool syncFile(std::FILE* stream) { return _commit(_fileno(stream)) == 0; }
bool readFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  return count == 0 || (seekFile64(stream, offset) && std::fread(bytes, count, 1, stream) == 1);
}
bool writeFileAt(std::FILE* stream, std::uint64_t offset, const void* bytes, std::size_t count) {
  return count == 0 ||
         (seekFile64(stream, offset) && std::fwrite(bytes, count, 1, stream) == 1 && std::fflush(stream) == 0);
}
bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }
bool isRegularFile(std::FILE* stream) {
  struct _stat64 status;
  return _fstat64(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}
// NTFS puts a file's folder entry on the disc with the file's own metadata.
bool syncFolderOf(const char*) { return true; }
std::FILE* openRegularFileForReading(const char* path, bool* notRegular) {
  *notRegular = false;
  std::FILE* file = openFile(path, "rb");
  if (file && !isRegularFile(file)) {
    std::fclose(file);
    *notRegular = true;
    return nullptr;
  }
  return file;
}
void ignoreFileSizeSignal() {}

#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required (_FILE_OFFSET_BITS=64)");

bool seekFile64(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}
bool seekFileEnd64(std::FILE* stream) { return fseeko(stream, 0, SEEK_END) == 0; }
std::int64_t tellFile64(std::FILE* stream) { return ftello(stream); }
bool syncFile(std::FILE* stream) { return fsync(fileno(stream)) == 0; }
// pread and pwrite: one call each, and no positioning of the stream. A stream without a descriptor
// (a test's logging stream) goes through the stream itself.
bool readFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  int fd = fileno(stream);
  if (fd < 0) return count == 0 || (seekFile64(stream, offset) && std::fread(bytes, count, 1, stream) == 1);
  auto* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    ssize_t got = pread(fd, at, count, static_cast<off_t>(offset));
    if (got <= 0) return false;
    at += got, offset += static_cast<std::uint64_t>(got), count -= static_cast<std::size_t>(got);
  }
  return true;
}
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
bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }
bool isRegularFile(std::FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}
std::FILE* openFile(const char* path, const char* mode) { return std::fopen(path, mode); }
bool renameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
bool removeFile(const char* path) { return std::remove(path) == 0; }
bool readInputLine(char* line, std::size_t size) {
  if (std::fgets(line, static_cast<int>(size), stdin)) return true;
  if (std::ferror(stdin)) line[0] = '\0';
  return false;
}
void prepareConsole() {}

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
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}
void ignoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }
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
#endif
