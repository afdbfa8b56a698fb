// The platform on Windows: all of platform.h but the waits (wait_windows.cc). Paths arrive as UTF-8
// and reach the system as UTF-16 through its wide calls.
#include "platform/platform.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleW
#endif

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "platform/file_path.h"

// --- Names and the console ---

namespace {

std::wstring wide(std::string_view utf8) {
  std::u16string units = utf16FromUtf8(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string fromAnsiCodePage(std::string_view bytes) {
  int count = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string units(count > 0 ? count : 0, u'\0');
  if (count > 0)
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t*>(units.data()), count);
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

bool terminalsPasteShellWords() { return false; }
std::string typedPathHome() { return ""; }
// A name with "=" is none that may be set (the system keeps its own "=C:" and the like hidden).
bool typedPathVariable(const std::string& name, std::string* value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::wstring wanted = wide(name);
  DWORD count = GetEnvironmentVariableW(wanted.c_str(), nullptr, 0);
  if (count == 0) return false;
  std::vector<wchar_t> units(count);
  count = GetEnvironmentVariableW(wanted.c_str(), units.data(), static_cast<DWORD>(units.size()));
  if (count >= units.size()) return false;  // changed between the two calls
  *value = utf8FromUtf16(std::u16string(units.begin(), units.begin() + count));
  return true;
}

// --- Text for the user ---

namespace {

// The console that `stream` (standard output or standard error) writes to, or null: a pipe, a
// file, any other stream.
HANDLE consoleOf(std::FILE* stream) {
  int fd = stream == stdout || stream == stderr ? _fileno(stream) : -1;
  if (fd < 0) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// The start of a character that the last write to standard output (0) or standard error (1) cut off.
std::string carries[2];
std::string* carryOf(std::FILE* stream) { return &carries[stream == stdout ? 0 : 1]; }

void writeConsole(HANDLE console, const std::u16string& units) {
  std::size_t at = 0;
  while (at < units.size()) {
    std::size_t count = units.size() - at < 8192 ? units.size() - at : 8192;
    if (at + count < units.size() && units[at + count - 1] >= 0xD800 && units[at + count - 1] < 0xDC00)
      --count;  // never half of a surrogate pair
    DWORD written = 0;
    if (!WriteConsoleW(console, units.data() + at, static_cast<DWORD>(count), &written, nullptr) || written == 0)
      return;
    at += written;
  }
}

// A character still cut off when the program ends is no UTF-8: shown as U+FFFD, never dropped.
void showCarries() {
  for (std::FILE* stream : {stdout, stderr}) {
    HANDLE console = consoleOf(stream);
    if (console && !carryOf(stream)->empty()) writeConsole(console, utf16FromUtf8(*carryOf(stream)));
    carryOf(stream)->clear();
  }
}

}  // namespace

void writeText(std::FILE* stream, std::string_view text) {
  if (!stream) return;
  HANDLE console = consoleOf(stream);
  if (!console) {
    if (!text.empty()) std::fwrite(text.data(), text.size(), 1, stream);
    return;
  }
  static bool shownAtExit = std::atexit(showCarries) == 0;
  (void)shownAtExit;
  std::fflush(stream);  // whatever went through the C library comes first
  writeConsole(console, utf16FromUtf8Piece(text, carryOf(stream)));
}

void printText(std::FILE* stream, const char* format, ...) {
  if (!stream) return;
  va_list arguments, again;
  va_start(arguments, format);
  va_copy(again, arguments);
  int count = consoleOf(stream) ? std::vsnprintf(nullptr, 0, format, arguments) : -1;
  if (count < 0) {
    std::vfprintf(stream, format, again);
  } else {
    std::string text(static_cast<std::size_t>(count) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    writeText(stream, text);
  }
  va_end(again);
  va_end(arguments);
}

// --- Positioning, syncing, reading and writing ---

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

// --- The lock, and names as the system compares them ---

namespace {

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
namespace {

OVERLAPPED lockedByte() {
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0xFFFFFFFFu;
  return at;
}

}  // namespace

FileLock lockFileExclusive(std::FILE* file, int* error) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED at = lockedByte();
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return FileLock::taken;
  DWORD failure = GetLastError();
  if (failure == ERROR_LOCK_VIOLATION || failure == ERROR_SHARING_VIOLATION || failure == ERROR_IO_PENDING)
    return FileLock::heldByAnother;
  // The C library's nearest reason: a file system without locks (a network share) says it has none.
  if (error) *error = failure == ERROR_NOT_SUPPORTED || failure == ERROR_INVALID_FUNCTION ? ENOLCK : EIO;
  return FileLock::unsupported;
}

// A lock belongs to its handle: one this handle does not hold is not unlocked (ERROR_NOT_LOCKED).
void unlockFile(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED at = lockedByte();
  UnlockFileEx(handle, 0, 1, 0, &at);
}

bool resolvedPathOf(std::FILE* file, const char*, std::string* resolved) {
  return finalPathOf(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), resolved);
}

namespace {

// A path in the system's characters: UTF-8, or else the ANSI code page's bytes as the -A calls take them.
std::wstring systemChars(const char* path) {
  return wide(isValidUtf8(path) ? std::string(path) : fromAnsiCodePage(path));
}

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

// The free bytes that the user may take on the disc of the path's folder (GetDiskFreeSpaceExW wants a
// folder). Windows sets no file-size limit of its own.
std::uint64_t roomForFile(const char* path) {
  std::wstring full;
  if (!fullPathOf(path, &full)) return UINT64_MAX;
  std::size_t cut = full.find_last_of(L"\\/");
  if (cut != std::wstring::npos) full.resize(cut + 1);
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(full.c_str(), &available, nullptr, nullptr)) return UINT64_MAX;
  return available.QuadPart;
}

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

bool namesOneFile(const char* a, const char* b) {
  std::string first, second;
  if (resolvedPathOfName(a, &first) && resolvedPathOfName(b, &second) && samePathName(first, second)) return true;
  return sameExistingFile(a, b);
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

// --- New files, the program's own files, and second names ---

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

}  // namespace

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
  HANDLE handle =
      createFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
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

// --- Reading what the user names, and file-size limits ---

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

// --- std::filesystem paths (file_path.h) ---

std::filesystem::path pathFromUtf8(const std::string& text) {
  if (!isValidUtf8(text)) return std::filesystem::path(text);
  std::u16string units = utf16FromUtf8(text);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& units = path.native();
  return utf8FromUtf16(std::u16string(units.begin(), units.end()));
}
