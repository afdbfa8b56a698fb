// Windows and POSIX forms of opening, positioning and syncing files, and of the console (the browser
// build takes the POSIX ones, over its own file system).
#include "platform/platform.h"

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleW
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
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

bool terminalsPasteShellWords() { return false; }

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
bool writeFilePiecesAt(std::FILE* stream, std::uint64_t offset, const FilePiece* pieces, std::size_t count) {
  for (std::size_t k = 0; k < count; offset += pieces[k].count, ++k)
    if (!writeFileAt(stream, offset, pieces[k].bytes, pieces[k].count)) return false;
  return true;
}
bool setSparseFileSize(std::FILE* stream, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX) || std::fflush(stream) != 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  // Without it NTFS fills everything up to a far write with zeros on the disc. A file system
  // without sparse files (FAT) refuses it, and gets plain zeros.
  DWORD returned = 0;
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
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

namespace {

// CreateFileW on a UTF-8 path (CreateFileA on a path that is no valid UTF-8).
HANDLE createFileAt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (!isValidUtf8(path)) return CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
  return CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

std::FILE* streamOfHandle(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);
  return file;
}

// A handle's final path, without the "\\?\" that the call puts in front.
bool finalPathOf(HANDLE handle, std::string* resolved) {
  std::vector<wchar_t> name(1024);
  DWORD count = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  if (count >= name.size()) {
    name.resize(count + 1);
    count = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  }
  if (count == 0 || count >= name.size()) return false;
  std::wstring path(name.data(), count);
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
    path = L"\\\\" + path.substr(8);
  else if (path.rfind(L"\\\\?\\", 0) == 0)
    path = path.substr(4);
  *resolved = utf8FromUtf16(std::u16string(path.begin(), path.end()));
  return true;
}

}  // namespace

// Windows locks are mandatory: a lock over the image's bytes would keep every other program from
// reading them (an emulator started while the patcher's window is still open). So the lock is one
// byte far past any data, where two runs meet and a program that locks the whole file meets them.
bool lockFileExclusive(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0xFFFFFFFFu;
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  DWORD error = GetLastError();
  return error != ERROR_LOCK_VIOLATION && error != ERROR_SHARING_VIOLATION && error != ERROR_IO_PENDING;
}

bool resolvedPathOf(std::FILE* file, const char*, std::string* resolved) {
  return finalPathOf(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), resolved);
}

namespace {

// A path in the system's characters: UTF-8, or else the ANSI code page's bytes as the -A calls take them.
std::wstring systemChars(const char* path) { return wide(isValidUtf8(path) ? std::string(path) : fromAnsiCodePage(path)); }

// A handle for looking at a file or folder: no access asked, so nothing that has it open keeps it out.
HANDLE lookAt(const std::wstring& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The path as Windows makes it before it looks for the file: the full path, "." and ".." taken
// out, the trailing dots and blanks of the last part dropped.
bool fullPathOf(const char* path, std::wstring* full) {
  std::wstring given = systemChars(path);
  DWORD count = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (count == 0) return false;
  std::vector<wchar_t> out(count);
  count = GetFullPathNameW(given.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  if (count == 0 || count >= out.size()) return false;
  full->assign(out.data(), count);
  return true;
}

bool fileIdOf(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE handle = lookAt(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

bool sameExistingFile(const char* a, const char* b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return fileIdOf(systemChars(a), &first) && fileIdOf(systemChars(b), &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Case-insensitive over all of Unicode, with the system's own table of capitals (which NTFS keeps).
bool sameWithoutCase(const wchar_t* a, std::size_t aCount, const wchar_t* b, std::size_t bCount) {
  return CompareStringOrdinal(a, static_cast<int>(aCount), b, static_cast<int>(bCount), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool resolvedPathOfName(const char* path, std::string* resolved) {
  std::wstring full;
  if (!fullPathOf(path, &full)) return false;
  std::size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash + 1 == full.size()) return false;
  std::wstring name = full.substr(slash + 1);
  HANDLE handle = lookAt(full.substr(0, slash + 1));
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool found = finalPathOf(handle, resolved);
  CloseHandle(handle);
  if (!found) return false;
  if (resolved->empty() || resolved->back() != '\\') *resolved += '\\';
  *resolved += utf8FromUtf16(std::u16string(name.begin(), name.end()));
  return true;
}

bool samePathName(const std::string& a, const std::string& b) {
  std::wstring first = systemChars(a.c_str()), second = systemChars(b.c_str());
  for (std::wstring* name : {&first, &second})
    for (wchar_t& c : *name)
      if (c == L'/') c = L'\\';
  return sameWithoutCase(first.data(), first.size(), second.data(), second.size());
}

bool nameEndsWith(const char* path, std::string_view suffix) {
  std::wstring full, end = wide(suffix);
  if (!fullPathOf(path, &full) || full.size() < end.size()) return false;
  return sameWithoutCase(full.data() + full.size() - end.size(), end.size(), end.data(), end.size());
}

bool nameIsTaken(const char* path) {
  if (!isValidUtf8(path)) return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The folder's own rights apply: Windows has no mode bits to narrow.
std::FILE* createNewFile(const char* path, bool) {
  HANDLE handle = createFileAt(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
    return nullptr;
  }
  std::FILE* file = streamOfHandle(handle, _O_RDWR, "w+b");
  if (!file) removeFile(path);
  return file;
}

std::FILE* openOwnFileForReading(const char* path, bool* missing) {
  *missing = false;
  HANDLE handle = createFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    *missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_FILENAME_EXCED_RANGE ||
               error == ERROR_INVALID_NAME;
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(handle);
    return nullptr;
  }
  return streamOfHandle(handle, _O_RDONLY, "rb");
}

bool renameNoReplace(const char* from, const char* to) {
  if (!isValidUtf8(from) || !isValidUtf8(to)) return MoveFileExA(from, to, 0) != 0;
  return MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0) != 0;
}

bool linkFile(const char* from, const char* to) {
  if (!isValidUtf8(from) || !isValidUtf8(to)) return CreateHardLinkA(to, from, nullptr) != 0;
  return CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) != 0;
}

bool fileHasOneName(std::FILE* file) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1;
}

#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
#ifdef __EMSCRIPTEN__
    // The browser's file system takes pread offsets below 4 GiB only; its lseek reaches any.
    ssize_t got = lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? read(fd, at, count) : -1;
#else
    ssize_t got = pread(fd, at, count, static_cast<off_t>(offset));
#endif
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
std::FILE* openFile(const char* path, const char* mode) { return std::fopen(path, mode); }
bool renameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
bool removeFile(const char* path) { return std::remove(path) == 0; }
bool readInputLine(char* line, std::size_t size) {
  if (std::fgets(line, static_cast<int>(size), stdin)) return true;
  if (std::ferror(stdin)) line[0] = '\0';
  return false;
}
void prepareConsole() {}
bool terminalsPasteShellWords() { return true; }

// A stream over a descriptor opened with O_NONBLOCK (so that a FIFO did not wait), reading as usual.
static std::FILE* readingStreamOf(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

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

bool lockFileExclusive(std::FILE* file) {
  if (flock(fileno(file), LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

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
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool nameEndsWith(const char* path, std::string_view suffix) { return std::string_view(path).ends_with(suffix); }

bool nameIsTaken(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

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

bool namesOneFile(const char* a, const char* b) {
  std::string first, second;
  if (resolvedPathOfName(a, &first) && resolvedPathOfName(b, &second) && samePathName(first, second)) return true;
  return sameExistingFile(a, b);
}
